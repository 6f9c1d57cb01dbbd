import { fireEvent } from '@testing-library/react';
import Hls from 'hls.js';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { NOT_OFFERED, chooseEngine, engineSetting, parseAvailability, type EngineListener, type LoadOptions } from './playbackEngine';
import { WebEngine } from './webEngine';

function fakeHls() {
  const handlers = new Map<string, (event: string, data: unknown) => void>();
  const hls = {
    media: null as HTMLMediaElement | null,
    currentLevel: -1,
    url: undefined as string | undefined,
    on: vi.fn((name: string, handler: (event: string, data: unknown) => void) => void handlers.set(name, handler)),
    loadSource: vi.fn((src: string) => void (hls.url = src)),
    startLoad: vi.fn(),
    stopLoad: vi.fn(),
    attachMedia: vi.fn((m: HTMLMediaElement) => void (hls.media = m)),
    detachMedia: vi.fn(() => void (hls.media = null)),
    destroy: vi.fn(),
    recoverMediaError: vi.fn(),
  };
  const fire = (name: string, data: unknown) => handlers.get(name)?.(name, data);
  return { hls, fire };
}

function recorder() {
  const seen: Array<[string, ...unknown[]]> = [];
  const listener = new Proxy({} as EngineListener, {
    get: (_t, name: string) => (...args: unknown[]) => void seen.push([name, ...args]),
  });
  return { seen, listener, of: (name: string) => seen.filter(([n]) => n === name).map(([, ...a]) => a) };
}

const options = (more: Partial<LoadOptions> = {}): LoadOptions => ({ start: 0, switching: false, headers: {}, paused: false, volume: 0.75, speed: 1, ...more });

let video: HTMLVideoElement;
let fake: ReturnType<typeof fakeHls>;
let rec: ReturnType<typeof recorder>;
let engine: WebEngine;
let code: () => Promise<typeof Hls>;
beforeEach(() => {
  video = document.createElement('video');
  document.body.append(video);
  vi.spyOn(video, 'play').mockResolvedValue(undefined);
  fake = fakeHls();
  rec = recorder();
  code = async () => Hls;
  engine = new WebEngine(video, { loadEngine: () => code(), engineSupported: () => true, createEngine: () => fake.hls as never }, rec.listener);
});
afterEach(() => {
  engine.dispose();
  video.remove();
});

const withDuration = (seconds: number) => Object.defineProperty(video, 'duration', { configurable: true, get: () => seconds });

