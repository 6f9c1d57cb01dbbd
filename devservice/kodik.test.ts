import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { runInNewContext } from 'node:vm';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { byAnimeId } from './catalogue';
import { embedData, PLAYER_SCRIPT, SEEK_STALL_TICKS } from './kodik';
import { startDevService, type DevService } from './service';

let media: string;
let service: DevService;
beforeAll(() => {
  media = mkdtempSync(join(tmpdir(), 'demo-media-'));
  mkdirSync(join(media, 'ep2', '720'), { recursive: true });
  writeFileSync(join(media, 'ep2', '720', 'index.m3u8'), '#EXTM3U\n');
  writeFileSync(join(media, 'secret.m3u8'), '#EXTM3U\n');
});
afterAll(() => rmSync(media, { recursive: true, force: true }));
beforeEach(async () => {
  service = await startDevService({ mediaDir: media });
});
afterEach(() => service.close());

const embed = (path: string, init?: RequestInit) => fetch(`${service.kodikOrigin}/${path}`, init);

describe('the embedded player address', () => {
  it('is a text naming the player on its own origin', async () => {
    const res = await fetch(`${service.url}videos/kodiklink/14`);
    expect(res.status).toBe(200);
    expect(res.headers.get('content-type')).toBe('text/plain; charset=utf-8');
    const link = await res.text();
    expect(link).toBe(`${service.kodikOrigin}/serial/14/720p`);
    const url = new URL(link);
    expect(url.hostname).toBe('127.0.0.1');
    expect(url.origin).not.toBe(new URL(service.url).origin);
  });

  it.each([
    ['a title the catalogue does not have', '9999'],
    ['a path that is not a number', '14abc'],
    ['a path that climbs', '..%2F..%2Fetc'],
    ['an empty id', ''],
  ])('is not found for %s', async (_name, id) => {
    expect((await fetch(`${service.url}videos/kodiklink/${id}`)).status).toBe(404);
  });
});

describe('the embedded player page', () => {
  it('plays the title with its episodes and translations, with hls.js from its own origin', async () => {
    const res = await embed('serial/14/720p');
    expect(res.status).toBe(200);
    expect(res.headers.get('content-type')).toBe('text/html; charset=utf-8');
    const html = await res.text();
    const data = JSON.parse(/<script type="application\/json" id="data">(.*?)<\/script>/s.exec(html)![1]);
    expect(data).toEqual(embedData(byAnimeId(14)!));
    expect(html).toContain('<script src="/assets/hls.min.js"></script>');
    for (const key of ['kodik_player_time_update', 'kodik_player_duration_update', 'kodik_player_current_episode']) expect(html).toContain(`'${key}'`);

    const hls = await embed('assets/hls.min.js');
    expect(hls.status).toBe(200);
    expect(hls.headers.get('content-type')).toBe('text/javascript; charset=utf-8');
    expect((await hls.text()).length).toBeGreaterThan(100_000);
  });

  it('serves the demo video at its own origin, and nothing outside it', async () => {
    const stream = await embed('video/ep2/720/index.m3u8');
    expect(stream.status).toBe(200);
    expect(await stream.text()).toBe('#EXTM3U\n');
    expect((await embed('video/..%2Fsecret.m3u8')).status).toBe(404);
    expect((await embed('video/ep2/720/../../../etc/passwd')).status).toBe(404);
  });

  it.each([
    ['an unknown title', 'serial/9999/720p', 'GET'],
    ['another quality', 'serial/14/1080p', 'GET'],
    ['the service\'s own paths', 'users/me', 'GET'],
    ['a post', 'serial/14/720p', 'POST'],
  ])('has nothing for %s', async (_name, path, method) => {
    expect((await embed(path, { method })).status).toBeGreaterThanOrEqual(404);
  });

  it('goes with the service', async () => {
    const origin = service.kodikOrigin;
    await service.close();
    await expect(fetch(`${origin}/serial/14/720p`)).rejects.toThrow();
    service = await startDevService({ mediaDir: media });
  });
});

