import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { ACCOUNTS } from './accounts';
import { CATALOGUE, DEMO_SAVES } from './catalogue';
import { drawPicture } from './images';
import { startDevService, type DevService } from './service';

let service: DevService;
beforeEach(async () => {
  service = await startDevService();
});
afterEach(() => service.close());

async function get(path: string, headers: Record<string, string> = {}) {
  const res = await fetch(service.url + path, { headers });
  return res;
}
const list = async (path: string, headers: Record<string, string> = {}) =>
  (await (await get(path, headers)).json()) as Array<Record<string, any>>;
const bearer = (account = ACCOUNTS[0]) => ({ Authorization: `Bearer ${service.tokens.issue('access', account.id)}` });

describe('the demo catalogue', () => {
  it('has enough titles for every home block, with the members the client reads', () => {
    expect(CATALOGUE.length).toBeGreaterThanOrEqual(40);
    expect(CATALOGUE.some((a) => a.banned) && CATALOGUE.some((a) => !a.uhd)).toBe(true);
    expect(new Set(CATALOGUE.map((a) => a.titles.russian)).size).toBe(CATALOGUE.length);
  });

  it.each([
    ['anime/filter?size=15&page=0&in_rotate=true', (a: Record<string, any>) => a.in_rotate === true],
    ['anime/filter?size=15&page=0&uhd=true', (a: Record<string, any>) => a.uhd === true],
    ['anime/filter?size=15&page=0&score_start=7&status=ongoing&kind=tv', (a: Record<string, any>) => a.score >= 7 && a.status === 'ongoing' && a.kind === 'tv'],
    ['anime/filter?size=15&page=0&score_start=9', (a: Record<string, any>) => a.score >= 9],
  ])('%s answers ten or more matching titles, at most the size', async (path, holds) => {
    const answer = await list(path);
    expect(answer.length).toBeGreaterThanOrEqual(10);
    expect(answer.length).toBeLessThanOrEqual(15);
    expect(answer.every(holds)).toBe(true);
    expect(answer[0].poster).toBe(`${service.url}media/posters/${answer[0].id}.png`);
  });

  it('pages a filter without overlap', async () => {
    const first = await list('anime/filter?size=5&page=0');
    const second = await list('anime/filter?size=5&page=1');
    expect(first.map((a) => a.id).filter((id) => second.some((b) => b.id === id))).toEqual([]);
  });

  it('searches russian and romaji titles, ignoring letter case, at most the limit', async () => {
    expect((await list(`anime/search?keyword=${encodeURIComponent('ДРАКОНА')}&limit=10&page=0`)).map((a) => a.titles.russian)).toEqual([
      'Песнь стального дракона',
    ]);
    expect((await list('anime/search?keyword=kitsune&limit=10&page=0')).map((a) => a.id)).toEqual([32]);
    expect(await list(`anime/search?keyword=${encodeURIComponent('a&b#c')}&limit=10&page=0`)).toEqual([]);
    expect(await list('anime/search?keyword=&limit=10&page=0')).toHaveLength(10);
  });

  it('answers titles by id in the order asked, skipping unknown ids', async () => {
    expect((await list('anime/ids?ids=7,999,2')).map((a) => a.id)).toEqual([7, 2]);
    expect(await list('anime/ids?ids=')).toEqual([]);
  });

  it('gives episodes with translations', async () => {
    const episodes = await list('episodes/anime/3');
    expect(episodes).toHaveLength(CATALOGUE[2].episodes);
    expect(episodes[0]).toMatchObject({ number: 1, anime_id: 3 });
    expect(episodes.every((e) => e.translations.length > 0 && e.translations[0].translation.title)).toBe(true);
    expect((await get('episodes/anime/999')).status).toBe(404);
  });

  it("keeps each user's saves and recent list; none without a session", async () => {
    const [demo, kira] = ACCOUNTS;
    expect(await list('episodes/saves/recently', bearer(demo))).toEqual(DEMO_SAVES[demo.id].map((s) => s.animeId));
    expect((await list('episodes/saves/recently', bearer(kira))).length).toBe(20);
    const [save] = await list('episodes/saves/anime/2?size=1', bearer(demo));
    expect(save).toMatchObject({ time: 754, episode: { number: 5, anime_id: 2 } });
    expect(await list('episodes/saves/anime/2?size=1', bearer(kira))).toEqual([]);
    expect((await get('episodes/saves/recently')).status).toBe(401);
  });
});

