import Hls, { type ErrorData } from 'hls.js';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Engine } from './engine';
import { EngineErrors, MEDIA_RECOVERIES, RELOAD_MAX_MS, engineLoader, engineMediaSource, reloadDelay } from './engine';
import { MESSAGES } from './playerLogic';

const fakeEngine = class {} as unknown as Engine;

describe('engineLoader', () => {
  it('imports once for any number of players', async () => {
    const importer = vi.fn(async () => ({ default: fakeEngine }));
    const load = engineLoader(importer);
    const all = await Promise.all([load(), load(), load()]);
    expect(await load()).toBe(fakeEngine);
    expect(all).toEqual([fakeEngine, fakeEngine, fakeEngine]);
    expect(importer).toHaveBeenCalledTimes(1);
  });

  it('tries again after a failed import instead of keeping the failure', async () => {
    const importer = vi
      .fn<() => Promise<{ default: Engine }>>()
      .mockRejectedValueOnce(new Error('chunk not found'))
      .mockResolvedValue({ default: fakeEngine });
    const load = engineLoader(importer);
    await expect(load()).rejects.toThrow('chunk not found');
    expect(await load()).toBe(fakeEngine);
    expect(importer).toHaveBeenCalledTimes(2);
  });
});

// A stand-in for one hls.js instance: the calls the error handling makes,
// and the engine's private buffer controller where the real one keeps it.
function fakeHls(buffer?: FakeBuffer) {
  return {
    media: { currentTime: 41.5 } as HTMLMediaElement | null,
    url: 'https://v/a.m3u8' as string | null,
    loadSource: vi.fn(),
    recoverMediaError: vi.fn(),
    destroy: vi.fn(),
    stopLoad: vi.fn(),
    startLoad: vi.fn(),
    bufferController: { mediaSource: buffer ? { sourceBuffers: [buffer] } : null },
  };
}
type FakeHls = ReturnType<typeof fakeHls>;

// A source buffer holding `ranges`; each removal ends with "updateend", as in a browser.
class FakeBuffer extends EventTarget {
  aborted = 0;
  constructor(public ranges: Array<[number, number]>) {
    super();
  }
  get buffered() {
    const ranges = this.ranges;
    return { length: ranges.length, start: (i: number) => ranges[i][0], end: (i: number) => ranges[i][1] };
  }
  abort() {
    this.aborted++;
  }
  remove(from: number, to: number) {
    this.ranges = this.ranges.filter(([a, b]) => a !== from || b !== to);
    queueMicrotask(() => this.dispatchEvent(new Event('updateend')));
  }
}

function watch(engine: FakeHls) {
  const hooks = { showMessage: vi.fn(), isCurrent: vi.fn(() => true), dropped: vi.fn(), play: vi.fn() };
  const errors = new EngineErrors(Hls, hooks);
  const handle = (data: Pick<ErrorData, 'type' | 'details' | 'fatal'>) => errors.handle(engine as unknown as Hls, data);
  return { errors, hooks, handle };
}