describe('the page data', () => {
  it.each([
    // Title 9, episode 2: (9 + 2) % 5 + 1 = 2 translations.
    [9, 2, ['AniDUB', 'Studio Band'], '/video/ep2/720/index.m3u8'],
    // Episodes past the third reuse the demo video in turn.
    [9, 4, ['AniDUB', 'Studio Band', 'AniLibria.TV', 'ТО Дубляжная'], '/video/ep1/720/index.m3u8'],
    // A film: one episode.
    [14, 1, ['AniDUB'], '/video/ep1/720/index.m3u8'],
  ])('title %i episode %i', (animeId, number, titles, stream) => {
    const data = embedData(byAnimeId(animeId)!);
    expect(data.episodes).toHaveLength(byAnimeId(animeId)!.episodes);
    const episode = data.episodes.find((e) => e.number === number)!;
    expect(episode.translations.map((t) => t.title)).toEqual(titles);
    expect(episode.stream).toBe(stream);
  });
});

// The page's script with stand-ins for the DOM and hls.js, and its timers
// run by the test: only the video's state matters here.
function runPlayerScript(video: { currentTime: number; seeking: boolean; buffered: Array<[number, number]> }) {
  const writes: number[] = [];
  const element = {
    get currentTime() {
      return video.currentTime;
    },
    set currentTime(t: number) {
      writes.push(t);
      video.currentTime = t;
    },
    get seeking() {
      return video.seeking;
    },
    get buffered() {
      return { length: video.buffered.length, start: (i: number) => video.buffered[i][0], end: (i: number) => video.buffered[i][1] };
    },
    play: () => Promise.resolve(),
    addEventListener() {},
  };
  class Select {
    options: Array<{ text: string; value: string }> = [];
    value = '';
    add(o: { text: string; value: string }) {
      this.options.push(o);
      this.value ||= o.value;
    }
    replaceChildren(...o: Array<{ text: string; value: string }>) {
      this.options = o;
      this.value = o[0]?.value ?? '';
    }
    get selectedOptions() {
      return this.options.filter((o) => o.value === this.value);
    }
    addEventListener() {}
  }
  const elements: Record<string, unknown> = {
    data: { textContent: JSON.stringify(embedData(byAnimeId(9)!)) },
    video: element,
    episode: new Select(),
    translation: new Select(),
  };
  const ticks: Array<() => void> = [];
  runInNewContext(PLAYER_SCRIPT, {
    document: { getElementById: (id: string) => elements[id] },
    window: { parent: { postMessage() {} } },
    Option: class {
      constructor(
        public text: string,
        public value: string,
      ) {}
    },
    Hls: class {
      loadSource() {}
      attachMedia() {}
      destroy() {}
    },
    String,
    setInterval: (f: () => void) => ticks.push(f),
  });
  return { writes, tick: () => ticks.forEach((f) => f()) };
}

describe('the embedded player page\'s script', () => {
  it.each([
    ['a seek to a buffered position that does not finish', { currentTime: 0.12, seeking: true, buffered: [[0.12, 4]] }, [0.12]],
    ['a seek still waiting for its data', { currentTime: 30, seeking: true, buffered: [[0.12, 4]] }, []],
    ['playback that is not seeking', { currentTime: 2, seeking: false, buffered: [[0.12, 4]] }, []],
  ] as const)('asks again for %s, as the app\'s player does', (_name, state, asked) => {
    const video = { ...state, buffered: state.buffered.map(([a, b]) => [a, b] as [number, number]) };
    const page = runPlayerScript(video);
    for (let i = 1; i < SEEK_STALL_TICKS; i++) page.tick();
    expect(page.writes).toEqual([]);
    page.tick();
    expect(page.writes).toEqual(asked);
    // Still stuck: asked again after as many ticks, not at every one.
    page.tick();
    expect(page.writes).toEqual(asked);
  });
});