describe('the web engine', () => {
  // Where a start goes: a saved place in a playlist is where the engine
  // begins to load; a switch, or a file, is where the element seeks once it
  // has the metadata.
  it.each([
    { name: 'a resume of a playlist', src: 'https://v/a/index.m3u8', switching: false, startLoad: [[96]], seekTo: 0 },
    { name: 'a switch of a playlist', src: 'https://v/a/index.m3u8', switching: true, startLoad: [], seekTo: 96 },
    { name: 'a resume of a file', src: 'https://v/a.mp4', switching: false, startLoad: [], seekTo: 96 },
  ])('$name at 95.6 s', async ({ src, switching, startLoad, seekTo }) => {
    expect(await engine.load(src, options({ start: 95.6, switching }))).toBe(true);
    expect(engine.pendingStart()).toBe(95.6);
    fake.fire(Hls.Events.MANIFEST_PARSED, { levels: [{ height: 720, bitrate: 1, name: '720' }] });
    withDuration(150);
    fireEvent.loadedMetadata(video);
    expect(fake.hls.startLoad.mock.calls).toEqual(startLoad);
    expect(video.currentTime).toBe(seekTo);
    expect(engine.pendingStart()).toBeUndefined();
  });

  it('starts a playlist over when the engine finds the saved place at its end', async () => {
    await engine.load('https://v/a/index.m3u8', options({ start: 58 }));
    fake.fire(Hls.Events.MANIFEST_PARSED, { levels: [{}] });
    fake.fire(Hls.Events.LEVEL_LOADED, { details: { totalduration: 60 } });
    expect(fake.hls.stopLoad).toHaveBeenCalledTimes(1);
    expect(fake.hls.startLoad.mock.calls).toEqual([[58], [0]]);
    expect(rec.of('position')).toEqual([[0]]);
  });

  it('drops a load still waiting for its code once it was stopped or a newer one came', async () => {
    let arrive!: (kind: typeof Hls) => void;
    const coming = new Promise<typeof Hls>((ok) => (arrive = ok));
    code = () => coming;
    const first = engine.load('https://v/a/index.m3u8', options());
    const second = engine.load('https://v/b/index.m3u8', options());
    engine.stop();
    arrive(Hls);
    expect(await first).toBe(false);
    expect(await second).toBe(false);
    expect(fake.hls.loadSource).not.toHaveBeenCalled();
  });

  it('tells the page what the element does, and nothing after it was disposed', async () => {
    await engine.load('https://v/a.mp4', options());
    const changed = vi.fn();
    engine.onChange(changed);
    rec.seen.length = 0;
    withDuration(150);
    Object.defineProperty(video, 'currentTime', { configurable: true, get: () => 12, set: () => {} });
    fireEvent.timeUpdate(video);
    fireEvent.waiting(video);
    fireEvent.playing(video);
    fireEvent.ended(video);
    expect(rec.of('position')).toEqual([[12]]);
    expect(rec.of('duration')).toEqual([[150]]);
    expect(rec.of('waiting')).toEqual([[true]]);
    expect(rec.of('playing')).toHaveLength(1);
    expect(rec.of('ended')).toHaveLength(1);
    // The panel hears of waiting, playing and the end; not of every position.
    expect(changed).toHaveBeenCalledTimes(3);
    engine.dispose();
    rec.seen.length = 0;
    fireEvent.timeUpdate(video);
    fireEvent.pause(video);
    expect(rec.seen).toEqual([]);
  });

  it('applies volume and speed to the element, the speed also as its default for the next source', async () => {
    await engine.load('https://v/a.mp4', options({ volume: 0.3, speed: 1.5 }));
    expect([video.volume, video.playbackRate, video.defaultPlaybackRate]).toEqual([0.3, 1.5, 1.5]);
    engine.setSpeed(0.75);
    expect([video.playbackRate, video.defaultPlaybackRate]).toEqual([0.75, 0.75]);
  });

  it('offers no small window where the web view has none', () => {
    expect(engine.canPictureInPicture).toBe(false);
    engine.setPictureInPicture(true);
    expect(document.pictureInPictureElement ?? null).toBeNull();
  });
});

describe('the choice of engine', () => {
  it.each<[string, unknown, boolean, boolean]>([
    ['available with a small window', { available: true, reason: '', pictureInPicture: true }, true, true],
    ['available without', { available: true, reason: '' }, true, false],
    ['not available, whatever it says of the window', { available: false, reason: 'libmpv could not start', pictureInPicture: true }, false, false],
    ['an older host that echoes', '{"name":"plugin:player|available"}', false, false],
    ['a wrong shape', { available: 'yes' }, false, false],
    ['nothing', null, false, false],
  ])('the host answers %s', (_name, answer, available, pip) => {
    const host = parseAvailability(answer);
    expect([host.available, host.pictureInPicture]).toEqual([available, pip]);
  });

  it.each([
    ['auto', { available: true, reason: '', pictureInPicture: false }, 'native'],
    ['auto', NOT_OFFERED, 'web'],
    ['web', { available: true, reason: '', pictureInPicture: false }, 'web'],
    [null, { available: true, reason: '', pictureInPicture: false }, 'native'],
    ['something else', { available: true, reason: '', pictureInPicture: false }, 'native'],
  ] as const)('setting %s, host %o: %s', (stored, host, kind) => {
    expect(chooseEngine(engineSetting(stored), host)).toBe(kind);
  });
});
