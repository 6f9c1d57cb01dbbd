import { describe, expect, it, vi } from 'vitest';
import type { Episode, Translation } from '../core/types';
import {
  aiQualityTags,
  chooseEpisode,
  defaultTranslation,
  findNextEpisode,
  loadVideoSources,
  qualityLabel,
  qualityOrder,
  qualityShortName,
  reportError,
  sortTranslations,
  type SourceDeps,
} from './sources';

const HOST = 'https://video.test/';
const LIBRIA = 'AniLibria.TV';

type Provider = 'velmora' | 'anilibria' | 'kodik';
type Answer = unknown[] | 'fail' | 'not-a-list';

// A client that answers each provider from a table and records every request.
function fakeDeps(answers: Partial<Record<Provider, Answer>>, random = () => 0.5) {
  const gets: string[] = [];
  const posts: Array<{ url: string; body: unknown }> = [];
  const providerOf = (url: string): Provider =>
    url.includes('kodik/additional/') ? 'velmora' : url.includes('source=kodik') ? 'kodik' : 'anilibria';
  const http = {
    get: vi.fn(async (url: string) => {
      gets.push(url);
      const answer = answers[providerOf(url)] ?? [];
      if (answer === 'fail') throw new Error('Request failed with status code 500');
      return { data: answer === 'not-a-list' ? { items: [] } : answer };
    }),
    post: vi.fn(async (url: string, body: unknown) => {
      posts.push({ url, body });
      return { data: {} };
    }),
  };
  const deps = { http, videoHost: HOST, aniLibriaTitle: LIBRIA, random } as unknown as SourceDeps;
  const asked = () => gets.map(providerOf);
  return { deps, gets, posts, asked };
}

const own = (...qualities: number[]) => qualities.map((quality) => ({ quality, src: `own/${quality}.m3u8`, uploader: 'kira', translation: 'AniDUB' }));
const outside = (name: string, ...qualities: number[]) => qualities.map((quality) => ({ quality: String(quality), src: `${name}/${quality}.m3u8`, srcName: name }));

describe('qualityLabel, qualityShortName and aiQualityTags', () => {
  it.each([
    [240, 'Низкое', []],
    [360, 'Низкое', []],
    [480, 'Среднее', []],
    [576, 'Хорошее', ['AI']],
    [720, 'Хорошее', []],
    [1080, 'Высокое', []],
    [1440, 'Ультра', ['AI']],
    [2160, 'Ультра-эпическое', ['AI']],
    [900, '900', []],
  ])('%i is "%s" with tags %j', (quality, word, tags) => {
    expect(qualityLabel(quality)).toBe(word);
    expect(aiQualityTags(quality)).toEqual(tags);
    expect(qualityShortName(quality)).toBe(`${quality}p`);
  });
});

