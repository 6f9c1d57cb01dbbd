import { act, fireEvent, screen } from '@testing-library/react';
import { AxiosError } from 'axios';
import Hls from 'hls.js';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setCurrentEpisode, setCurrentQuality, setCurrentTranslation, setPlayerMessage, setSkips, type AppStore } from '../core/store';
import type { Anime, Episode, Skip, VideoSource } from '../core/types';
import { installBridge } from '../test/bridge';
import { renderWithProviders, stateWith } from '../test/render';
import { fakePlayer } from '../test/player';
import { ENGINE_SETTING_KEY } from './playbackEngine';
import { PlayerAlert, PREMIUM_TEXT } from './PlayerMessages';
import { PICTURE_ELSEWHERE, PLAYER_STOPPED, PlayerPage, defaultPlayerDeps, type PlayerDeps } from './PlayerPage';
import { FADE_TICK_MS, MESSAGES } from './playerLogic';
import { ServiceUnreachable } from '../core/api';
import { runCloseTasks } from '../core/closing';

const anime: Anime = { id: 5, titles: { russian: 'Академия звёздных магов' }, uhd: false };
const episode = (number: number): Episode => ({
  ID: 5000 + number,
  number,
  anime_id: 5,
  translations: [{ translation: { title: 'X' } }, { translation: { title: 'AniDUB' } }],
});
const episodes = [episode(1), episode(2)];

function deferred<T>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((ok) => (resolve = ok));
  return { promise, resolve };
}

function makeDeps(sources: (title: string) => Promise<VideoSource[]> = async () => [{ quality: 720, src: 'https://v/a.m3u8' }]) {
  const send = vi.fn(async (_message: unknown) => {});
  const deps: PlayerDeps = {
    ...defaultPlayerDeps,
    loadVideoSources: vi.fn((_a: number, _e: number, title: string) => sources(title)),
    loadEpisodes: vi.fn(async () => episodes),
    post: vi.fn(async () => ({})),
    holder: { current: { send, addListener: vi.fn(), disconnect: vi.fn() } as never },
    loadEngine: async () => Hls,
    engineSupported: () => false,
    findSkips: vi.fn(async () => []),
  };
  return { deps, send };
}

function open(deps: PlayerDeps, fields: Parameters<typeof stateWith>[0] = {}) {
  return renderWithProviders(<PlayerPage deps={deps} />, {
    preloadedState: stateWith({
      userInfo: { id: 'u1', username: 'demo', sub: true },
      currentAnime: anime,
      currentEpisodes: episodes,
      currentEpisode: episodes[0],
      currentTranslation: { title: 'AniDUB' },
      pageProps: { id: 5, watch_save: { animeId: 5, episode: 1, time: 42 } },
      ...fields,
    }),
  });
}

const common = (store: AppStore) => store.getState().common.common;
const flush = () => act(async () => {});
const video = (container: HTMLElement) => container.querySelector('video') as HTMLVideoElement;

let bridge: ReturnType<typeof installBridge>;
beforeEach(() => {
  bridge = installBridge();
  localStorage.clear();
});
afterEach(() => localStorage.clear());

describe('the source rule', () => {
  it('only the latest load counts: a slower earlier answer is dropped, with its presence', async () => {
    const first = deferred<VideoSource[]>();
    const second = deferred<VideoSource[]>();
    const { deps } = makeDeps((title) => (title === 'AniDUB' ? first.promise : second.promise));
    const { store } = open(deps);
    await flush();
    act(() => void store.dispatch(setCurrentTranslation({ title: 'X' })));
    await flush();
    expect(deps.loadVideoSources).toHaveBeenCalledTimes(2);

    await act(async () => second.resolve([{ quality: 480, src: 'https://v/x480.m3u8' }, { quality: 720, src: 'https://v/x720.m3u8' }]));
    await act(async () => first.resolve([{ quality: 1080, src: 'https://v/anidub.m3u8' }]));

    expect(common(store).currentQualities?.map((q) => q.src)).toEqual(['https://v/x720.m3u8', 'https://v/x480.m3u8']);
    expect(common(store).currentQuality?.src).toBe('https://v/x720.m3u8');
    const presence = bridge.invoke.mock.calls.filter(([name]) => name === 'update_rich_presence');
    expect(presence).toEqual([['update_rich_presence', { details: 'Смотрит Академия звёздных магов', stateText: '1 серия (X)', largeImage: 'eeiw_dgmjo_lvw' }]]);
  });

  it.each<[string, VideoSource[], string]>([
    ['nothing found', [], MESSAGES.notFound],
    ['a first source without an address', [{ quality: 1080, src: '' }], MESSAGES.notFound],
    ['a first source for subscribers', [{ quality: 1080, src: 'only_sub' }, { quality: 480, src: 'https://v/a' }], MESSAGES.onlySub],
    ['a first source for signed-in users', [{ quality: 720, src: 'only_auth' }], MESSAGES.onlyAuth],
  ])('%s shows its message, and nothing is resumed or reported for it', async (_name, answer, message) => {
    vi.useFakeTimers();
    const { deps, send } = makeDeps(async () => answer);
    const { store, container } = open(deps);
    expect(common(store).playerMessage).toBe(MESSAGES.loading);
    await flush();
    expect(common(store).playerMessage).toBe(message);
    expect(container.querySelector('.time_time')?.textContent).toBe('загрузка...');
    await act(() => vi.advanceTimersByTimeAsync(14100));
    expect(deps.post).not.toHaveBeenCalled();
    expect(send).not.toHaveBeenCalled();
  });

  it('resumes a playable source at the saved time, rounded', async () => {
    const { deps } = makeDeps();
    const { container } = open(deps, { pageProps: { id: 5, watch_save: { animeId: 5, episode: 1, time: 95.6 } } });
    await flush();
    expect(video(container).currentTime).toBe(96);
    expect(container.querySelector('.time_time')?.textContent).toBe('01:36/59:59');
  });

  it('asks for the episode list when the store holds another anime\'s, and picks the saved episode', async () => {
    const { deps } = makeDeps();
    const other = { ...episode(1), anime_id: 9, ID: 9001 };
    const { store } = open(deps, { currentEpisodes: [other], currentEpisode: other, pageProps: { id: 5, watch_save: { animeId: 5, episode: 2, time: 0 } } });
    await flush();
    expect(deps.loadEpisodes).toHaveBeenCalledWith(5);
    expect(common(store).currentEpisode?.number).toBe(2);
    expect(common(store).currentTranslation?.title).toBe('AniDUB');
    // The episode of the other anime never reached the source providers.
    expect(vi.mocked(deps.loadVideoSources).mock.calls).toEqual([[5, 2, 'AniDUB', '']]);
  });
});

// What the element reports while it plays: its position and its duration.
function playsAt(v: HTMLVideoElement, time: number, duration: number) {
  Object.defineProperty(v, 'currentTime', { configurable: true, get: () => time, set: () => {} });
  Object.defineProperty(v, 'duration', { configurable: true, get: () => duration });
  fireEvent.timeUpdate(v);
}

describe('a new choice while one plays', () => {
  afterEach(() => vi.useRealTimers());

  it('shows the start\'s spinner at once, without the former episode\'s skip offer and timeline, until the new one plays', async () => {
    vi.spyOn(HTMLMediaElement.prototype, 'pause').mockImplementation(() => {});
    const next = deferred<VideoSource[]>();
    const { deps } = makeDeps();
    const skips: Skip[] = [{ id: 1, from: 30, to: 60, momentType: 'Опенинг' }];
    const { container, store } = open(deps, { pageProps: {} });
    await flush();
    act(() => void store.dispatch(setSkips(skips)));
    const v = video(container);
    playsAt(v, 31, 150);
    fireEvent.playing(v);
    expect(container.querySelector('.video_container_spinner')).toBeNull();
    expect(container.querySelector('.skips_module_button')).not.toBeNull();
    vi.mocked(deps.loadVideoSources).mockImplementationOnce(() => next.promise);
    act(() => void store.dispatch(setCurrentEpisode(episodes[1])));
    expect(container.querySelector('.video_container_spinner')).not.toBeNull();
    expect(container.querySelector('.skips_module_button')).toBeNull();
    expect((container.querySelector('.ui_timeline_current') as HTMLElement).style.width).toBe('0%');
    await act(async () => next.resolve([{ quality: 720, src: 'https://v/ep2.m3u8' }]));
    expect(container.querySelector('.video_container_spinner')).not.toBeNull();
    playsAt(v, 0.5, 160);
    fireEvent.playing(v);
    expect(container.querySelector('.video_container_spinner')).toBeNull();
  });

  it('says the network failed when no provider answered at all', async () => {
    const { deps } = makeDeps(async () => Promise.reject(new ServiceUnreachable()));
    const { store, container } = open(deps);
    await flush();
    expect(common(store).playerMessage).toBe(MESSAGES.network);
    expect(container.querySelector('.video_container_spinner')).toBeNull();
  });

  it('saves what plays once more when the window closes', async () => {
    const { deps } = makeDeps();
    const { container } = open(deps, { pageProps: {} });
    await flush();
    playsAt(video(container), 37.6, 150.2);
    await runCloseTasks();
    expect(vi.mocked(deps.post).mock.calls).toEqual([['episodes/saves/save', { anime_id: 5, number: 1, translation: 'AniDUB', time: 38, duration: 150 }]]);
  });
});