describe('pictures', () => {
  const origin = { Origin: 'velmora://localhost' };

  it('serves each title its own PNG, directly and through the proxy, readable by the app', async () => {
    for (const path of ['media/posters/5.png', `proxy?url=${service.url.replace('http://', '')}media/posters/5.png`, `proxy?url=${service.url}media/posters/5.png`]) {
      const res = await get(path, origin);
      expect(res.status).toBe(200);
      expect(res.headers.get('content-type')).toBe('image/png');
      expect(res.headers.get('access-control-allow-origin')).toBe('velmora://localhost');
      const bytes = Buffer.from(await res.arrayBuffer());
      expect(bytes.subarray(1, 4).toString()).toBe('PNG');
    }
    const a = Buffer.from(await (await get('media/wide/5.png')).arrayBuffer());
    const b = Buffer.from(await (await get('media/wide/6.png')).arrayBuffer());
    expect(a.equals(b)).toBe(false);
    expect(drawPicture(5, 'poster').rgb).not.toEqual(drawPicture(6, 'poster').rgb);
  });

  it('answers pictures as a CDN does: cacheable for a year, with validators that revalidate to 304', async () => {
    const first = await get('media/posters/5.png', origin);
    const etag = first.headers.get('etag')!;
    const modified = first.headers.get('last-modified')!;
    expect(first.headers.get('cache-control')).toBe('public, max-age=31536000, immutable');
    expect(etag).toMatch(/^"[\w-]{22}"$/);
    expect(Date.parse(modified)).toBeLessThan(Date.now());
    expect((await get('media/posters/6.png', origin)).headers.get('etag')).not.toBe(etag);

    const again = (headers: Record<string, string>) => get('media/posters/5.png', { ...origin, ...headers });
    const revalidations: Record<string, string>[] = [{ 'If-None-Match': etag }, { 'If-None-Match': `"other", W/${etag}` }, { 'If-Modified-Since': modified }];
    for (const headers of revalidations) {
      const res = await again(headers);
      expect(res.status, JSON.stringify(headers)).toBe(304);
      expect(res.headers.get('etag')).toBe(etag);
      expect((await res.arrayBuffer()).byteLength).toBe(0);
    }
    const changed = await again({ 'If-None-Match': '"other"' });
    expect(changed.status).toBe(200);
    expect(Buffer.from(await changed.arrayBuffer()).subarray(1, 4).toString()).toBe('PNG');
    expect((await again({ 'If-Modified-Since': 'Mon, 01 Jan 2001 00:00:00 GMT' })).status).toBe(200);
    // Answers that are not pictures stay out of every cache.
    expect((await get('i')).headers.get('cache-control')).toBe('no-store');
  });

  it.each(['proxy?url=example.com/x.png', 'proxy?url=', 'media/posters/999.png', 'media/posters/../../etc/passwd', 'proxy?url=example.com/media/posters/x.png'])(
    '%s is not found',
    async (path) => {
      expect((await get(path)).status).toBe(404);
    },
  );
});

describe('the network information', () => {
  it('reports the country set through the control hook, until a reset', async () => {
    const country = async () => ((await (await get('i')).json()) as { country: string }).country;
    expect(await country()).toBe('DE');
    const set = await fetch(`${service.url}_control/country`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ country: 'ru' }),
    });
    expect(set.status).toBe(200);
    expect(await country()).toBe('ru');
    await fetch(`${service.url}_control/reset`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' });
    expect(await country()).toBe('DE');
  });
});