describe('loadVideoSources: which providers are asked', () => {
  it.each<{ name: string; title: string; answers: Partial<Record<Provider, Answer>>; asked: Provider[]; reports: number }>([
    { name: 'AniLibria title, own 480 and 2160 only: AniLibria then Kodik', title: LIBRIA, answers: { velmora: own(480, 2160), anilibria: outside('AniLibria', 480) }, asked: ['velmora', 'anilibria', 'kodik'], reports: 0 },
    { name: 'AniLibria title in other case is the same title', title: 'anilibria.tv', answers: { velmora: own(480) }, asked: ['velmora', 'anilibria', 'kodik'], reports: 0 },
    { name: 'AniLibria title with own 720: neither outside provider', title: LIBRIA, answers: { velmora: own(720) }, asked: ['velmora'], reports: 0 },
    { name: 'AniLibria answering 1080 stops Kodik', title: LIBRIA, answers: { velmora: own(480), anilibria: outside('AniLibria', 1080) }, asked: ['velmora', 'anilibria'], reports: 0 },
    { name: 'other title never asks AniLibria', title: 'AniDUB', answers: { velmora: own(480) }, asked: ['velmora', 'kodik'], reports: 0 },
    { name: 'own 576 stops Kodik but not AniLibria', title: LIBRIA, answers: { velmora: own(576), anilibria: [] }, asked: ['velmora', 'anilibria'], reports: 0 },
    { name: 'own 576 for another title: only own', title: 'AniDUB', answers: { velmora: own(576) }, asked: ['velmora'], reports: 0 },
    { name: 'all three fail for AniLibria: three reports', title: LIBRIA, answers: { velmora: 'fail', anilibria: 'fail', kodik: 'fail' }, asked: ['velmora', 'anilibria', 'kodik'], reports: 3 },
    { name: 'both fail for another title: two reports', title: 'AniDUB', answers: { velmora: 'fail', kodik: 'fail' }, asked: ['velmora', 'kodik'], reports: 2 },
    { name: 'an answer that is not a list counts as a failure', title: 'AniDUB', answers: { velmora: 'not-a-list', kodik: outside('Kodik', 720) }, asked: ['velmora', 'kodik'], reports: 1 },
  ])('$name', async ({ title, answers, asked: expected, reports }) => {
    const { deps, asked, posts } = fakeDeps(answers);
    const result = await loadVideoSources(5, 2, title, '', deps);
    expect(asked()).toEqual(expected);
    expect(posts).toHaveLength(reports);
    for (const p of posts) expect(p).toMatchObject({ url: `${HOST}reports/catch/`, body: { classification: 'v3_get_sources;' } });
    if (reports === expected.length) expect(result).toEqual([]);
  });

  it('writes the reports of each provider with its name, message and, for own uploads, the address', async () => {
    const { deps, posts } = fakeDeps({ velmora: 'fail', anilibria: 'fail', kodik: 'not-a-list' });
    await loadVideoSources(5, 2, LIBRIA, '', deps);
    expect(posts.map((p) => p.body)).toEqual([
      { classification: 'v3_get_sources;', error: `velmora; Request failed with status code 500; ${HOST}kodik/additional/5/2?translation=AniLibria.TV` },
      { classification: 'v3_get_sources;', error: 'anilibria; Request failed with status code 500' },
      { classification: 'v3_get_sources;', error: 'kodik; the answer is not a list' },
    ]);
  });

  it('asks with the query keys in order, the title encoded, ip 1.1.1.1 when empty and a fresh rnd each time', async () => {
    const draws = [0.1234, 0.9999];
    const { deps, gets } = fakeDeps({ velmora: [] }, () => draws.shift() ?? 0);
    await loadVideoSources(7, 3, 'AniLibria.TV', '', deps);
    expect(gets).toEqual([
      `${HOST}kodik/additional/7/3?translation=AniLibria.TV`,
      `${HOST}videos/sources/7/3?translation=AniLibria.TV&source=anilibria.tv&ip=1.1.1.1&rnd=123`,
      `${HOST}videos/sources/7/3?translation=AniLibria.TV&source=kodik&ip=1.1.1.1&rnd=999`,
    ]);
    const other = fakeDeps({});
    await loadVideoSources(7, 3, 'ТО Дубляжная & Co', '10.0.0.2', other.deps);
    expect(other.gets[0]).toBe(`${HOST}kodik/additional/7/3?translation=${encodeURIComponent('ТО Дубляжная & Co')}`);
    expect(other.gets[1]).toContain('&ip=10.0.0.2&rnd=500');
  });
});

