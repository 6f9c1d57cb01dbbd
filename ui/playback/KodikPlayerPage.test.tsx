import { act, fireEvent, screen } from '@testing-library/react';
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { setCurrentAnime, setFullscreen, type AppStore } from '../core/store';
import { installBridge } from '../test/bridge';
import { startServer, type Answer, type TestServer } from '../test/httpServer';
import { renderWithProviders, stateWith } from '../test/render';
import { KodikPlayerPage, kodikDeps, type KodikDeps } from './KodikPlayerPage';
import { PROGRESS_INTERVAL_MS } from './playerLogic';

// Nothing listens there: the frame's own load fails at once and stays out of the tests.
const ORIGIN = 'http://127.0.0.1:9';
const linkOf = (animeId: number) => `${ORIGIN}/serial/${animeId}/720p`;

function deferred<T>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((ok) => (resolve = ok));
  return { promise, resolve };
}

function makeDeps(loadLink: KodikDeps['loadLink'] = async (id) => linkOf(id)) {
  const post = vi.fn(async (_path: string, _body: unknown) => ({}));
  return { loadLink: vi.fn(loadLink), post } satisfies KodikDeps;
}

function open(deps: KodikDeps, animeId = 14) {
  return renderWithProviders(<KodikPlayerPage deps={deps} />, {
    preloadedState: stateWith({ userInfo: { id: 'u1', username: 'demo' }, currentAnime: { id: animeId } }),
  });
}

const flush = () => act(async () => {});
const frameOf = (container: HTMLElement) => container.querySelector<HTMLIFrameElement>('iframe.iframe_player');
const common = (store: AppStore) => store.getState().common.common;

// A window message as the page's window receives it.
function post(data: unknown, source: MessageEventSource | null, origin = ORIGIN) {
  act(() => void window.dispatchEvent(new MessageEvent('message', { data, source, origin })));
}
// The DOM here loads no frame pages, so a frame has no window of its own:
// each gets a stand-in, one per frame element, as a browser gives.
const windows = new WeakMap<HTMLIFrameElement, MessageEventSource>();
function windowOf(frame: HTMLIFrameElement): MessageEventSource {
  let own = windows.get(frame);
  if (!own) {
    own = { frame: frame.src } as unknown as MessageEventSource;
    windows.set(frame, own);
    Object.defineProperty(frame, 'contentWindow', { configurable: true, get: () => (frame.isConnected ? own : null) });
  }
  return own;
}
const playerWindow = (container: HTMLElement) => windowOf(frameOf(container)!);
const fromPlayer = (container: HTMLElement, data: unknown) => post(data, playerWindow(container));
const tick = () => act(async () => void vi.advanceTimersByTime(PROGRESS_INTERVAL_MS));
const saves = (deps: ReturnType<typeof makeDeps>) => deps.post.mock.calls.map(([path, body]) => ({ path, body }));

let bridge: ReturnType<typeof installBridge>;
beforeEach(() => {
  bridge = installBridge();
  vi.useFakeTimers();
});