describe('a player opened while the service does not answer', () => {
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
  });
  const refused = () => new AxiosError('connect ECONNREFUSED', 'ECONNREFUSED');
  // Files go to the element itself; the engine only steps aside.
  const withEngine = (deps: PlayerDeps) => {
    deps.engineSupported = () => true;
    deps.createEngine = () => ({ on: vi.fn(), detachMedia: vi.fn(), destroy: vi.fn() }) as never;
    return deps;
  };

  it('says so at once and, with nothing clicked, gets the episode list, the sources, then plays once the service answers', async () => {
    vi.useFakeTimers();
    vi.spyOn(Math, 'random').mockReturnValue(0.5);
    const { deps } = makeDeps();
    let away = true;
    deps.loadEpisodes = vi.fn(async () => {
      if (away) throw refused();
      return episodes;
    });
    deps.loadVideoSources = vi.fn(async () => {
      if (away) throw new ServiceUnreachable();
      return [{ quality: 720, src: 'https://v/ep1/720.mp4' }];
    });
    const { store, container } = open(withEngine(deps), { currentEpisodes: undefined, currentEpisode: undefined, currentTranslation: undefined, pageProps: { id: 5 } });
    await flush();
    expect(common(store).playerMessage).toBe(MESSAGES.network);
    // The alert's timer takes the message away; the next failed try puts it back.
    await act(() => vi.advanceTimersByTimeAsync(10_500));
    expect(common(store).playerMessage).toBe('');
    await act(() => vi.advanceTimersByTimeAsync(500));
    // Tries at 0, 1, 3, 7 and 11 s.
    expect(deps.loadEpisodes).toHaveBeenCalledTimes(5);
    expect(common(store).playerMessage).toBe(MESSAGES.network);
    away = false;
    await act(() => vi.advanceTimersByTimeAsync(4000));
    expect(deps.loadEpisodes).toHaveBeenCalledTimes(6);
    expect(common(store).currentEpisode?.number).toBe(1);
    expect(vi.mocked(deps.loadVideoSources).mock.calls).toEqual([[5, 1, 'AniDUB', '']]);
    expect(video(container).getAttribute('src')).toBe('https://v/ep1/720.mp4');
  });

  it('asks for the sources again while they get no answer, without the spinner, and stops when another episode is picked', async () => {
    vi.useFakeTimers();
    vi.spyOn(Math, 'random').mockReturnValue(0.5);
    let away = true;
    const { deps } = makeDeps(async () => {
      if (away) throw new ServiceUnreachable();
      return [{ quality: 720, src: 'https://v/720.mp4' }];
    });
    const { store, container } = open(withEngine(deps), { pageProps: {} });
    await flush();
    expect(common(store).playerMessage).toBe(MESSAGES.network);
    expect(container.querySelector('.video_container_spinner')).toBeNull();
    await act(() => vi.advanceTimersByTimeAsync(3000));
    expect(vi.mocked(deps.loadVideoSources).mock.calls).toEqual([[5, 1, 'AniDUB', ''], [5, 1, 'AniDUB', ''], [5, 1, 'AniDUB', '']]);
    away = false;
    act(() => void store.dispatch(setCurrentEpisode(episodes[1])));
    await act(() => vi.advanceTimersByTimeAsync(10_000));
    // Episode 1 was dropped at its next try: only episode 2 was asked for after.
    expect(vi.mocked(deps.loadVideoSources).mock.calls.slice(3)).toEqual([[5, 2, 'AniDUB', '']]);
    expect(video(container).getAttribute('src')).toBe('https://v/720.mp4');
  });

  it.each([
    ['the sources are', 'loadVideoSources'],
    ['the episode list is', 'loadEpisodes'],
  ] as const)('says the service is not answering after 4 s while %s still asked for, and takes it back when the answer comes', async (_name, which) => {
    vi.useFakeTimers();
    const { deps } = makeDeps(async () => [{ quality: 720, src: 'https://v/720.mp4' }]);
    let answer: () => void = () => {};
    const out = deps[which] as (...args: never[]) => Promise<unknown>;
    // Taken, and answered only when the test says so.
    deps[which] = vi.fn((...args: never[]) => new Promise((resolve) => (answer = () => resolve(out(...args))))) as never;
    const { store, container } = open(withEngine(deps), which === 'loadEpisodes' ? { currentEpisodes: undefined, currentEpisode: undefined, currentTranslation: undefined, pageProps: { id: 5 } } : { pageProps: {} });
    await flush();
    await act(() => vi.advanceTimersByTimeAsync(3900));
    expect(common(store).playerMessage).not.toBe(MESSAGES.network);
    await act(() => vi.advanceTimersByTimeAsync(100));
    expect(common(store).playerMessage).toBe(MESSAGES.network);
    await act(() => vi.advanceTimersByTimeAsync(6000));
    // One request all along: the slow one is not cancelled nor asked again.
    expect(deps[which]).toHaveBeenCalledTimes(1);
    await act(async () => answer());
    await flush();
    expect(common(store).playerMessage).not.toBe(MESSAGES.network);
    expect(video(container).getAttribute('src')).toBe('https://v/720.mp4');
  });

  it('an error status is an answer: not asked again', async () => {
    vi.useFakeTimers();
    const { deps } = makeDeps();
    deps.loadEpisodes = vi.fn(async () => Promise.reject(new AxiosError('HTTP 500', 'ERR_BAD_RESPONSE', undefined, undefined, { status: 500 } as never)));
    const { store } = open(deps, { currentEpisodes: undefined, currentEpisode: undefined, currentTranslation: undefined, pageProps: { id: 5 } });
    await act(() => vi.advanceTimersByTimeAsync(10_000));
    expect(deps.loadEpisodes).toHaveBeenCalledTimes(1);
    expect(common(store).playerMessage).not.toBe(MESSAGES.network);
  });

  it('stops asking when the page goes', async () => {
    vi.useFakeTimers();
    const { deps } = makeDeps(async () => Promise.reject(new ServiceUnreachable()));
    const { unmount } = open(deps, { pageProps: {} });
    await flush();
    unmount();
    await act(() => vi.advanceTimersByTimeAsync(20_000));
    expect(deps.loadVideoSources).toHaveBeenCalledTimes(1);
  });
});

describe('the progress timer', () => {
  it('saves the former episode once as the next is picked, nothing under the next while its sources come, and the first save after names it', async () => {
    vi.useFakeTimers();
    const pause = vi.spyOn(HTMLMediaElement.prototype, 'pause').mockImplementation(() => {});
    const next = deferred<VideoSource[]>();
    const { deps, send } = makeDeps();
    const { container, store } = open(deps, { pageProps: {} });
    await flush();
    const v = video(container);
    playsAt(v, 33.4, 150.2);
    vi.mocked(deps.loadVideoSources).mockImplementationOnce(() => next.promise);
    act(() => void store.dispatch(setCurrentEpisode(episodes[1])));
    await flush();
    // The former episode stops; were it still going, its position would not count either.
    expect(pause).toHaveBeenCalled();
    const lastOfFirst = ['episodes/saves/save', { anime_id: 5, number: 1, translation: 'AniDUB', time: 33, duration: 150 }];
    expect(vi.mocked(deps.post).mock.calls).toEqual([lastOfFirst]);
    playsAt(v, 47, 150.2);
    await act(() => vi.advanceTimersByTimeAsync(14100 * 3));
    expect(vi.mocked(deps.post).mock.calls).toEqual([lastOfFirst]);
    expect(send).not.toHaveBeenCalled();

    await act(async () => next.resolve([{ quality: 720, src: 'https://v/ep2.m3u8' }]));
    playsAt(v, 5.2, 160);
    await act(() => vi.advanceTimersByTimeAsync(14100));
    expect(vi.mocked(deps.post).mock.calls).toEqual([lastOfFirst, ['episodes/saves/save', { anime_id: 5, number: 2, translation: 'AniDUB', time: 5, duration: 160 }]]);
    expect(JSON.parse(send.mock.calls[0][0] as string).value).toMatchObject({ episode: 2, time: 5 });
  });

  it('saves nothing until the element knows its duration: no placeholder, no position clamped to it', async () => {
    vi.useFakeTimers();
    const { deps, send } = makeDeps();
    const { container } = open(deps, { pageProps: { id: 5, watch_save: { animeId: 5, episode: 1, time: 5000 } } });
    await flush();
    const v = video(container);
    // The resume, bounded by the 3599 s placeholder until the element knows better.
    expect(v.currentTime).toBe(3599);
    await act(() => vi.advanceTimersByTimeAsync(14100 * 2));
    expect(deps.post).not.toHaveBeenCalled();
    expect(send).not.toHaveBeenCalled();

    Object.defineProperty(v, 'duration', { configurable: true, get: () => 6000.4 });
    fireEvent.loadedMetadata(v);
    expect(v.currentTime).toBe(5000);
    await act(() => vi.advanceTimersByTimeAsync(14100));
    expect(vi.mocked(deps.post).mock.calls).toEqual([['episodes/saves/save', { anime_id: 5, number: 1, translation: 'AniDUB', time: 5000, duration: 6000 }]]);
  });

  it('sends nothing at position 0, then the save body and the events frame every 14100 ms', async () => {
    vi.useFakeTimers();
    const { deps, send } = makeDeps();
    const { container } = open(deps, { pageProps: {} });
    await act(() => vi.advanceTimersByTimeAsync(14100));
    expect(deps.post).not.toHaveBeenCalled();
    expect(send).not.toHaveBeenCalled();

    const v = video(container);
    Object.defineProperty(v, 'currentTime', { configurable: true, get: () => 33.4, set: () => {} });
    Object.defineProperty(v, 'duration', { configurable: true, get: () => 150.2 });
    fireEvent.timeUpdate(v);
    await act(() => vi.advanceTimersByTimeAsync(14099));
    expect(deps.post).not.toHaveBeenCalled();
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(deps.post).toHaveBeenCalledWith('episodes/saves/save', { anime_id: 5, number: 1, translation: 'AniDUB', time: 33, duration: 150 });
    expect(send).toHaveBeenCalledTimes(1);
    expect(JSON.parse(send.mock.calls[0][0] as string)).toEqual({
      key: 'send_watch_data',
      value: { anime_id: 5, episode: 1, translation: 'AniDUB', time: 33, agent: 'Desktop App', anime_title: 'Академия звёздных магов' },
    });
  });
});