describe('loadVideoSources: records and order', () => {
  it('tags own uploads and outside records by provider and quality', async () => {
    const { deps } = fakeDeps({ velmora: [{ quality: 1440, src: 'own.m3u8', uploader: 'kira', translation: 'AniDUB', extra: 1 }], kodik: outside('Kodik', 480) });
    const [kodik, mine] = await loadVideoSources(5, 2, 'AniDUB', '', deps);
    expect(mine).toEqual({ quality: 1440, src: 'own.m3u8', uploader: 'kira', translation: 'AniDUB', extra: 1, srcName: 'velmora', tags: ['Загрузил: kira', 'Ультра', 'AniDUB', 'AI'] });
    expect(kodik).toEqual({ quality: 480, src: 'Kodik/480.m3u8', srcName: 'Kodik', tags: ['Среднее', 'Источник: Kodik'] });
  });

  it('gives an own upload without a translation an empty tag in its place', async () => {
    const { deps } = fakeDeps({ velmora: [{ quality: 720, src: 'a', uploader: 'u' }] });
    expect((await loadVideoSources(5, 2, 'X', '', deps))[0].tags).toEqual(['Загрузил: u', 'Хорошее', '']);
  });

  it('orders lowest first, equal qualities in provider order then as received', async () => {
    const { deps } = fakeDeps({
      velmora: [
        { quality: 480, src: 'own-a' },
        { quality: 2160, src: 'own-4k' },
        { quality: 480, src: 'own-b' },
      ],
      anilibria: [
        { quality: '480', src: 'lib-a', srcName: 'AniLibria' },
        { quality: '360', src: 'lib-low', srcName: 'AniLibria' },
      ],
      kodik: [{ quality: '480', src: 'kodik-a', srcName: 'Kodik' }],
    });
    const result = await loadVideoSources(5, 2, LIBRIA, '', deps);
    expect(result.map((s) => s.src)).toEqual(['lib-low', 'own-a', 'own-b', 'lib-a', 'kodik-a', 'own-4k']);
    expect(qualityOrder(result).map((s) => s.src)).toEqual(['own-4k', 'own-a', 'own-b', 'lib-a', 'kodik-a', 'lib-low']);
  });
});

describe('reportError', () => {
  it.each([
    ['a list joined with "; "', ['kodik', 'timeout'], 'kodik; timeout'],
    ['a text as it is', 'plain', 'plain'],
  ])('sends %s', (_name, error, sent) => {
    const { deps, posts } = fakeDeps({});
    reportError('c;', error, deps);
    expect(posts).toEqual([{ url: `${HOST}reports/catch/`, body: { classification: 'c;', error: sent } }]);
  });

  it('ignores a failing report', async () => {
    const { deps } = fakeDeps({});
    deps.http.post = vi.fn(() => Promise.reject(new Error('down'))) as never;
    expect(() => reportError('c;', 'x', deps)).not.toThrow();
    await Promise.resolve();
  });
});

const episode = (number: number, titles: string[], anime_id = 5): Episode => ({
  ID: anime_id * 1000 + number,
  number,
  anime_id,
  translations: titles.map((title) => ({ translation: { title, note: 'voice' } })),
});

describe('translations', () => {
  it('puts preferred titles first, each group in the order received, compared exactly', () => {
    const list: Translation[] = ['X', 'AniDUB', 'Y', LIBRIA, 'anidub', 'Studio Band'].map((title) => ({ title }));
    expect(sortTranslations(list, LIBRIA).map((t) => t.title)).toEqual(['AniDUB', LIBRIA, 'Studio Band', 'X', 'Y', 'anidub']);
    expect(defaultTranslation(episode(1, ['X', 'AniDUB', 'Y', LIBRIA]), LIBRIA)?.title).toBe('AniDUB');
    expect(defaultTranslation(episode(1, []), LIBRIA)).toBeUndefined();
  });
});

describe('findNextEpisode', () => {
  const list = [episode(1, ['AniDUB']), episode(2, ['AniDUB', 'X']), episode(3, ['X'])];
  it.each([
    ['the next number in the same translation', list[0], 'AniDUB', 2],
    ['none when the next exists only in other translations', list[1], 'AniDUB', undefined],
    ['none on the last episode', list[2], 'X', undefined],
    ['a missing current episode counts as 0', undefined, 'AniDUB', 1],
  ])('%s', (_name, current, title, expected) => {
    expect(findNextEpisode(current, list, title)?.number).toBe(expected);
  });
});

describe('chooseEpisode', () => {
  const list = [episode(1, ['A']), episode(2, ['A']), episode(2, ['A'], 9)];
  it.each([
    ['the first without a save', undefined, 1],
    ['the saved episode of this anime', { animeId: 5, episode: 2 }, 2],
    ['the first when the save is for another anime', { animeId: 9, episode: 2 }, 1],
    ['none when this anime has no such episode', { animeId: 5, episode: 7 }, undefined],
  ])('%s', (_name, save, number) => {
    const chosen = chooseEpisode(list, 5, save);
    expect(chosen?.number).toBe(number);
    if (chosen) expect(chosen.anime_id).toBe(5);
  });
});