describe('the frame', () => {
  it('shows the service\'s address below the title bar, for the current title', async () => {
    const deps = makeDeps();
    const { container } = open(deps);
    await flush();
    expect(deps.loadLink).toHaveBeenCalledWith(14, expect.any(AbortSignal));
    const frame = frameOf(container)!;
    expect(frame.getAttribute('src')).toBe(linkOf(14));
    expect(frame.className).toBe('iframe_player');
    expect(frame.hasAttribute('allowfullscreen')).toBe(true);
    expect(container.querySelector('.iframe_player_overlay .iframe_player_overlay_fullscreen')).not.toBeNull();
  });

  it('is sandboxed: scripts, its own origin and presentation, but no navigation of the window', async () => {
    const { container } = open(makeDeps());
    await flush();
    const tokens = frameOf(container)!.getAttribute('sandbox')!.split(' ').sort();
    expect(tokens).toEqual(['allow-presentation', 'allow-same-origin', 'allow-scripts']);
    expect(frameOf(container)!.getAttribute('allow')).toBe('autoplay; fullscreen');
  });

  it.each([
    ['a failed request', async () => Promise.reject(new Error('502'))],
    ['a script address', async () => 'javascript:parent.__VELMORA__.invoke("read_json")'],
    ['an answer that is no text', async () => ({ link: linkOf(14) })],
  ])('shows nothing after %s', async (_name, loadLink) => {
    const { container } = open(makeDeps(loadLink));
    await flush();
    expect(container.querySelector('iframe')).toBeNull();
    expect(container.querySelector('.iframe_player_overlay')).toBeNull();
  });

  it('drops an answer for a title left meanwhile, and the frame of the title before', async () => {
    const first = deferred<unknown>();
    const deps = makeDeps((id) => (id === 14 ? first.promise : Promise.resolve(linkOf(id))));
    const { container, store } = open(deps);
    await flush();
    act(() => void store.dispatch(setCurrentAnime({ id: 15 })));
    await flush();
    await act(async () => first.resolve(linkOf(14)));
    expect(frameOf(container)?.getAttribute('src')).toBe(linkOf(15));
    expect(deps.loadLink.mock.calls[0][1].aborted).toBe(true);
  });

  it('moves to the top and the whole height in fullscreen, and the square switches it both ways', async () => {
    const { container, store } = open(makeDeps());
    await flush();
    fireEvent.click(container.querySelector('.iframe_player_overlay_fullscreen')!);
    await flush();
    expect(bridge.invoke.mock.calls.map(([name, args]) => [name, args])).toEqual([
      ['plugin:window|unmaximize', { label: 'main' }],
      ['plugin:window|set_fullscreen', { label: 'main', value: true }],
    ]);
    expect(common(store).fullscreen).toBe(true);
    expect(frameOf(container)!.className).toBe('iframe_player fullscreen');
    expect(container.querySelector('.iframe_player_overlay')!.className).toBe('iframe_player_overlay fullscreen');
    // One name; the pressed state says fullscreen.
    const square = screen.getByRole('button', { name: 'Во весь экран' });
    expect(square.getAttribute('aria-pressed')).toBe('true');

    bridge.invoke.mockClear();
    fireEvent.click(container.querySelector('.iframe_player_overlay_fullscreen')!);
    await flush();
    expect(bridge.invoke.mock.calls.map(([name, args]) => [name, args])).toEqual([['plugin:window|set_fullscreen', { label: 'main', value: false }]]);
    expect(common(store).fullscreen).toBe(false);
    expect(frameOf(container)!.className).toBe('iframe_player');
    expect(screen.getByRole('button', { name: 'Во весь экран' })).toBe(square);
    expect(square.getAttribute('aria-pressed')).toBe('false');
  });

  it('keeps the title bar\'s place when the window refuses fullscreen', async () => {
    const { container, store } = open(makeDeps());
    await flush();
    bridge.invoke.mockImplementation(async (name: string) => {
      if (name === 'plugin:window|set_fullscreen') throw 'plugin:window|set_fullscreen not allowed';
      return null;
    });
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
    fireEvent.click(container.querySelector('.iframe_player_overlay_fullscreen')!);
    await flush();
    expect(common(store).fullscreen).toBe(false);
    expect(frameOf(container)!.className).toBe('iframe_player');
    expect(logged).toHaveBeenCalledWith('plugin:window|set_fullscreen not allowed');
  });

  it('follows a fullscreen that someone else switched', async () => {
    const { container, store } = open(makeDeps());
    await flush();
    act(() => void store.dispatch(setFullscreen(true)));
    expect(frameOf(container)!.className).toBe('iframe_player fullscreen');
  });
});