describe('the controls', () => {
  it('stay fully visible for 2.25 s of playback, fade out by 2.5 s and hide the cursor', async () => {
    vi.useFakeTimers();
    const { deps } = makeDeps();
    const { container } = open(deps);
    await flush();
    const layer = () => container.querySelector('.video_container_space') as HTMLElement;
    fireEvent.playing(video(container));
    await act(() => vi.advanceTimersByTimeAsync(2250));
    expect(Number(layer().style.opacity)).toBe(1);
    await act(() => vi.advanceTimersByTimeAsync(260));
    expect(Number(layer().style.opacity)).toBeLessThanOrEqual(0);
    expect((container.querySelector('.video_container') as HTMLElement).style.cursor).toBe('none');
    fireEvent.pause(video(container));
    await act(() => vi.advanceTimersByTimeAsync(10));
    expect(Number(layer().style.opacity)).toBe(1);
  });

  // The 10 ms fade intervals set and not cleared since the spies went in.
  function liveFadeTimers() {
    const set = vi.spyOn(globalThis, 'setInterval');
    const clear = vi.spyOn(globalThis, 'clearInterval');
    return () => {
            const live = new Set(set.mock.calls.flatMap((call, i) => (call[1] === FADE_TICK_MS ? [set.mock.results[i].value] : [])));
      for (const [id] of clear.mock.calls) live.delete(id);
      return live.size;
    };
  }

  async function fadedOut() {
    vi.useFakeTimers();
    const live = liveFadeTimers();
    const { deps } = makeDeps();
    const view = open(deps);
    await flush();
    const layer = () => view.container.querySelector('.video_container_space') as HTMLElement;
    fireEvent.pause(video(view.container));
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(Number(layer().style.opacity)).toBe(1);
    expect(live()).toBe(0); // paused: nothing to count down
    fireEvent.playing(video(view.container));
    await act(() => vi.advanceTimersByTimeAsync(2300));
    expect(live()).toBe(1);
    await act(() => vi.advanceTimersByTimeAsync(300));
    expect(Number(layer().style.opacity)).toBeLessThanOrEqual(0);
    expect(live()).toBe(0);
    return { ...view, live, layer };
  }

  it.each<[string, ((container: HTMLElement) => void)[]]>([
    ['the pointer moving over the page', [(c) => fireEvent.mouseMove(c.querySelector('.video_container') as HTMLElement)]],
    ['a handled key', [() => fireEvent.keyUp(window, { key: 'ArrowUp' })]],
    ['pause and play again', [(c) => fireEvent.pause(video(c)), (c) => fireEvent.playing(video(c))]],
  ])('step only while their drawn opacity changes, and %s shows them and fades them out again', async (_name, wake) => {
    const { container, live, layer } = await fadedOut();
    await act(() => vi.advanceTimersByTimeAsync(5000));
    expect(Number(layer().style.opacity)).toBeLessThanOrEqual(0);
    for (const step of wake) act(() => step(container));
    await act(() => vi.advanceTimersByTimeAsync(10));
    expect(Number(layer().style.opacity)).toBe(1);
    expect(container.querySelector('.video_container')?.getAttribute('style') ?? '').not.toContain('none');
    // Fully shown until 2.25 s: nothing drawn changes, so no 10 ms steps.
    expect(live()).toBe(0);
    await act(() => vi.advanceTimersByTimeAsync(2240));
    expect(Number(layer().style.opacity)).toBe(1);
    await act(() => vi.advanceTimersByTimeAsync(50));
    expect(Number(layer().style.opacity)).toBeGreaterThan(0);
    expect(Number(layer().style.opacity)).toBeLessThan(1);
    expect(live()).toBe(1);
    await act(() => vi.advanceTimersByTimeAsync(210));
    expect(Number(layer().style.opacity)).toBeLessThanOrEqual(0);
    expect(live()).toBe(0);
    fireEvent.pause(video(container));
    await act(() => vi.advanceTimersByTimeAsync(10));
    expect(Number(layer().style.opacity)).toBe(1);
    expect(live()).toBe(0);
  });

  it('stay fully shown for 2.25 s after the last pointer move, also when it came while they waited', async () => {
    const { container, layer } = await fadedOut();
    const page = container.querySelector('.video_container') as HTMLElement;
    act(() => void fireEvent.mouseMove(page));
    await act(() => vi.advanceTimersByTimeAsync(2000));
    act(() => void fireEvent.mouseMove(page));
    await act(() => vi.advanceTimersByTimeAsync(2240));
    expect(Number(layer().style.opacity)).toBe(1);
    await act(() => vi.advanceTimersByTimeAsync(270));
    expect(Number(layer().style.opacity)).toBeLessThanOrEqual(0);
  });

  it('are not redrawn by time updates while faded out, and show the current position again, their buttons seeking from it', async () => {
    const { container, layer } = await fadedOut();
    const v = video(container);
    const drawn = () => [container.querySelector('.time_time')?.textContent, (container.querySelector('.ui_timeline_current') as HTMLElement).style.width];
    v.currentTime = 60;
    act(() => void fireEvent.timeUpdate(v));
    const before = drawn();
    v.currentTime = 1200;
    act(() => void fireEvent.timeUpdate(v));
    expect(drawn()).toEqual(before);
    // A click where the pointer rested since the fade (no move first) seeks from the current position.
    act(() => void fireEvent.click(screen.getByLabelText('Назад на 10 секунд')));
    expect(v.currentTime).toBe(1190);
    await act(() => vi.advanceTimersByTimeAsync(10));
    expect(Number(layer().style.opacity)).toBe(0);
    act(() => void fireEvent.mouseMove(container.querySelector('.video_container') as HTMLElement));
    expect(drawn()).toEqual(['19:50/59:59', `${(1190 / 3599) * 100}%`]);
  });

  it('while shown, are redrawn by time updates only when the second they say changes', async () => {
    const { deps } = makeDeps();
    const { container } = open(deps);
    await flush();
    const v = video(container);
    fireEvent.pause(v); // shown, and they stay so
    const bar = () => (container.querySelector('.ui_timeline_current') as HTMLElement).style.width;
    const text = () => container.querySelector('.time_time')?.textContent;
    const at = (seconds: number) => {
      v.currentTime = seconds;
      act(() => void fireEvent.timeUpdate(v));
    };
    at(0.3); // from 0 on, it is a position: the text says it at once
    expect(text()).toBe('00:00/59:59');
    at(60);
    expect([text(), bar()]).toEqual(['01:00/59:59', `${(60 / 3599) * 100}%`]);
    at(60.25);
    expect([text(), bar()]).toEqual(['01:00/59:59', `${(60 / 3599) * 100}%`]);
    at(60.5);
    expect([text(), bar()]).toEqual(['01:01/59:59', `${(60.5 / 3599) * 100}%`]);
    at(59.9); // a step back across the second too
    expect([text(), bar()]).toEqual(['01:00/59:59', `${(59.9 / 3599) * 100}%`]);
  });

  it('shows "загрузка..." and no centre buttons at position 0', async () => {
    const { deps } = makeDeps();
    const { container } = open(deps, { pageProps: {} });
    await flush();
    expect(container.querySelector('.time_time')?.textContent).toBe('загрузка...');
    expect(screen.queryByLabelText('Вперёд на 10 секунд')).toBeNull();
  });

  it('the centre button and the fullscreen button keep one name each; their pressed state says paused and fullscreen', async () => {
    const { deps } = makeDeps();
    const { container } = open(deps, { pageProps: {} });
    await flush();
    const v = video(container);
    playsAt(v, 20, 150);
    const main = screen.getByRole('button', { name: 'Пауза' });
    const fullscreen = screen.getByRole('button', { name: 'Во весь экран' });
    const seen = () => [main.getAttribute('aria-pressed'), main.textContent, fullscreen.getAttribute('aria-pressed')];
    // It started playing on its own.
    expect(seen()).toEqual(['false', 'pause', 'false']);
    act(() => void v.dispatchEvent(new Event('pause')));
    expect(seen()).toEqual(['true', 'play_arrow', 'false']);
    act(() => void fireEvent.keyUp(window, { key: 'f' }));
    await flush();
    expect(seen()).toEqual(['true', 'play_arrow', 'true']);
    act(() => void v.dispatchEvent(new Event('playing')));
    expect(seen()).toEqual(['false', 'pause', 'true']);
    // The same elements all along, under the same names.
    expect(screen.getByRole('button', { name: 'Пауза' })).toBe(main);
    expect(screen.getByRole('button', { name: 'Во весь экран' })).toBe(fullscreen);
    expect(screen.queryByRole('button', { name: 'Смотреть' })).toBeNull();
  });

  it.each([
    // The last episode says so in a text, not in a button that does nothing.
    ['on the last episode there is no next button, only the text', 2, 'Эта серия - последняя', null],
    ['otherwise it names the next episode', 1, 'skip_next Следующая: 2 серия', 'Следующая: 2 серия'],
  ])('%s', async (_name, number, text, button) => {
    const { deps } = makeDeps();
    const { container } = open(deps, { currentEpisode: episodes[number - 1], pageProps: {} });
    await flush();
    const shown = [...container.querySelectorAll('.player_text_button')].map((b) => b.textContent?.trim());
    expect(shown).toContain(text);
    const named = screen.queryAllByRole('button').filter((b) => /серия/.test(b.textContent ?? ''));
    expect(named.map((b) => b.textContent?.replace('skip_next', '').trim())).toEqual(button ? [button] : []);
  });
});

