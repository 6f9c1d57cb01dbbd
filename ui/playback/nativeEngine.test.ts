import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { MESSAGES } from './playerLogic';
import { fakePlayer } from '../test/player';
import { NATIVE_VIDEO_CLASS, NativeEngine, parsePlayerEvent, warmPlayer } from './nativeEngine';
import type { EngineListener, LoadOptions } from './playbackEngine';

function recorder() {
  const seen: Array<[string, ...unknown[]]> = [];
  const listener = new Proxy({} as EngineListener, {
    get: (_t, name: string) => (...args: unknown[]) => void seen.push([name, ...args]),
  });
  return { seen, listener, of: (name: string) => seen.filter(([n]) => n === name).map(([, ...a]) => a) };
}

const options = (more: Partial<LoadOptions> = {}): LoadOptions => ({ start: 0, switching: false, headers: { Origin: 'velmora://localhost' }, paused: false, volume: 0.75, speed: 1, ...more });
const host = { available: true, reason: '', pictureInPicture: true };
const flush = () => new Promise((ok) => setTimeout(ok, 0));

let fake: ReturnType<typeof fakePlayer>;
let rec: ReturnType<typeof recorder>;
let engine: NativeEngine;
beforeEach(() => {
  fake = fakePlayer();
  rec = recorder();
  engine = new NativeEngine(fake.player, rec.listener, host);
});
afterEach(() => {
  engine.dispose();
  vi.useRealTimers();
  document.documentElement.classList.remove(NATIVE_VIDEO_CLASS);
});