describe('EngineErrors', () => {
  beforeEach(() => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    vi.spyOn(console, 'log').mockImplementation(() => {});
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  it.each<{ name: string; data: Pick<ErrorData, 'type' | 'details' | 'fatal'>; message?: string; recovered: number; destroyed: boolean; stopped: boolean }>([
    {
      name: 'a fatal network error shows the network message (and loads again later, below)',
      data: { type: Hls.ErrorTypes.NETWORK_ERROR, details: Hls.ErrorDetails.MANIFEST_LOAD_ERROR, fatal: true },
      message: MESSAGES.network,
      recovered: 0,
      destroyed: false,
      stopped: false,
    },
    {
      name: 'a fatal media error shows the load message and recovers',
      data: { type: Hls.ErrorTypes.MEDIA_ERROR, details: Hls.ErrorDetails.BUFFER_APPEND_ERROR, fatal: true },
      message: MESSAGES.media,
      recovered: 1,
      destroyed: false,
      stopped: false,
    },
    {
      name: 'a fatal error of another kind destroys the engine without a message',
      data: { type: Hls.ErrorTypes.MUX_ERROR, details: Hls.ErrorDetails.FRAG_PARSING_ERROR, fatal: true },
      recovered: 0,
      destroyed: true,
      stopped: false,
    },
    {
      name: 'a full buffer that is not fatal stops loading to clear it',
      data: { type: Hls.ErrorTypes.MEDIA_ERROR, details: Hls.ErrorDetails.BUFFER_FULL_ERROR, fatal: false },
      recovered: 0,
      destroyed: false,
      stopped: true,
    },
    {
      name: 'any other error that is not fatal is only logged',
      data: { type: Hls.ErrorTypes.NETWORK_ERROR, details: Hls.ErrorDetails.FRAG_LOAD_ERROR, fatal: false },
      recovered: 0,
      destroyed: false,
      stopped: false,
    },
  ])('$name', ({ data, message, recovered, destroyed, stopped }) => {
    const engine = fakeHls();
    const { hooks, handle } = watch(engine);
    handle(data);
    expect(console.error).toHaveBeenCalledWith('hls error', data.type, data.details, data.fatal);
    expect(hooks.showMessage.mock.calls).toEqual(message ? [[message]] : []);
    expect(engine.recoverMediaError).toHaveBeenCalledTimes(recovered);
    expect(engine.destroy).toHaveBeenCalledTimes(destroyed ? 1 : 0);
    expect(hooks.dropped).toHaveBeenCalledTimes(destroyed ? 1 : 0);
    expect(engine.stopLoad).toHaveBeenCalledTimes(stopped ? 1 : 0);
  });

  const fragDown = { type: Hls.ErrorTypes.NETWORK_ERROR, details: Hls.ErrorDetails.FRAG_LOAD_ERROR, fatal: true };
  const manifestDown = { type: Hls.ErrorTypes.NETWORK_ERROR, details: Hls.ErrorDetails.MANIFEST_LOAD_ERROR, fatal: true };

  it('loads again from the position after the engine gave up on the network: 1 s, 2 s, then every 4 s, and from 1 s again once media came', async () => {
    vi.useFakeTimers();
    vi.spyOn(Math, 'random').mockReturnValue(0.5); // no jitter
    const engine = fakeHls();
    const { errors, handle } = watch(engine);
    const waits: number[] = [];
    for (let i = 0; i < 5; i++) {
      const before = Date.now();
      handle(fragDown);
      handle(fragDown); // a second error while one start is pending adds none
      await vi.advanceTimersToNextTimerAsync();
      waits.push(Date.now() - before);
      expect(engine.startLoad).toHaveBeenCalledTimes(i + 1);
    }
    expect(waits).toEqual([1000, 2000, 4000, 4000, 4000]);
    expect(engine.startLoad).toHaveBeenLastCalledWith(41.5);
    errors.loaded();
    handle(fragDown);
    await vi.advanceTimersByTimeAsync(1000);
    expect(engine.startLoad).toHaveBeenCalledTimes(6);
    expect(engine.loadSource).not.toHaveBeenCalled();
  });

  it('loads the source again when its manifest never came', async () => {
    vi.useFakeTimers();
    const engine = fakeHls();
    const { handle } = watch(engine);
    handle(manifestDown);
    await vi.advanceTimersByTimeAsync(RELOAD_MAX_MS * 1.2);
    expect(engine.loadSource).toHaveBeenCalledWith('https://v/a.m3u8');
    expect(engine.startLoad).not.toHaveBeenCalled();
  });

  it.each<[string, (e: { errors: EngineErrors; hooks: { isCurrent: ReturnType<typeof vi.fn> }; engine: FakeHls }) => void]>([
    ['the engine stopped (the page went)', ({ errors }) => errors.stop()],
    ['a new source went in', ({ errors }) => errors.sourceStarted()],
    ['the engine is no longer the page\'s', ({ hooks }) => hooks.isCurrent.mockReturnValue(false)],
    ['the engine let go of the element', ({ engine }) => (engine.media = null)],
  ])('loads nothing again once %s', async (_name, change) => {
    vi.useFakeTimers();
    const engine = fakeHls();
    const { errors, hooks, handle } = watch(engine);
    handle(fragDown);
    change({ errors, hooks, engine });
    await vi.advanceTimersByTimeAsync(RELOAD_MAX_MS * 2);
    expect(engine.startLoad).not.toHaveBeenCalled();
  });

  it.each([
    [0, 0, 800],
    [0, 1, 1200],
    [1, 0.5, 2000],
    [2, 0.5, 4000],
    [30, 0.5, 4000],
    [30, 1, 4800],
  ])('waits before try %i (random %d): %i ms', (attempt, random, ms) => {
    expect(reloadDelay(attempt, () => random)).toBe(ms);
  });

  const bufferFull = { type: Hls.ErrorTypes.MEDIA_ERROR, details: Hls.ErrorDetails.BUFFER_FULL_ERROR, fatal: false };
  const mediaError = { type: Hls.ErrorTypes.MEDIA_ERROR, details: Hls.ErrorDetails.BUFFER_APPEND_ERROR, fatal: true };

  it('recovers a source from fatal media errors three times, then gives up with the message and the engine goes', () => {
    const engine = fakeHls();
    const { hooks, handle } = watch(engine);
    for (let i = 0; i < MEDIA_RECOVERIES; i++) handle(mediaError);
    expect(engine.recoverMediaError).toHaveBeenCalledTimes(3);
    expect(engine.destroy).not.toHaveBeenCalled();
    handle(mediaError);
    expect(engine.recoverMediaError).toHaveBeenCalledTimes(3);
    expect(engine.destroy).toHaveBeenCalledTimes(1);
    expect(hooks.dropped).toHaveBeenCalledTimes(1);
    expect(hooks.showMessage).toHaveBeenLastCalledWith(MESSAGES.media);
    expect(hooks.showMessage).toHaveBeenCalledTimes(4);
  });

  it('counts the tries per source: a new source of the same engine recovers again', () => {
    const engine = fakeHls();
    const { errors, handle } = watch(engine);
    for (let i = 0; i < MEDIA_RECOVERIES; i++) handle(mediaError);
    errors.sourceStarted();
    handle(mediaError);
    expect(engine.recoverMediaError).toHaveBeenCalledTimes(4);
    expect(engine.destroy).not.toHaveBeenCalled();
  });

  it('clears the buffer 500 ms later, range by range, then loads again and plays', async () => {
    vi.useFakeTimers();
    const buffer = new FakeBuffer([
      [0, 30],
      [40, 70],
      [90, 95],
    ]);
    const engine = fakeHls(buffer);
    const { hooks, handle } = watch(engine);
    handle(bufferFull);
    await vi.advanceTimersByTimeAsync(499);
    expect(buffer.aborted).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(buffer.aborted).toBe(1);
    expect(buffer.ranges).toEqual([]);
    expect(console.log).toHaveBeenCalledWith('Buffer successfully cleared');
    expect(engine.startLoad).toHaveBeenCalledTimes(1);
    expect(hooks.play).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['the engine is no longer the page\'s', (_engine: FakeHls, hooks: ReturnType<typeof watch>['hooks']) => void hooks.isCurrent.mockReturnValue(false)],
    ['the engine was detached', (engine: FakeHls) => void (engine.media = null)],
  ])('does nothing after the delay when %s', async (_name, change) => {
    vi.useFakeTimers();
    const buffer = new FakeBuffer([[0, 30]]);
    const engine = fakeHls(buffer);
    const { hooks, handle } = watch(engine);
    handle(bufferFull);
    change(engine, hooks);
    await vi.advanceTimersByTimeAsync(500);
    expect(buffer.ranges).toEqual([[0, 30]]);
    expect(engine.startLoad).not.toHaveBeenCalled();
    expect(hooks.play).not.toHaveBeenCalled();
  });

  it('does not touch a detached engine, and stop() cancels a pending clear', async () => {
    vi.useFakeTimers();
    const detached = fakeHls(new FakeBuffer([[0, 1]]));
    detached.media = null;
    watch(detached).handle(bufferFull);
    expect(detached.stopLoad).not.toHaveBeenCalled();

    const engine = fakeHls(new FakeBuffer([[0, 1]]));
    const { errors, hooks, handle } = watch(engine);
    handle(bufferFull);
    errors.stop();
    await vi.advanceTimersByTimeAsync(1000);
    expect(engine.startLoad).not.toHaveBeenCalled();
    expect(hooks.play).not.toHaveBeenCalled();
  });

  it('logs a failed clear and still loads again', async () => {
    vi.useFakeTimers();
    const engine = fakeHls();
    const { hooks, handle } = watch(engine);
    handle(bufferFull);
    await vi.advanceTimersByTimeAsync(500);
    expect(console.error).toHaveBeenCalledWith('Error clearing buffer: ', expect.any(Error));
    expect(engine.startLoad).toHaveBeenCalledTimes(1);
    expect(hooks.play).toHaveBeenCalledTimes(1);
  });
});

describe('engineMediaSource', () => {
  // The buffer clear reads a private field of hls.js: an update that moves it
  // must fail here, not silently in a user's player.
  it('finds the private field on the real engine', () => {
    const engine = new Hls();
    try {
      expect(engineMediaSource(engine)).toBeNull();
    } finally {
      engine.destroy();
    }
  });

  it.each([
    ['no buffer controller', {}],
    ['a controller without a media source field', { bufferController: {} }],
    ['a controller that is not an object', { bufferController: 7 }],
  ])('throws when the engine has %s', (_name, engine) => {
    expect(() => engineMediaSource(engine as unknown as Hls)).toThrow(/bufferController\.mediaSource/);
  });
});
