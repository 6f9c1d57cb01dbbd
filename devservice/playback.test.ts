import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { ACCOUNTS } from './accounts';
import { startDevService, type DevService } from './service';

let media: string;
let service: DevService;
beforeAll(() => {
  media = mkdtempSync(join(tmpdir(), 'demo-media-'));
  mkdirSync(join(media, 'ep1', '720'), { recursive: true });
  writeFileSync(join(media, 'ep1', '720', 'index.m3u8'), '#EXTM3U\n');
  writeFileSync(join(media, 'secret.txt'), 'not media');
});
afterAll(() => rmSync(media, { recursive: true, force: true }));
beforeEach(async () => {
  service = await startDevService({ mediaDir: media });
});
afterEach(() => service.close());

const bearer = () => ({ Authorization: `Bearer ${service.tokens.issue('access', ACCOUNTS[0].id)}` });
const get = (path: string, headers: Record<string, string> = bearer()) => fetch(service.url + path, { headers });
const list = async (path: string, headers?: Record<string, string>) => (await (await get(path, headers)).json()) as Array<Record<string, any>>;
const post = (path: string, body: unknown, headers: Record<string, string> = bearer()) =>
  fetch(service.url + path, { method: 'POST', headers: { ...headers, 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
const control = (path: string, body: unknown) => post(`_control/${path}`, body, {});

describe('the source lists', () => {
  it.each([
    ['AniDUB', 2, 'AniDUB', [480, 720, 1080]],
    ['Studio Band on a 4K title', 2, 'Studio Band', [480, 720, 2160]],
    ['Studio Band on a title without 4K', 1, 'Studio Band', [480, 720]],
    ['AniLibria: only 480, so AniLibria is asked', 2, 'AniLibria.TV', [480]],
    ['a title with no own uploads', 2, 'ТО Дубляжная', []],
  ])('own uploads for %s', async (_name, animeId, translation, qualities) => {
    const answer = await list(`kodik/additional/${animeId}/1?translation=${encodeURIComponent(translation)}`);
    expect(answer.map((s) => s.quality)).toEqual(qualities);
    for (const s of answer) expect(s).toMatchObject({ uploader: expect.any(String), translation });
    for (const s of answer) expect(s.src).toMatch(/^http:\/\/127\.0\.0\.1:\d+\/video\/.+\/index\.m3u8$/);
    if (qualities.includes(2160)) expect(answer.at(-1)?.src).toContain('/video/uhd/2160/');
  });

  it('marks own uploads "only_auth" without a session and "only_sub" for the subscription track', async () => {
    expect((await list('kodik/additional/2/1?translation=AniDUB', {})).map((s) => s.src)).toEqual(Array(3).fill('only_auth'));
    expect((await list('kodik/additional/2/1?translation=Crunchyroll')).map((s) => s.src)).toEqual(['only_sub']);
  });

  it('answers AniLibria and Kodik by the source key, the mp4 for one translation, and records the query', async () => {
    const libria = await list('videos/sources/2/4?translation=AniLibria.TV&source=anilibria.tv&ip=1.1.1.1&rnd=7');
    expect(libria.map((s) => [s.quality, s.srcName])).toEqual([['720', 'AniLibria'], ['1080', 'AniLibria']]);
    expect(libria[0].src).toContain('/video/ep1/720/index.m3u8');
    const kodik = await list(`videos/sources/2/1?translation=${encodeURIComponent('ТО Дубляжная')}&source=kodik&ip=1.1.1.1&rnd=8`);
    expect(kodik.map((s) => s.src.replace(/^.*\/video\//, ''))).toEqual(['ep1/480.mp4']);
    expect((await get('videos/sources/2/1?translation=X&source=other')).status).toBe(400);
    expect(service.control.playback.sourceRequests.map((r) => [r.provider, r.episode, r.query.rnd])).toEqual([
      ['anilibria', 4, '7'],
      ['kodik', 1, '8'],
    ]);
  });

  it('lets a provider fail by a switch, and refuses an unknown one', async () => {
    expect((await control('providers', { failing: ['velmora', 'kodik'] })).status).toBe(200);
    expect((await get('kodik/additional/2/1?translation=AniDUB')).status).toBe(502);
    expect((await get('videos/sources/2/1?translation=X&source=kodik')).status).toBe(502);
    expect((await get('videos/sources/2/1?translation=AniLibria.TV&source=anilibria.tv')).status).toBe(200);
    expect((await control('providers', { failing: ['youtube'] })).status).toBe(400);
    expect((await control('providers', { failing: [] })).status).toBe(200);
    expect((await get('kodik/additional/2/1?translation=AniDUB')).status).toBe(200);
  });
});

describe('reports, saves and the rest', () => {
  it('records reports as received', async () => {
    expect((await post('reports/catch/', { classification: 'v3_get_sources;', error: 'kodik; boom' })).status).toBe(201);
    expect(service.control.playback.reports).toEqual([{ classification: 'v3_get_sources;', error: 'kodik; boom' }]);
  });

  it('records saves of a signed-in user, shows them first in the saves list, and refuses them without a session', async () => {
    const body = { anime_id: 3, number: 2, translation: 'AniDUB', time: 31, duration: 150 };
    expect((await post('episodes/saves/save', body, {})).status).toBe(401);
    expect((await post('episodes/saves/save', body)).status).toBe(201);
    expect(service.control.playback.saves).toEqual([{ user: ACCOUNTS[0].id, body }]);
    const [latest] = await list('episodes/saves/anime/3?size=1');
    expect(latest).toMatchObject({ time: 31, translation: 'AniDUB', episode: { number: 2, anime_id: 3 } });
  });

  it('answers skips and availability for a known title, nothing for an unknown one', async () => {
    const skips = await list('skips/find/2/1');
    expect(skips.filter((s) => s.translation === 'AniDUB').map((s) => [s.from, s.to, s.momentType])).toEqual([[10, 40, 'opening'], [120, 140, 'ending']]);
    expect(await list('skips/find/999/1')).toEqual([]);
    expect((await list('kodik/velmora/list/2'))[0]).toEqual({ translation: 'AniDUB', episode: 1, anime_id: 2, quality: 1080 });
    // Studio Band in 4K only where its episode has it and the 4K stream exists (episodes 1, 4, 7).
    const uhd = (await list('kodik/velmora/list/2')).filter((a) => a.quality === 2160);
    expect(uhd.map((a) => [a.translation, a.episode])).toEqual([['Studio Band', 1], ['Studio Band', 4], ['Studio Band', 7]]);
    expect((await list('kodik/velmora/list/1')).some((a) => a.quality === 2160)).toBe(false);
  });

  it.each([
    ['a playlist', 'video/ep1/720/index.m3u8', 200],
    ['a file that is not media', 'video/secret.txt', 404],
    ['a climb out of the folder', 'video/ep1/../../../etc/passwd.ts', 404],
    ['an encoded climb', 'video/ep1/%2e%2e/%2e%2e/x.ts', 404],
    ['a missing file', 'video/ep9/720/index.m3u8', 404],
  ])('serves %s with status %i', async (_name, path, status) => {
    const res = await get(path, {});
    expect(res.status).toBe(status);
    if (status === 200) expect(res.headers.get('content-type')).toBe('application/vnd.apple.mpegurl');
  });
});