describe('the next episode button', () => {
  // Episode 2 only in X, episode 3 in AniDUB again.
  const gap: Episode[] = [episode(1), { ...episode(2), translations: [{ translation: { title: 'X' } }] }, episode(3)];

  it.each<[string, number, string, { number: number; translation: string } | undefined]>([
    ['the next number only in another translation is offered, naming it', 1, 'skip_next Следующая: 2 серия, X', { number: 2, translation: 'X' }],
    ['the next number in the same translation keeps it', 2, 'skip_next Следующая: 3 серия', { number: 3, translation: 'X' }],
    ['the true last episode says so', 3, 'Эта серия - последняя', undefined],
  ])('%s', async (_name, number, text, after) => {
    const { deps } = makeDeps();
    const { container, store } = open(deps, { currentEpisodes: gap, currentEpisode: gap[number - 1], currentTranslation: { title: number === 2 ? 'X' : 'AniDUB' }, pageProps: {} });
    await flush();
    const button = [...container.querySelectorAll<HTMLButtonElement>('.player_text_button')].find((b) => b.textContent?.includes('серия'))!;
    expect(button.textContent?.trim()).toBe(text);
    fireEvent.click(button);
    await flush();
    expect(common(store).currentEpisode?.number).toBe(after?.number ?? number);
    if (after) expect(vi.mocked(deps.loadVideoSources).mock.calls.at(-1)).toEqual([5, after.number, after.translation, '']);
  });

  it('says nothing of a next or last episode before the episode list came', async () => {
    const { deps } = makeDeps();
    deps.loadEpisodes = () => new Promise(() => {});
    const { container } = open(deps, { currentEpisodes: undefined, currentEpisode: undefined, currentTranslation: undefined, pageProps: { id: 5 } });
    await flush();
    expect([...container.querySelectorAll('.player_text_button')].map((b) => b.textContent?.trim())).toEqual(['horizontal_split Сезоны и серии', 'language_japanese_kana Озвучки']);
  });
});

describe('the end of an episode', () => {
  afterEach(() => vi.useRealTimers());

  it.each<[string, string | null, number[]]>([
    ['with autoplay on, the next episode starts after the countdown, from its start', 'true', [1, 2]],
    ['with autoplay off (the default), nothing starts', null, [1]],
  ])('%s', async (_name, stored, asked) => {
    vi.useFakeTimers();
    if (stored !== null) localStorage.setItem('autoplay_next_episode', stored);
    vi.spyOn(HTMLMediaElement.prototype, 'pause').mockImplementation(() => {});
    const { deps } = makeDeps(async () => [{ quality: 720, src: 'https://v/720.mp4' }]);
    const { container, store } = open(deps, { pageProps: {} });
    await flush();
    const v = video(container);
    playsAt(v, 150, 150);
    Object.defineProperty(v, 'paused', { configurable: true, get: () => true });
    fireEvent.pause(v);
    expect(screen.queryByRole('region', { name: /^Следующая серия/ }) !== null).toBe(stored === 'true');
    await act(() => vi.advanceTimersByTimeAsync(10_000));
    expect(vi.mocked(deps.loadVideoSources).mock.calls.map(([, number]) => number)).toEqual(asked);
    expect(common(store).currentEpisode?.number).toBe(asked.at(-1));
    expect(common(store).currentTranslation?.title).toBe('AniDUB');
    // At position 0 the controls show no time yet.
    expect(container.querySelector('.time_time')?.textContent).toBe(asked.length > 1 ? 'загрузка...' : '02:30/02:30');
  });
});

describe('the engine', () => {
  function fakeEngine() {
    const engine = {
      media: null as HTMLMediaElement | null,
      on: vi.fn(),
      loadSource: vi.fn(),
      attachMedia: vi.fn((m: HTMLMediaElement) => void (engine.media = m)),
      detachMedia: vi.fn(() => void (engine.media = null)),
      destroy: vi.fn(),
      recoverMediaError: vi.fn(),
    };
    return engine;
  }

  it('gives a stream that never decodes three recoveries, then the alert, and the next source a new engine', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const created: ReturnType<typeof fakeEngine>[] = [];
    const { deps } = makeDeps(async () => [{ quality: 720, src: 'https://v/a720.m3u8' }, { quality: 480, src: 'https://v/a480.m3u8' }]);
    deps.engineSupported = () => true;
    deps.createEngine = vi.fn(() => {
      created.push(fakeEngine());
      return created.at(-1) as never;
    });
    const { store } = open(deps, { pageProps: {} });
    await flush();
    const [first] = created;
    const onError = first.on.mock.calls.find(([name]) => name === Hls.Events.ERROR)![1] as (event: string, data: unknown) => void;
    const fatal = { type: Hls.ErrorTypes.MEDIA_ERROR, details: Hls.ErrorDetails.BUFFER_APPEND_ERROR, fatal: true };
    act(() => {
      for (let i = 0; i < 4; i++) onError(Hls.Events.ERROR, fatal);
    });
    expect(first.recoverMediaError).toHaveBeenCalledTimes(3);
    expect(first.destroy).toHaveBeenCalledTimes(1);
    expect(common(store).playerMessage).toBe(MESSAGES.media);

    act(() => void store.dispatch(setCurrentQuality({ quality: 480, src: 'https://v/a480.m3u8' })));
    await flush();
    expect(created).toHaveLength(2);
    expect(created[1].loadSource).toHaveBeenCalledWith('https://v/a480.m3u8');
  });

  it.each([
    ['an HLS playlist goes to the engine', 'https://v/ep1/720/index.m3u8', true],
    ['an mp4 file is played by the element itself', 'https://v/ep1/480.mp4', false],
  ])('%s, and the engine goes with the page', async (_name, src, throughEngine) => {
    const engine = fakeEngine();
    const { deps } = makeDeps(async () => [{ quality: 720, src }]);
    deps.engineSupported = () => true;
    deps.createEngine = () => engine as never;
    const { container, unmount } = open(deps, { pageProps: {} });
    await flush();
    if (throughEngine) {
      expect(engine.loadSource).toHaveBeenCalledWith(src);
      expect(engine.attachMedia).toHaveBeenCalledWith(video(container));
    } else {
      expect(engine.loadSource).not.toHaveBeenCalled();
      expect(video(container).getAttribute('src')).toBe(src);
    }
    unmount();
    expect(engine.destroy).toHaveBeenCalledTimes(1);
  });

  // The engine's code comes in its own chunk, so a start can wait for it.
  function slowEngine() {
    const engine = fakeEngine();
    const code = deferred<typeof Hls>();
    const { deps } = makeDeps(async () => [{ quality: 720, src: 'https://v/a720.m3u8' }, { quality: 480, src: 'https://v/a480.m3u8' }]);
    deps.loadEngine = vi.fn(() => code.promise);
    deps.engineSupported = () => true;
    deps.createEngine = vi.fn(() => engine as never);
    return { engine, code, deps };
  }
  const spinner = (container: HTMLElement) => container.querySelector('.video_container_spinner');

  it('shows the spinner while the code comes, then starts the source', async () => {
    const { engine, code, deps } = slowEngine();
    const { container } = open(deps, { pageProps: {} });
    await flush();
    expect(spinner(container)).not.toBeNull();
    expect(engine.loadSource).not.toHaveBeenCalled();
    expect(container.querySelector('.player_alert')?.textContent).toBe(MESSAGES.loading);
    await act(async () => code.resolve(Hls));
    expect(engine.loadSource).toHaveBeenCalledWith('https://v/a720.m3u8');
    expect(engine.attachMedia).toHaveBeenCalledWith(video(container));
    expect(spinner(container)).toBeNull();
  });

  it('starts only the latest choice when the quality changed while the code came', async () => {
    const { engine, code, deps } = slowEngine();
    const { store } = open(deps, { pageProps: {} });
    await flush();
    act(() => void store.dispatch(setCurrentQuality({ quality: 480, src: 'https://v/a480.m3u8' })));
    await flush();
    await act(async () => code.resolve(Hls));
    expect(deps.createEngine).toHaveBeenCalledTimes(1);
    expect(engine.loadSource.mock.calls).toEqual([['https://v/a480.m3u8']]);
  });

  it('makes no engine when the page went before the code came', async () => {
    const { code, deps } = slowEngine();
    const { unmount } = open(deps, { pageProps: {} });
    await flush();
    unmount();
    await act(async () => code.resolve(Hls));
    expect(deps.createEngine).not.toHaveBeenCalled();
  });

  it.each([
    ['plays the address itself when the element can', 'maybe', 'https://v/a720.m3u8'],
    ['leaves the element empty when it cannot', '', null],
  ])('when the code cannot be loaded, %s', async (_name, canPlay, src) => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const { deps } = slowEngine();
    deps.loadEngine = vi.fn(async () => Promise.reject(new Error('chunk not found')));
    vi.spyOn(HTMLMediaElement.prototype, 'canPlayType').mockReturnValue(canPlay as CanPlayTypeResult);
    const { container } = open(deps, { pageProps: {} });
    await flush();
    expect(deps.createEngine).not.toHaveBeenCalled();
    expect(video(container).getAttribute('src')).toBe(src);
    expect(spinner(container)).toBeNull();
    expect(error).toHaveBeenCalledWith('the HLS engine could not be loaded:', expect.any(Error));
  });
});