describe('the native engine', () => {
  it('loads the address with its start, headers, volume and speed, and names that load in every command', async () => {
    expect(await engine.load('https://v/a.m3u8', options({ start: 96, volume: 0.5, speed: 1.25 }))).toBe(true);
    expect(fake.named('load')).toEqual([{ url: 'https://v/a.m3u8', headers: { Origin: 'velmora://localhost' }, start: 96, paused: false, volume: 0.5, speed: 1.25 }]);
    await engine.play();
    engine.pause();
    engine.seek(120);
    engine.selectVariant(2);
    expect(fake.calls.slice(1)).toEqual([
      ['play', { load: 1 }],
      ['pause', { load: 1 }],
      ['seek', { load: 1, position: 120 }],
      ['select_variant', { load: 1, variant: 2 }],
    ]);
    // Volume and speed belong to no load; the same value again is not sent.
    engine.setVolume(0.5);
    engine.setVolume(0.2);
    engine.setSpeed(1.25);
    engine.setSpeed(2);
    expect(fake.calls.slice(5)).toEqual([
      ['set_volume', { volume: 0.2 }],
      ['set_speed', { speed: 2 }],
    ]);
  });

  it('hands a file (not an HLS stream) to the web engine at its start, asking the host for nothing', async () => {
    expect(await engine.load('https://v/ep/1080.mp4', options({ start: 42 }))).toBe(false);
    expect(fake.calls).toEqual([]);
    expect(rec.of('failed')).toEqual([['the native player plays HLS streams only', 42, false]]);
  });

  it('drops the events of a former load, and keeps those of the new one that come before its answer', async () => {
    await engine.load('https://v/a.m3u8', options());
    fake.send({ load: 1, kind: 'position', position: 5, buffered: 20 });
    fake.hold(true);
    const second = engine.load('https://v/b.m3u8', options());
    await flush();
    // Late words of the first load, and early ones of the second.
    fake.send({ load: 1, kind: 'position', position: 6, buffered: 20 });
    fake.send({ load: 2, kind: 'duration', duration: 150 });
    fake.send({ load: 1, kind: 'ended' });
    expect(rec.of('duration')).toEqual([]);
    fake.release();
    expect(await second).toBe(true);
    fake.send({ load: 1, kind: 'paused', paused: true });
    fake.send({ load: 2, kind: 'position', position: 1, buffered: 8 });
    expect(rec.of('position')).toEqual([[5], [1]]);
    expect(rec.of('duration')).toEqual([[150]]);
    expect(rec.of('ended')).toEqual([]);
    expect(rec.of('paused')).toEqual([]);
    await engine.play();
    expect(fake.calls.at(-1)).toEqual(['play', { load: 2 }]);
  });

  it('drops the answer to a load that a newer one replaced', async () => {
    fake.hold(true);
    const first = engine.load('https://v/a.m3u8', options());
    await flush();
    fake.hold(false);
    const second = engine.load('https://v/b.m3u8', options());
    expect(await second).toBe(true);
    fake.release();
    expect(await first).toBe(false);
    await engine.play();
    expect(fake.calls.at(-1)).toEqual(['play', { load: 2 }]);
  });

  it('makes the document transparent from the first frame until the stop, and the stop reaches the host', async () => {
    const transparent = () => document.documentElement.classList.contains(NATIVE_VIDEO_CLASS);
    await engine.load('https://v/a.m3u8', options());
    expect(transparent()).toBe(false);
    fake.send({ load: 1, kind: 'playing' });
    expect(transparent()).toBe(true);
    expect(rec.of('playing')).toHaveLength(1);
    engine.stop();
    expect(transparent()).toBe(false);
    expect(fake.named('stop')).toEqual([{}]);
    expect(engine.position()).toBeUndefined();
    // Nothing of the stopped load reaches the page.
    fake.send({ load: 1, kind: 'position', position: 9, buffered: 9 });
    expect(rec.of('position')).toEqual([]);
  });

  it.each([
    ['a saved place at the end starts over, loaded afresh from 0', 58, 60, [58, 0]],
    ['a saved place well before the end stays', 30, 60, [30]],
  ])('%s', async (_name, start, duration, starts) => {
    await engine.load('https://v/a.m3u8', options({ start }));
    expect(engine.pendingStart()).toBe(start);
    fake.send({ load: 1, kind: 'duration', duration });
    await flush();
    expect(fake.named('load').map((a) => (a as { start: number }).start)).toEqual(starts);
    const current = starts.length;
    fake.send({ load: current, kind: 'playing' });
    expect(engine.pendingStart()).toBeUndefined();
    // The first load's late words are not the page's any more.
    if (current > 1) {
      fake.send({ load: 1, kind: 'duration', duration: 999 });
      expect(rec.of('duration').at(-1)).toEqual([duration]);
    }
  });

  it('says the network failed, waits, and loads again from where it was, with waits that grow', async () => {
    vi.useFakeTimers();
    vi.spyOn(console, 'error').mockImplementation(() => {});
    vi.spyOn(Math, 'random').mockReturnValue(0.5);
    await engine.load('https://v/a.m3u8', options());
    fake.send({ load: 1, kind: 'position', position: 42.5, buffered: 50 });
    fake.send({ load: 1, kind: 'error', error: 'network', text: 'could not read' });
    expect(rec.of('message')).toEqual([[MESSAGES.network]]);
    expect(rec.of('waiting')).toEqual([[true]]);
    await vi.advanceTimersByTimeAsync(999);
    expect(fake.named('load')).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(fake.named('load').at(-1)).toMatchObject({ url: 'https://v/a.m3u8', start: 42.5 });
    // Still down: the next try waits 2 s.
    fake.send({ load: 2, kind: 'error', error: 'network', text: 'could not read' });
    await vi.advanceTimersByTimeAsync(1999);
    expect(fake.named('load')).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(1);
    expect(fake.named('load')).toHaveLength(3);
    // Back: the picture moves, and the next outage starts from 1 s again.
    fake.send({ load: 3, kind: 'playing' });
    fake.send({ load: 3, kind: 'error', error: 'network', text: 'could not read' });
    await vi.advanceTimersByTimeAsync(1000);
    expect(fake.named('load')).toHaveLength(4);
  });

  it.each([
    ['well before the length: a stream cut off, loaded again from there', 40, [], 2],
    ['at the length', 148, [[]], 1],
  ])('an end %s', async (_name, at, ends, loads) => {
    vi.useFakeTimers();
    vi.spyOn(console, 'error').mockImplementation(() => {});
    await engine.load('https://v/a.m3u8', options());
    fake.send({ load: 1, kind: 'duration', duration: 150 });
    fake.send({ load: 1, kind: 'position', position: at, buffered: at });
    fake.send({ load: 1, kind: 'ended' });
    await vi.advanceTimersByTimeAsync(1500);
    expect(rec.of('ended')).toEqual(ends);
    expect(fake.named('load')).toHaveLength(loads);
    if (loads > 1) expect(fake.named('load').at(-1)).toMatchObject({ start: at });
  });

  it('shows that it waits when the picture stands still, loads again from there when it stays so, and not while paused', async () => {
    vi.useFakeTimers();
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    vi.spyOn(Math, 'random').mockReturnValue(0.5);
    await engine.load('https://v/a.m3u8', options());
    fake.send({ load: 1, kind: 'playing' });
    fake.send({ load: 1, kind: 'position', position: 10, buffered: 12 });
    // Paused, a still picture is no stall.
    fake.send({ load: 1, kind: 'paused', paused: true });
    await vi.advanceTimersByTimeAsync(20_000);
    expect(rec.of('waiting')).toEqual([]);
    fake.send({ load: 1, kind: 'paused', paused: false });
    await vi.advanceTimersByTimeAsync(2_000);
    fake.send({ load: 1, kind: 'position', position: 12, buffered: 12 });
    await vi.advanceTimersByTimeAsync(2_000);
    expect(rec.of('waiting')).toEqual([]);
    await vi.advanceTimersByTimeAsync(1_000);
    expect(rec.of('waiting')).toEqual([[true]]);
    expect(engine.state().buffering).toBe(true);
    await vi.advanceTimersByTimeAsync(5_000);
    expect(fake.named('load')).toHaveLength(1);
    // 8 s still, then the first try's wait.
    await vi.advanceTimersByTimeAsync(1_000);
    expect(fake.named('load')).toHaveLength(2);
    expect(fake.named('load').at(-1)).toMatchObject({ start: 12 });
    fake.send({ load: 2, kind: 'playing' });
    fake.send({ load: 2, kind: 'position', position: 12.25, buffered: 20 });
    expect(engine.state().buffering).toBe(false);
  });

  it('a stop cancels a try that waits', async () => {
    vi.useFakeTimers();
    vi.spyOn(console, 'error').mockImplementation(() => {});
    await engine.load('https://v/a.m3u8', options());
    fake.send({ load: 1, kind: 'error', error: 'network', text: 'x' });
    engine.stop();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(fake.named('load')).toHaveLength(1);
  });

  it.each([
    ['the player process died', async () => fake.send({ load: 1, kind: 'error', error: 'crashed', text: 'SIGSEGV' }), 'the native player stopped: SIGSEGV'],
    ['the player could not start', async () => fake.send({ load: 1, kind: 'error', error: 'internal', text: 'libmpv could not start' }), 'the native player could not start: libmpv could not start'],
    ['the host refused the load', async () => {
      fake.refuse('libmpv could not start');
      await engine.load('https://v/a.m3u8', options({ start: 12 }));
    }, 'the native player could not load: libmpv could not start'],
  ])('gives up when %s: the page goes on from the position', async (_name, fault, reason) => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    await engine.load('https://v/a.m3u8', options({ start: 12 }));
    fake.send({ load: 1, kind: 'playing' });
    fake.send({ load: 1, kind: 'position', position: 12, buffered: 30 });
    await fault();
    expect(rec.of('failed')).toEqual([[reason, 12, true]]);
    expect(document.documentElement.classList.contains(NATIVE_VIDEO_CLASS)).toBe(false);
  });

  it.each([
    ['media', MESSAGES.media],
    ['refused', MESSAGES.media],
  ] as const)('an error of kind %s shows its message and loads nothing again', async (kind, message) => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    await engine.load('https://v/a.m3u8', options());
    fake.send({ load: 1, kind: 'error', error: kind, text: 'x' });
    expect(rec.of('message')).toEqual([[message]]);
    expect(rec.of('failed')).toEqual([]);
  });

  it('reports its state for the media panel and calls its listeners on changes, not on positions', async () => {
    const changed = vi.fn();
    engine.onChange(changed);
    await engine.load('https://v/a.m3u8', options({ volume: 0.4, speed: 1.5 }));
    changed.mockClear();
    fake.send({ load: 1, kind: 'position', position: 3, buffered: 10 });
    expect(changed).not.toHaveBeenCalled();
    fake.send({ load: 1, kind: 'duration', duration: 150 });
    fake.send({ load: 1, kind: 'paused', paused: false });
    fake.send({ load: 1, kind: 'waiting', waiting: true });
    expect(changed).toHaveBeenCalledTimes(3);
    expect(engine.state()).toEqual({ hasMedia: true, paused: false, buffering: true, time: 3, duration: 150, rate: 1.5, volume: 0.4 });
  });

  it('passes the small window\'s state on, whichever load it came with', async () => {
    fake.send({ load: 0, kind: 'picture-in-picture', enabled: true });
    engine.setPictureInPicture(false);
    expect(rec.of('pictureInPicture')).toEqual([[true]]);
    expect(fake.named('set_picture_in_picture')).toEqual([{ enabled: false }]);
  });
});

