import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { byAnimeId, episodeRecords } from './catalogue';
import { mediaLength } from './routes/playback';
import { demoSkips } from './routes/skips';
import { startDevService, type DevService } from './service';

let service: DevService;
beforeEach(async () => {
  service = await startDevService();
});
afterEach(() => service.close());

const find = async (path: string) => (await (await fetch(`${service.url}skips/find/${path}`)).json()) as unknown[];

describe('the demo skips', () => {
  it.each([
    ['a long episode with four translations', 2, 1],
    ['a short episode', 2, 2],
    ['an episode with a single translation', 4, 1],
  ])('%s: moments fit the video, only in the episode\'s translations, with unique ids', (_name, animeId, episode) => {
    const anime = byAnimeId(animeId)!;
    const skips = demoSkips(anime, episode);
    const titles = episodeRecords(anime, '')[episode - 1].translations.map((t) => t.translation.title);
    for (const s of skips) {
      expect(titles).toContain(s.translation);
      expect(s.from).toBeGreaterThanOrEqual(0);
      expect(s.from).toBeLessThan(s.to);
      expect(s.to).toBeLessThanOrEqual(mediaLength(episode));
    }
    expect(new Set(skips.map((s) => s.id)).size).toBe(skips.length);
  });

  it('holds moderated and unmoderated moments, different per translation and per episode', () => {
    const anime = byAnimeId(2)!;
    const first = demoSkips(anime, 1);
    expect(first.map((s) => s.moderated)).toEqual(expect.arrayContaining([true, false]));
    const times = (title: string, list = first) => list.filter((s) => s.translation === title).map((s) => [s.from, s.to]);
    expect(times('AniDUB')).not.toEqual(times('Studio Band'));
    expect(times('AniDUB', demoSkips(anime, 2))).not.toEqual(times('AniDUB'));
    expect(demoSkips(anime, 999)).toEqual([]);
  });

  it.each([
    ['a known episode', '2/1', demoSkips(byAnimeId(2)!, 1).length],
    ['an unknown title', '999/1', 0],
    ['a path that is not two numbers', '2/x', 0],
  ])('answers %s with %i moments', async (_name, path, count) => {
    expect(await find(path)).toHaveLength(count);
  });
});