describe('quality and speed from the settings panel', () => {
  const playlists = (kind: string): VideoSource[] => [
    { quality: 480, src: kind === 'mp4' ? 'https://v/ep/480.mp4' : 'https://v/ep/480/index.m3u8' },
    { quality: 1080, src: kind === 'mp4' ? 'https://v/ep/1080.mp4' : 'https://v/ep/1080/index.m3u8' },
  ];
  const sources = playlists('hls');
  function engineWithHandlers() {
    const handlers = new Map<string, (event: string, data: unknown) => void>();
    const engine = {
      media: null as HTMLMediaElement | null,
      on: vi.fn((name: string, handler: (event: string, data: unknown) => void) => void handlers.set(name, handler)),
      loadSource: vi.fn((_src: string) => {}),
      startLoad: vi.fn(),
      attachMedia: vi.fn((m: HTMLMediaElement) => void (engine.media = m)),
      detachMedia: vi.fn(() => void (engine.media = null)),
      destroy: vi.fn(),
    };
    return { engine, handlers };
  }
  // What the element does on a new source: it starts again at 0.
  function playAt(v: HTMLVideoElement, seconds: number) {
    v.currentTime = seconds;
    fireEvent.timeUpdate(v);
  }
  function pickQuality(container: HTMLElement, label: string) {
    fireEvent.click(screen.getByLabelText(/^Настройки плеера/));
    fireEvent.click(screen.getByText('Качество'));
    const entry = [...container.querySelectorAll('.qua_button')].find((e) => e.querySelector('.qua_button_name')?.textContent === label);
    fireEvent.click(entry as HTMLElement);
  }

  it.each([
    { name: 'files played by the element', throughEngine: false },
    { name: 'playlists played by the engine', throughEngine: true },
  ])('a quality switch goes on at the position it left ($name), also when switched again before it got there', async ({ throughEngine }) => {
    const sources = playlists(throughEngine ? 'hls' : 'mp4');
    const { deps } = makeDeps(async () => sources);
    const { engine, handlers } = engineWithHandlers();
    deps.engineSupported = () => true;
    deps.createEngine = () => engine as never;
    const { container, store } = open(deps, { pageProps: {} });
    await flush();
    const v = video(container);
    // The engine parses the new manifest, then the element has its metadata.
    const loaded = () => {
      if (throughEngine) handlers.get('hlsManifestParsed')?.('hlsManifestParsed', { levels: [{}] });
      fireEvent.loadedMetadata(v);
    };
    expect(common(store).currentQuality?.quality).toBe(1080);
    playAt(v, 37.4);

    pickQuality(container, '480p');
    expect(common(store).currentQuality?.src).toBe(sources[0].src);
    expect(container.querySelector('.settings')).toBeNull();
    await flush();
    playAt(v, 0);
    // Switched back before the first switch reached its position.
    pickQuality(container, '1080p');
    await flush();
    playAt(v, 0);
    if (throughEngine) expect(engine.loadSource.mock.calls.map(([src]) => src)).toEqual([sources[1].src, sources[0].src, sources[1].src]);
    else expect(v.getAttribute('src')).toBe(sources[1].src);
    act(() => void loaded());
    // The element moves there; the engine loads the new stream from its start.
    expect(v.currentTime).toBe(37);
    expect(engine.startLoad).not.toHaveBeenCalled();
  });

  it.each([
    { name: 'settings opens the menu', open: '', click: 'settings', panel: 'settings video_obj' },
    { name: 'the episodes button opens the episodes', open: '', click: 'Сезоны и серии', panel: 'settings video_obj episodes' },
    { name: 'the translations button opens the translations', open: '', click: 'Озвучки', panel: 'settings video_obj translations' },
    { name: 'the episodes button closes an open menu', open: 'settings', click: 'Сезоны и серии', panel: undefined },
    { name: 'settings closes open episodes', open: 'Сезоны и серии', click: 'settings', panel: undefined },
    { name: 'the translations button closes open translations', open: 'Озвучки', click: 'Озвучки', panel: undefined },
  ])('$name', async ({ open: first, click, panel }) => {
    const { deps } = makeDeps(async () => sources);
    const { container } = open(deps, { pageProps: {} });
    await flush();
    const press = (name: string) => fireEvent.click(name === 'settings' ? screen.getByLabelText(/^Настройки плеера/) : screen.getByText(name));
    if (first) press(first);
    press(click);
    expect(container.querySelector('.settings.video_obj')?.className).toBe(panel);
    expect(container.querySelector('.video_obj_close') !== null).toBe(panel !== undefined);
  });

  it('keeps the resume when the first source cannot be played: a quality picked by hand goes on there, and so does the save', async () => {
    vi.useFakeTimers();
    const files = playlists('mp4');
    const { deps } = makeDeps(async () => [{ quality: 1080, src: 'only_sub' }, files[0]]);
    deps.engineSupported = () => true;
    deps.createEngine = () => engineWithHandlers().engine as never;
    const { container, store } = open(deps, { pageProps: { id: 5, watch_save: { animeId: 5, episode: 1, time: 1200 } } });
    await flush();
    expect(common(store).playerMessage).toBe(MESSAGES.onlySub);
    const v = video(container);
    pickQuality(container, '480p');
    await flush();
    expect(v.getAttribute('src')).toBe(files[0].src);
    Object.defineProperty(v, 'duration', { configurable: true, get: () => 1500 });
    fireEvent.loadedMetadata(v);
    expect(v.currentTime).toBe(1200);
    await act(() => vi.advanceTimersByTimeAsync(14100));
    expect(vi.mocked(deps.post).mock.calls).toEqual([['episodes/saves/save', { anime_id: 5, number: 1, translation: 'AniDUB', time: 1200, duration: 1500 }]]);
  });

  it('the first quality of another episode starts at its beginning', async () => {
    const { deps } = makeDeps(async () => sources);
    const { container, store } = open(deps, { pageProps: {} });
    await flush();
    const v = video(container);
    playAt(v, 37.4);
    act(() => void store.dispatch(setCurrentEpisode(episodes[1])));
    await flush();
    playAt(v, 0);
    fireEvent.loadedMetadata(v);
    expect(v.currentTime).toBe(0);
  });

  it.each<[string, number, { translation?: string; episode?: number }, number]>([
    ['another translation of the same episode goes on at the place it left', 37.4, { translation: 'X' }, 37],
    ['another translation before anything played goes to the saved place', 0, { translation: 'X' }, 42],
    ['another episode starts at its beginning', 37.4, { episode: 2 }, 0],
    ['another episode in another translation starts at its beginning', 37.4, { episode: 2, translation: 'X' }, 0],
  ])('%s', async (_name, at, change, expected) => {
    // Each translation is a recording of its own, at addresses of its own.
    const { deps } = makeDeps(async (title) => playlists('mp4').map((file) => ({ ...file, src: `${file.src}?t=${encodeURIComponent(title)}` })));
    const { container, store } = open(deps);
    await flush();
    const v = video(container);
    fireEvent.loadedMetadata(v);
    playAt(v, at);
    act(() => {
      if (change.episode) store.dispatch(setCurrentEpisode(episodes[change.episode - 1]));
      if (change.translation) store.dispatch(setCurrentTranslation({ title: change.translation }));
    });
    await flush();
    // The new source starts at 0; the element moves once it has its metadata.
    playAt(v, 0);
    fireEvent.loadedMetadata(v);
    expect(v.currentTime).toBe(expected);
  });

  it('a quality of the former episode, picked while the new one loads, is not played', async () => {
    const files = playlists('mp4');
    const next = deferred<VideoSource[]>();
    const { deps } = makeDeps(async () => files);
    deps.engineSupported = () => true;
    deps.createEngine = () => engineWithHandlers().engine as never;
    const { container, store } = open(deps, { pageProps: {} });
    await flush();
    const v = video(container);
    expect(v.getAttribute('src')).toBe(files[1].src);
    vi.mocked(deps.loadVideoSources).mockImplementationOnce(() => next.promise);
    act(() => void store.dispatch(setCurrentEpisode(episodes[1])));
    await flush();
    pickQuality(container, '480p');
    expect(v.getAttribute('src')).toBe(files[1].src);
    const second = [{ quality: 720, src: 'https://v/ep2/720.mp4' }];
    await act(async () => next.resolve(second));
    expect(v.getAttribute('src')).toBe(second[0].src);
    expect(common(store).currentQuality).toEqual(second[0]);
  });

  it('a speed from the panel is applied to the element and outlives a new source', async () => {
    const { deps } = makeDeps(async () => sources);
    const { container } = open(deps, { pageProps: {} });
    await flush();
    const v = video(container);
    expect(v.playbackRate).toBe(1);
    fireEvent.click(screen.getByLabelText(/^Настройки плеера/));
    fireEvent.click(screen.getByText('Скорость воспроизведения'));
    fireEvent.click(screen.getByText('1,5×'));
    expect(container.querySelector('.settings')).toBeNull();
    expect(v.playbackRate).toBe(1.5);
    // A new source resets the rate to the element's default.
    expect(v.defaultPlaybackRate).toBe(1.5);
    fireEvent.click(screen.getByLabelText(/^Настройки плеера/));
    fireEvent.click(screen.getByText('Скорость воспроизведения'));
    expect(container.querySelector('.speed_button.active')?.textContent).toBe('1,5×');
  });
});