describe('events from the host', () => {
  it.each<[string, unknown, boolean]>([
    ['a position', { load: 1, kind: 'position', position: 1, buffered: 2 }, true],
    ['a position without its buffer', { load: 1, kind: 'position', position: 1 }, false],
    ['a duration that is not a number', { load: 1, kind: 'duration', duration: '60' }, false],
    ['an infinite duration', { load: 1, kind: 'duration', duration: Infinity }, false],
    ['an error of a kind not agreed', { load: 1, kind: 'error', error: 'disk', text: '' }, false],
    ['an error', { load: 1, kind: 'error', error: 'refused', text: 'file: in a playlist' }, true],
    ['no load number', { kind: 'ended' }, false],
    ['a fractional load number', { load: 1.5, kind: 'ended' }, false],
    ['an unknown kind', { load: 1, kind: 'subtitle' }, false],
    ['variants', { load: 1, kind: 'variants', variants: [{ id: 0, height: 720, bitrate: 1, name: '' }], current: null }, true],
    ['a text', 'ended', false],
    ['null', null, false],
  ])('%s: taken %s', (_name, payload, taken) => {
    expect(parsePlayerEvent(payload) !== undefined).toBe(taken);
  });
});

describe("a title's page warming the player", () => {
  afterEach(() => localStorage.removeItem('player_engine'));
  it.each([
    ['no choice made', null, [['available', {}]]],
    ['the native engine chosen', 'auto', [['available', {}]]],
    ['the web engine chosen', 'web', []],
  ])('%s: asks the host %j', (_name, stored, calls) => {
    if (stored !== null) localStorage.setItem('player_engine', stored);
    warmPlayer(fake.player);
    expect(fake.calls).toEqual(calls);
  });
});