describe('the progress timer', () => {
  it('saves every 14.1 s, with episode 1 and "Русский" until the player names its episode', async () => {
    const deps = makeDeps();
    const { container } = open(deps);
    await flush();
    fromPlayer(container, { key: 'kodik_player_duration_update', value: 1419.6 });
    fromPlayer(container, { key: 'kodik_player_time_update', value: 30.4 });
    await act(async () => void vi.advanceTimersByTime(PROGRESS_INTERVAL_MS - 1));
    expect(deps.post).not.toHaveBeenCalled();
    await act(async () => void vi.advanceTimersByTime(1));
    expect(saves(deps)).toEqual([{ path: 'episodes/saves/save', body: { anime_id: 14, number: 1, translation: 'Русский', time: 30, duration: 1420 } }]);

    fromPlayer(container, { key: 'kodik_player_current_episode', value: { episode: 4, translation: { id: 609, title: 'AniDUB' } } });
    fromPlayer(container, { key: 'kodik_player_time_update', value: 61.5 });
    await tick();
    expect(saves(deps)[1].body).toEqual({ anime_id: 14, number: 4, translation: 'AniDUB', time: 62, duration: 1420 });
  });

  it('saves nothing while the position is 0', async () => {
    const deps = makeDeps();
    const { container } = open(deps);
    await flush();
    fromPlayer(container, { key: 'kodik_player_duration_update', value: 1420 });
    fromPlayer(container, { key: 'kodik_player_time_update', value: 0 });
    await tick();
    await tick();
    expect(deps.post).not.toHaveBeenCalled();
  });

  it.each([
    ['the page itself', () => window as MessageEventSource, ORIGIN],
    ['another frame at the player\'s origin', () => windowOf(document.body.appendChild(document.createElement('iframe'))), ORIGIN],
    ['the player\'s window after it went to another origin', (c: HTMLElement) => playerWindow(c), 'http://127.0.0.1:10'],
  ])('takes nothing from %s', async (_name, sourceOf, origin) => {
    const deps = makeDeps();
    const { container } = open(deps);
    await flush();
    fromPlayer(container, { key: 'kodik_player_time_update', value: 12 });
    const source = sourceOf(container);
    post({ key: 'kodik_player_time_update', value: 5000 }, source, origin);
    post({ key: 'kodik_player_duration_update', value: 7 }, source, origin);
    post({ key: 'kodik_player_current_episode', value: { episode: 9, translation: { title: 'Чужой' } } }, source, origin);
    await tick();
    expect(saves(deps).map((s) => s.body)).toEqual([{ anime_id: 14, number: 1, translation: 'Русский', time: 12, duration: 0 }]);
  });

  it('saves the former title once under its own id as a new title comes, then starts afresh, and saves nothing the former title\'s player reported under the new', async () => {
    const deps = makeDeps();
    const { container, store } = open(deps);
    await flush();
    fromPlayer(container, { key: 'kodik_player_current_episode', value: { episode: 6, translation: { title: 'AniDUB' } } });
    fromPlayer(container, { key: 'kodik_player_duration_update', value: 1420 });
    fromPlayer(container, { key: 'kodik_player_time_update', value: 20 });
    await act(async () => void vi.advanceTimersByTime(PROGRESS_INTERVAL_MS / 2));
    act(() => void store.dispatch(setCurrentAnime({ id: 15 })));
    await flush();
    const lastOfFormer = { anime_id: 14, number: 6, translation: 'AniDUB', time: 20, duration: 1420 };
    expect(saves(deps).map((s) => s.body)).toEqual([lastOfFormer]);
    await act(async () => void vi.advanceTimersByTime(PROGRESS_INTERVAL_MS / 2 + 1));
    await act(async () => void vi.advanceTimersByTime(PROGRESS_INTERVAL_MS / 2));
    expect(saves(deps).map((s) => s.body)).toEqual([lastOfFormer]);

    // The new title's player: only what it reports is saved.
    expect(frameOf(container)?.getAttribute('src')).toBe(linkOf(15));
    fromPlayer(container, { key: 'kodik_player_time_update', value: 7 });
    await tick();
    expect(saves(deps).map((s) => s.body)).toEqual([lastOfFormer, { anime_id: 15, number: 1, translation: 'Русский', time: 7, duration: 0 }]);
  });

  it('saves once more, then stops, and stops listening, when the page goes', async () => {
    const deps = makeDeps();
    const { container, unmount } = open(deps);
    await flush();
    const player = playerWindow(container);
    fromPlayer(container, { key: 'kodik_player_time_update', value: 20 });
    const removed = vi.spyOn(window, 'removeEventListener');
    unmount();
    expect(removed).toHaveBeenCalledWith('message', expect.any(Function));
    const last = { anime_id: 14, number: 1, translation: 'Русский', time: 20, duration: 0 };
    expect(saves(deps).map((s) => s.body)).toEqual([last]);
    post({ key: 'kodik_player_time_update', value: 30 }, player);
    await tick();
    await tick();
    expect(saves(deps).map((s) => s.body)).toEqual([last]);
  });

  it('ignores a failed save and tries again at the next period', async () => {
    const deps = makeDeps();
    deps.post.mockRejectedValueOnce(new Error('503'));
    const { container } = open(deps);
    await flush();
    fromPlayer(container, { key: 'kodik_player_time_update', value: 20 });
    await tick();
    await tick();
    expect(deps.post).toHaveBeenCalledTimes(2);
  });
});

describe('the address request', () => {
  let server: TestServer;
  const held: Array<() => void> = [];
  const asked = (path: string) => server.requests.filter((r) => r.path === path).length;
  beforeAll(async () => {
    server = await startServer({
      'videos/kodiklink/9': () => ({ body: 'http://127.0.0.1:9/serial/9/720p' }),
      'videos/kodiklink/10': () => ({ body: '"http://127.0.0.1:9/serial/10/720p"' }),
      'videos/kodiklink/11': () => new Promise<Answer>((ok) => void held.push(() => ok({ body: 'late' }))),
    });
  });
  afterAll(async () => {
    held.forEach((release) => release());
    await server.close();
  });
  beforeEach(() => {
    vi.useRealTimers();
    installBridge({ apiUrl: server.url });
  });

  it.each([
    ['a plain address', 9, 'http://127.0.0.1:9/serial/9/720p'],
    ['a body that reads as JSON, kept as it came', 10, '"http://127.0.0.1:9/serial/10/720p"'],
  ])('hands over %s as the text received', async (_name, animeId, text) => {
    expect(await kodikDeps().loadLink(animeId, new AbortController().signal)).toBe(text);
    expect(server.requests.at(-1)).toMatchObject({ method: 'GET', path: `videos/kodiklink/${animeId}` });
  });

  it('gives up on a service that holds the answer past the bound', async () => {
    const before = asked('videos/kodiklink/11');
    const started = Date.now();
    await expect(kodikDeps(300).loadLink(11, new AbortController().signal)).rejects.toMatchObject({ code: 'ERR_CANCELED' });
    expect(Date.now() - started).toBeGreaterThanOrEqual(290);
    expect(asked('videos/kodiklink/11')).toBe(before + 1);
  });

  it('lets go of the request when the page aborts it, long before the bound', async () => {
    const request = new AbortController();
    const before = asked('videos/kodiklink/11');
    const pending = kodikDeps(60_000).loadLink(11, request.signal);
    await vi.waitFor(() => expect(asked('videos/kodiklink/11')).toBe(before + 1));
    request.abort();
    await expect(pending).rejects.toMatchObject({ code: 'ERR_CANCELED' });
  });
});