describe('the timeline and the volume bar', () => {
  // A bar 3599 px wide from x = 100, so with the unknown duration of 3599 s a pixel is a second.
  function placeBar(bar: Element, width = 3599) {
    vi.spyOn(bar, 'getBoundingClientRect').mockReturnValue({ left: 100, width, top: 0, height: 10, right: 100 + width, bottom: 10, x: 100, y: 0, toJSON: () => ({}) });
  }

  // A screen reader speaks every change of a focused slider's value: the
  // timeline's spoken place follows seeks and the focus, not playback.
  it('speaks its place on seeks and on taking the focus, not every second of playback', async () => {
    const { deps } = makeDeps();
    const { container } = open(deps, { pageProps: {} });
    await flush();
    const v = video(container);
    const timeline = screen.getByRole('slider', { name: 'Время просмотра' });
    const spoken = () => [timeline.getAttribute('aria-valuenow'), timeline.getAttribute('aria-valuetext')];
    act(() => playsAt(v, 20.2, 150));
    act(() => void fireEvent.focus(timeline));
    expect(spoken()).toEqual(['20', '00:20 из 02:30']);
    for (const t of [21, 22.5, 30]) act(() => playsAt(v, t, 150));
    expect(container.querySelector('.time_time')?.textContent).toBe('00:30/02:30');
    expect(spoken()).toEqual(['20', '00:20 из 02:30']);
    act(() => void fireEvent.keyDown(timeline, { key: 'ArrowRight' }));
    expect(spoken()).toEqual(['40', '00:40 из 02:30']);
    placeBar(container.querySelector('.ui_timeline')!, 150);
    act(() => void fireEvent.click(timeline, { clientX: 175 }));
    expect(spoken()).toEqual(['75', '01:15 из 02:30']);
    act(() => playsAt(v, 90, 150));
    act(() => void fireEvent.focus(timeline));
    expect(spoken()).toEqual(['90', '01:30 из 02:30']);
  });

  it('panel buttons keep their names and tell whether their panel is open; none is a pop-up box', async () => {
    const { deps } = makeDeps();
    open(deps, { pageProps: {} });
    await flush();
    const settings = screen.getByRole('button', { name: 'Настройки плеера' });
    const episodes = screen.getByRole('button', { name: 'Сезоны и серии' });
    const translations = screen.getByRole('button', { name: 'Озвучки' });
    const expanded = () => [settings, episodes, translations].map((b) => b.getAttribute('aria-expanded'));
    expect([settings, episodes, translations].map((b) => b.hasAttribute('aria-haspopup'))).toEqual([false, false, false]);
    expect(expanded()).toEqual(['false', 'false', 'false']);
    act(() => void fireEvent.click(settings));
    expect(expanded()).toEqual(['true', 'false', 'false']);
    act(() => void fireEvent.click(screen.getByText('Скорость воспроизведения')));
    expect(expanded()).toEqual(['true', 'false', 'false']);
    act(() => void fireEvent.click(settings));
    act(() => void fireEvent.click(episodes));
    expect(expanded()).toEqual(['false', 'true', 'false']);
    expect(screen.getByRole('button', { name: 'Настройки плеера' })).toBe(settings);
  });

  it('seeks on a click, continuously while held, and stops when the pointer leaves', async () => {
    const { deps } = makeDeps();
    const { container } = open(deps, { pageProps: {} });
    await flush();
    const bar = container.querySelector('.ui_timeline')!;
    placeBar(bar, 400);
    fireEvent.click(bar, { clientX: 200 });
    expect(video(container).currentTime).toBe(900); // a quarter of 3599, rounded
    fireEvent.mouseEnter(bar);
    fireEvent.mouseDown(bar, { clientX: 200 });
    fireEvent.mouseMove(bar, { clientX: 300 });
    expect(video(container).currentTime).toBe(1800);
    fireEvent.mouseMove(bar, { clientX: 400 });
    expect(video(container).currentTime).toBe(2699);
    fireEvent.mouseLeave(bar);
    fireEvent.mouseMove(bar, { clientX: 150 });
    expect(video(container).currentTime).toBe(2699);
  });

  it.each([
    ['inside a skip record', 120, '00:20 (opening)'],
    ['outside every record', 160, '01:00'],
  ])('labels the hover cursor %s', async (_name, clientX, label) => {
    const { deps } = makeDeps();
    deps.findSkips = async () => [{ id: 1, from: 10, to: 40, momentType: 'opening', translation: 'AniDUB', moderated: true }];
    const { container } = open(deps, { pageProps: {} });
    await flush();
    const bar = container.querySelector('.ui_timeline')!;
    placeBar(bar);
    expect(container.querySelector('.ui_timeline_highlight')).not.toBeNull();
    fireEvent.mouseEnter(bar);
    fireEvent.mouseMove(bar, { clientX });
    expect(container.querySelector('.ui_timeline_cursor_label')?.textContent).toBe(label);
  });

  it('sets the volume from a click on its bar and stores it', async () => {
    const { deps } = makeDeps();
    const { container } = open(deps);
    await flush();
    const bar = container.querySelector('.volume_timeline')!;
    placeBar(bar, 80);
    fireEvent.click(bar, { clientX: 140 });
    expect(localStorage.getItem('volume')).toBe('50');
    expect(video(container).volume).toBeCloseTo(0.5);
  });
});

describe('the skip request', () => {
  const answer: Skip[] = [
    { id: 'a1', from: 10, to: 40, translation: 'AniDUB', moderated: true },
    { id: 'a2', from: 120, to: 140, translation: 'AniDUB', moderated: false },
    { id: 'x1', from: 14, to: 44, translation: 'X', moderated: true },
  ];

  it.each<[string, string | null, string[]]>([
    ['the default keeps the moderated moments of the translation', null, ['a1']],
    ['"all" keeps the unmoderated ones too', 'all', ['a1', 'a2']],
    ['"none" keeps nothing', 'none', []],
  ])('%s, and the timeline highlights them', async (_name, category, ids) => {
    if (category !== null) localStorage.setItem('skips_category', category);
    const { deps } = makeDeps();
    deps.findSkips = vi.fn(async () => answer);
    const { store, container } = open(deps, { pageProps: {} });
    await flush();
    expect(deps.findSkips).toHaveBeenCalledWith(5, 1);
    expect(common(store).skips?.map((s) => s.id)).toEqual(ids);
    expect(container.querySelectorAll('.ui_timeline_highlight')).toHaveLength(ids.length);
  });

  it('asks again for a new translation; an answer for the old one arriving late is dropped', async () => {
    const first = deferred<Skip[]>();
    const second = deferred<Skip[]>();
    const { deps } = makeDeps();
    deps.findSkips = vi.fn().mockReturnValueOnce(first.promise).mockReturnValueOnce(second.promise);
    const { store } = open(deps, { pageProps: {} });
    await flush();
    act(() => void store.dispatch(setCurrentTranslation({ title: 'X' })));
    await act(async () => second.resolve(answer));
    await act(async () => first.resolve(answer));
    expect(common(store).skips?.map((s) => s.id)).toEqual(['x1']);
  });

  it('drops the moments of the previous episode at once and a late answer for it', async () => {
    const first = deferred<Skip[]>();
    const { deps } = makeDeps();
    deps.findSkips = vi.fn().mockReturnValueOnce(first.promise).mockReturnValueOnce(new Promise(() => {}));
    const { store } = open(deps, { pageProps: {}, skips: [{ id: 'old', from: 1, to: 2 }] });
    expect(common(store).skips).toEqual([]);
    act(() => void store.dispatch(setCurrentEpisode(episodes[1])));
    await flush();
    expect(vi.mocked(deps.findSkips).mock.calls).toEqual([[5, 1], [5, 2]]);
    await act(async () => first.resolve(answer));
    expect(common(store).skips).toEqual([]);
  });

  it('writes nothing when the answer comes after the page went, and a failure shows nothing', async () => {
    const late = deferred<Skip[]>();
    const { deps } = makeDeps();
    deps.findSkips = () => late.promise;
    const { store, unmount } = open(deps, { pageProps: {} });
    await flush();
    unmount();
    await act(async () => late.resolve(answer));
    expect(common(store).skips).toEqual([]);

    const failing = makeDeps().deps;
    failing.findSkips = async () => Promise.reject(new Error('offline'));
    const again = open(failing, { pageProps: {} });
    await flush();
    expect(common(again.store).skips).toEqual([]);
    expect(common(again.store).playerMessage).not.toContain('offline');
  });
});

describe('keyboard', () => {
  const key = (k: string) => act(() => void fireEvent.keyUp(window, { key: k }));
  const windowCalls = () => bridge.invoke.mock.calls.filter(([name]) => String(name).startsWith('plugin:window'));

  it('toggles fullscreen through the window commands with f, а and, only in fullscreen, escape', async () => {
    const { deps } = makeDeps();
    const { store } = open(deps);
    await flush();
    await key('Escape');
    expect(windowCalls()).toEqual([]);
    await key('F');
    await flush();
    expect(windowCalls()).toEqual([
      ['plugin:window|unmaximize', { label: 'main' }],
      ['plugin:window|set_fullscreen', { label: 'main', value: true }],
    ]);
    expect(common(store).fullscreen).toBe(true);
    await key('Escape');
    await flush();
    expect(windowCalls().at(-1)).toEqual(['plugin:window|set_fullscreen', { label: 'main', value: false }]);
    expect(common(store).fullscreen).toBe(false);
    await key('а');
    await flush();
    expect(common(store).fullscreen).toBe(true);
  });

  it('leaves a key that a focused control takes to the control: Space on a button, arrows on a slider, a press a control prevented', async () => {
    localStorage.setItem('volume', '50');
    const { deps } = makeDeps();
    const { container } = open(deps);
    await flush();
    const volume = screen.getByRole('slider', { name: 'Громкость' });
    expect(volume.getAttribute('aria-valuetext')).toBe('50 %');
    volume.focus();
    act(() => void fireEvent.keyDown(volume, { key: 'ArrowUp' }));
    act(() => void fireEvent.keyUp(volume, { key: 'ArrowUp' }));
    // One step from the slider, none more from the window's keys.
    expect(localStorage.getItem('volume')).toBe('55');
    const timeline = screen.getByRole('slider', { name: 'Время просмотра' });
    expect(timeline.getAttribute('aria-valuetext')).toMatch(/^\d\d:\d\d из /);
    const video = container.querySelector('video')!;
    const toggles = [vi.spyOn(video, 'pause'), vi.spyOn(video, 'play').mockResolvedValue(undefined)];
    const calls = () => toggles.reduce((n, spy) => n + spy.mock.calls.length, 0);
    const leaveButton = screen.getByRole('button', { name: 'Выйти из плеера' });
    leaveButton.focus();
    await key(' ');
    expect(calls()).toBe(1);
    act(() => void fireEvent.keyUp(leaveButton, { key: ' ' }));
    // Space released on a button is the button's: no second toggle.
    expect(calls()).toBe(1);
  });

  it('Backspace leaves the player for the title page', async () => {
    const { deps } = makeDeps();
    const { store } = open(deps);
    await flush();
    await key('Backspace');
    expect(common(store).currentPageLoading).toBe('anime');
    expect(common(store).pageProps).toEqual({ id: anime.id });
  });

  it('changes the stored volume with the arrows; m (or ь) mutes and unmutes; the volume button restores 75', async () => {
    localStorage.setItem('volume', '98');
    const { deps } = makeDeps();
    open(deps);
    await flush();
    await key('ArrowUp');
    expect(localStorage.getItem('volume')).toBe('100');
    await key('ArrowDown');
    expect(localStorage.getItem('volume')).toBe('95');
    await key('m');
    expect(localStorage.getItem('volume')).toBe('0');
    await key('ь');
    expect(localStorage.getItem('volume')).toBe('95');
    await key('M');
    expect(localStorage.getItem('volume')).toBe('0');
    // One name for the sound button; its pressed state says it is muted.
    const mute = screen.getByRole('button', { name: 'Без звука' });
    expect(mute.getAttribute('aria-pressed')).toBe('true');
    fireEvent.click(mute);
    expect(localStorage.getItem('volume')).toBe('75');
    expect(mute.getAttribute('aria-pressed')).toBe('false');
  });

  it('steps ±10 s from where the element is, not from its last time update', async () => {
    const { deps } = makeDeps();
    const { container } = open(deps, { pageProps: {} });
    await flush();
    const v = video(container);
    playsAt(v, 20.2, 150);
    // The element moved on since its last time update.
    let now = 20.7;
    const seeks: number[] = [];
    Object.defineProperty(v, 'currentTime', { configurable: true, get: () => now, set: (t: number) => void seeks.push((now = t)) });
    Object.defineProperty(v, 'readyState', { configurable: true, get: () => 4 });
    await key('ArrowRight');
    await key('ArrowLeft');
    expect(seeks).toEqual([31, 21]);
  });

  it('logs an unhandled key and suppresses the default of handled ones only', async () => {
    const log = vi.spyOn(console, 'log').mockImplementation(() => {});
    const { deps } = makeDeps();
    open(deps);
    await flush();
    const handled = new KeyboardEvent('keyup', { key: ' ', cancelable: true });
    const other = new KeyboardEvent('keyup', { key: 'k', cancelable: true });
    act(() => void window.dispatchEvent(handled));
    act(() => void window.dispatchEvent(other));
    expect(handled.defaultPrevented).toBe(true);
    expect(other.defaultPrevented).toBe(false);
    expect(log).toHaveBeenCalledWith('key', 'k');
    expect(log).toHaveBeenCalledWith('Нажата клавиша', 'k');
    expect(log).not.toHaveBeenCalledWith('Нажата клавиша', ' ');
  });
});

describe('leaving the page', () => {
  it('removes the keyboard handler and drops a load answer that arrives later', async () => {
    const late = deferred<VideoSource[]>();
    const { deps } = makeDeps(() => late.promise);
    const { store, unmount } = open(deps, { currentQualities: undefined, currentQuality: undefined });
    await flush();
    unmount();
    await act(async () => late.resolve([{ quality: 720, src: 'https://v/late.m3u8' }]));
    expect(common(store).currentQualities).toBeUndefined();
    fireEvent.keyUp(window, { key: 'f' });
    await flush();
    expect(bridge.invoke.mock.calls.filter(([name]) => String(name).startsWith('plugin:window'))).toEqual([]);
  });
});

describe('PremiumPromptDialog', () => {
  it.each([
    { name: 'absent', sub: undefined, shown: true },
    { name: 'false', sub: false, shown: true },
    { name: 'true', sub: true, shown: false },
  ])('with sub $name the dialog is shown: $shown', async ({ sub, shown }) => {
    const { deps } = makeDeps();
    open(deps, { userInfo: { id: 'u', username: 'u', sub } });
    await flush();
    expect(screen.queryByText(PREMIUM_TEXT) !== null).toBe(shown);
    if (shown) {
      fireEvent.click(screen.getByText('Закрыть'));
      expect(screen.queryByText(PREMIUM_TEXT)).toBeNull();
    }
  });

  it('opens the premium page and goes to the source player', async () => {
    const { deps } = makeDeps();
    const { store } = open(deps, { userInfo: { id: 'u', username: 'u' } });
    await flush();
    fireEvent.click(screen.getByText('Подключить Premium'));
    expect(bridge.invoke).toHaveBeenCalledWith('plugin:opener|open_path', { path: 'https://example.test/premium' });
    fireEvent.click(screen.getByText('Перейти на плеер источника'));
    expect(common(store).currentPageLoading).toBe('player-kodik');
  });
});

describe('PlayerAlert', () => {
  it('clears whatever is shown when the timer of an earlier message fires', async () => {
    vi.useFakeTimers();
    const { store, container } = renderWithProviders(<PlayerAlert />);
    const alert = () => container.querySelector('.player_alert') as HTMLElement;
    expect(alert().classList.contains('hidden')).toBe(true);
    act(() => void store.dispatch(setPlayerMessage(MESSAGES.loading)));
    await act(() => vi.advanceTimersByTimeAsync(8000));
    act(() => void store.dispatch(setPlayerMessage(MESSAGES.network)));
    expect(alert().textContent).toBe(MESSAGES.network);
    await act(() => vi.advanceTimersByTimeAsync(1999));
    expect(alert().textContent).toBe(MESSAGES.network);
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(alert().textContent).toBe('');
    expect(alert().classList.contains('hidden')).toBe(true);
  });
});

describe('with the native engine', () => {
  const offered = { available: true, reason: '', pictureInPicture: true };
  function nativeDeps(host: { available: boolean; reason: string; pictureInPicture: boolean } = offered) {
    const made = makeDeps();
    const player = fakePlayer();
    made.deps.player = player.player;
    made.deps.playerAvailable = vi.fn(async () => host);
    made.deps.engineSupported = () => true;
    made.deps.createEngine = vi.fn(() => ({ on: vi.fn(), loadSource: vi.fn(), attachMedia: vi.fn(), detachMedia: vi.fn(), destroy: vi.fn(), media: null }) as never);
    return { ...made, player };
  }
  const transparent = () => document.documentElement.classList.contains('native-video');
  const pipButton = () => screen.queryByRole('button', { name: 'Картинка в картинке' });
  afterEach(() => document.documentElement.classList.remove('native-video'));

  it('plays the saved place with the web path\'s headers, follows the host\'s events, is transparent while the picture shows, and stops it on leaving', async () => {
    const { deps, player } = nativeDeps();
    const { container, unmount } = open(deps, { pageProps: { id: 5, watch_save: { animeId: 5, episode: 1, time: 95.6 } } });
    await flush();
    expect(player.named('load')).toEqual([{ url: 'https://v/a.m3u8', headers: expect.objectContaining({ 'User-Agent': navigator.userAgent }), start: 95.6, paused: false, volume: 0.75, speed: 1 }]);
    expect(deps.createEngine).not.toHaveBeenCalled();
    expect(video(container).getAttribute('src')).toBeNull();
    expect(transparent()).toBe(false);
    act(() => {
      player.send({ load: 1, kind: 'duration', duration: 150 });
      player.send({ load: 1, kind: 'playing' });
      player.send({ load: 1, kind: 'paused', paused: false });
      player.send({ load: 1, kind: 'position', position: 100.2, buffered: 130 });
    });
    expect(transparent()).toBe(true);
    expect(container.querySelector('.time_time')?.textContent).toBe('01:40/02:30');
    expect(common2(container)).toBe(false);
    unmount();
    expect(player.named('stop')).toEqual([{}]);
    expect(transparent()).toBe(false);
  });
  const common2 = (container: HTMLElement) => container.querySelector('.video_container_spinner') !== null;

  it('plays a file source (not HLS) with the web engine, at the saved place, and asks the host to load nothing', async () => {
    const { deps, player } = nativeDeps();
    deps.loadVideoSources = vi.fn(async () => [{ quality: 720, src: 'https://v/ep/720.mp4' }]);
    const { container } = open(deps, { pageProps: { id: 5, watch_save: { animeId: 5, episode: 1, time: 42 } } });
    await flush();
    expect(player.named('load')).toEqual([]);
    const v = video(container);
    expect(v.getAttribute('src')).toBe('https://v/ep/720.mp4');
    fireEvent.loadedMetadata(v);
    expect(v.currentTime).toBe(42);
    expect(transparent()).toBe(false);
  });

  it('saves the host\'s position on close, steps from it by key, and switches quality at it', async () => {
    vi.useFakeTimers();
    const { deps, player } = nativeDeps();
    const sources = [{ quality: 480, src: 'https://v/480/index.m3u8' }, { quality: 1080, src: 'https://v/1080/index.m3u8' }];
    deps.loadVideoSources = vi.fn(async () => sources);
    const { container } = open(deps, { pageProps: {} });
    await flush();
    act(() => {
      player.send({ load: 1, kind: 'duration', duration: 150 });
      player.send({ load: 1, kind: 'playing' });
      player.send({ load: 1, kind: 'position', position: 40.4, buffered: 60 });
    });
    await act(() => runCloseTasks());
    expect(vi.mocked(deps.post).mock.calls.at(-1)).toEqual(['episodes/saves/save', { anime_id: 5, number: 1, translation: 'AniDUB', time: 40, duration: 150 }]);
    fireEvent.keyUp(window, { key: 'ArrowRight' });
    expect(player.named('seek')).toEqual([{ load: 1, position: 50 }]);
    fireEvent.keyUp(window, { key: ' ' });
    expect(player.named('pause')).toEqual([{ load: 1 }]);

    fireEvent.click(screen.getByLabelText(/^Настройки плеера/));
    fireEvent.click(screen.getByText('Качество'));
    const entry = [...container.querySelectorAll('.qua_button')].find((e) => e.querySelector('.qua_button_name')?.textContent === '480p');
    fireEvent.click(entry as HTMLElement);
    await flush();
    expect(player.named('load').at(-1)).toMatchObject({ url: sources[0].src, start: 40.4 });
  });

  it('offers picture-in-picture and shows where the picture went; the web engine shows no such button', async () => {
    const { deps, player } = nativeDeps();
    open(deps);
    await flush();
    fireEvent.click(pipButton()!);
    expect(player.named('set_picture_in_picture')).toEqual([{ enabled: true }]);
    act(() => player.send({ load: 0, kind: 'picture-in-picture', enabled: true }));
    expect(screen.getByRole('status').textContent).toBe(PICTURE_ELSEWHERE);
    fireEvent.click(pipButton()!);
    expect(player.named('set_picture_in_picture').at(-1)).toEqual({ enabled: false });
    act(() => player.send({ load: 0, kind: 'picture-in-picture', enabled: false }));
    expect(screen.queryByText(PICTURE_ELSEWHERE)).toBeNull();
  });

  it.each([
    ['the host offers no player', { available: false, reason: 'libmpv could not start', pictureInPicture: false }, null],
    ['the settings ask for the web engine', offered, 'web'],
  ])('plays with the web engine, without the picture-in-picture button, when %s', async (_name, host, setting) => {
    if (setting) localStorage.setItem(ENGINE_SETTING_KEY, setting);
    const log = vi.spyOn(console, 'log').mockImplementation(() => {});
    const { deps, player } = nativeDeps(host);
    open(deps, { pageProps: {} });
    await flush();
    expect(player.named('load')).toEqual([]);
    expect(deps.createEngine).toHaveBeenCalledTimes(1);
    expect(pipButton()).toBeNull();
    expect(deps.playerAvailable).toHaveBeenCalledTimes(setting ? 0 : 1);
    if (!setting) expect(log).toHaveBeenCalledWith('the web engine plays: libmpv could not start');
  });

  it.each([
    ['cannot start', async (player: ReturnType<typeof fakePlayer>) => player.refuse('libmpv could not start'), 0],
    ['says after the load that it could not start', async (player: ReturnType<typeof fakePlayer>) => {
      player.send({ load: 1, kind: 'error', error: 'internal', text: 'the player could not start' });
    }, 0],
    ['dies while it plays', async (player: ReturnType<typeof fakePlayer>) => {
      player.send({ load: 1, kind: 'playing' });
      player.send({ load: 1, kind: 'position', position: 33, buffered: 60 });
      player.send({ load: 1, kind: 'error', error: 'crashed', text: 'SIGSEGV' });
    }, 33],
  ])('goes on with the web engine at once when the native player %s, saying so once in the log', async (name, fault, at) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const { deps, player } = nativeDeps();
    const { container, store } = open(deps, { pageProps: {} });
    const messages: string[] = [];
    store.subscribe(() => messages.at(-1) !== common(store).playerMessage && messages.push(common(store).playerMessage ?? ''));
    if (name === 'cannot start') await fault(player);
    await flush();
    if (name !== 'cannot start') act(() => void fault(player));
    await flush();
    expect(deps.createEngine).toHaveBeenCalledTimes(1);
    expect(warn.mock.calls.filter(([text]) => String(text).endsWith('playing with the web engine'))).toHaveLength(1);
    expect(transparent()).toBe(false);
    // The web engine takes the same address, from where the native one was.
    const hls = vi.mocked(deps.createEngine).mock.results[0].value as { loadSource: ReturnType<typeof vi.fn> };
    expect(hls.loadSource).toHaveBeenCalledWith('https://v/a.m3u8');
    Object.defineProperty(video(container), 'duration', { configurable: true, get: () => 150 });
    fireEvent.loadedMetadata(video(container));
    expect(video(container).currentTime).toBe(at);
    // The user saw the picture stop, and is told; a start that never showed one says nothing of it.
    expect(messages.includes(PLAYER_STOPPED)).toBe(at > 0);
  });
});
