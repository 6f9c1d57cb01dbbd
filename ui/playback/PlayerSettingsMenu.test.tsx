import { act, fireEvent, screen, within } from '@testing-library/react';
import axios from 'axios';
import { useState } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setCurrentAnime, type AppStore } from '../core/store';
import type { Anime, Episode, VideoSource } from '../core/types';
import { installBridge } from '../test/bridge';
import { startServer, type TestServer } from '../test/httpServer';
import { renderWithProviders, stateWith } from '../test/render';
import { PlayerSettingsMenu } from './PlayerSettingsMenu';
import { loadAvailability, type AvailabilityEntry } from './sources';

const anime: Anime = { id: 7, titles: { russian: 'Семь' }, uhd: true };
const translations = [
  { translation: { title: 'X', note: 'voice' } },
  { translation: { title: 'Studio Band', note: 'voice' } },
  { translation: { title: 'Crunchyroll', note: 'subtitles' } },
];
const episode = (number: number): Episode => ({ ID: 7000 + number, number, season: 1, anime_id: 7, picture: `https://img.test/${number}.png`, translations });
const episodes = [episode(1), episode(2), episode(3)];
const q1080a: VideoSource = { quality: 1080, src: 'https://v/a1080.m3u8', tags: ['Загрузил: kira', 'Высокое', 'AniDUB'] };
const q1080b: VideoSource = { quality: 1080, src: 'https://v/b1080.m3u8', tags: ['Высокое', 'Источник: Kodik'] };
const q480: VideoSource = { quality: 480, src: 'https://v/480.m3u8' };

function deferred<T>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((ok) => (resolve = ok));
  return { promise, resolve };
}

// The page's side of the panel: which panel shows and the speed.
function Page({ initial, availability }: { initial: string; availability: typeof loadAvailability }) {
  const [state, setState] = useState(initial);
  const [speed, setSpeed] = useState(1);
  return (
    <>
      <output data-testid="state">{state}</output>
      <output data-testid="speed">{speed}</output>
      <button type="button" onClick={() => setState(state === '' ? initial : '')}>
        reopen
      </button>
      <PlayerSettingsMenu settingsMenuState={state} setSettingsMenuState={setState} uiOpacity={10} speed={speed} setSpeed={setSpeed} availability={availability} />
    </>
  );
}

function open(initial: string, availability: typeof loadAvailability = vi.fn(async () => [])) {
  const rendered = renderWithProviders(<Page initial={initial} availability={availability} />, {
    preloadedState: stateWith({
      currentAnime: anime,
      currentEpisodes: episodes,
      currentEpisode: episodes[1],
      currentTranslation: { title: 'X', note: 'voice' },
      currentQualities: [q1080a, q1080b, q480],
      currentQuality: q1080b,
    }),
  });
  return { ...rendered, availability };
}

const common = (store: AppStore) => store.getState().common.common;
const shown = () => screen.getByTestId('state').textContent;
const entries = (container: HTMLElement) => [...container.querySelectorAll('.video_obj_content > .button')] as HTMLElement[];
const texts = (list: HTMLElement[]) => list.map((e) => e.textContent);

beforeEach(() => void installBridge());

describe('moving between panels', () => {
  it.each([
    { name: 'menu → speed', from: 'menu', click: 'Скорость воспроизведения', to: 'speed' },
    { name: 'menu → quality', from: 'menu', click: 'Качество', to: 'quality' },
    { name: 'menu → other', from: 'menu', click: 'Остальное', to: 'other' },
    { name: 'other → test', from: 'other', click: 'Информация для разработчиков', to: 'test' },
    { name: 'back from speed', from: 'speed', click: 'Назад', to: 'menu' },
    { name: 'back from quality', from: 'quality', click: 'Назад', to: 'menu' },
    { name: 'back from other', from: 'other', click: 'Назад', to: 'menu' },
    { name: 'back from test', from: 'test', click: 'Назад', to: 'menu' },
  ])('$name', ({ from, click, to }) => {
    const { container } = open(from);
    fireEvent.click(screen.getByText(click));
    expect(shown()).toBe(to);
    expect(container.querySelector('.settings.video_obj')).not.toBeNull();
  });

  it.each([
    { state: 'menu', count: 3 },
    { state: 'test', count: 1 },
    { state: 'episodes', count: 3 },
    { state: 'translations', count: 3 },
  ])('"$state" shows $count entries, the back entry only where there is a way back', ({ state, count }) => {
    const { container } = open(state);
    const list = entries(container);
    expect(list).toHaveLength(count);
    expect(list.some((e) => e.classList.contains('title_button'))).toBe(state === 'test');
    if (state === 'menu') expect(texts(list)).toEqual(['slow_motion_videoСкорость воспроизведения', 'high_qualityКачество', 'more_horizОстальное']);
  });

  it('the close layer lies under an open panel and a click on it closes the panel', () => {
    const { container } = open('quality');
    const layer = container.querySelector('.video_obj_close') as HTMLElement;
    expect(layer).not.toBeNull();
    fireEvent.click(layer);
    expect(shown()).toBe('');
    expect(container.querySelector('.video_obj_close')).toBeNull();
    expect(container.querySelector('.settings')).toBeNull();
  });

  it.each([
    { ui: 10, opacity: '1' },
    { ui: 0.4, opacity: '0.4' },
    { ui: 0, opacity: '0' },
  ])('the panel is drawn at opacity $opacity when uiOpacity is $ui', ({ ui, opacity }) => {
    const { container } = renderWithProviders(
      <PlayerSettingsMenu settingsMenuState="menu" setSettingsMenuState={() => {}} uiOpacity={ui} speed={1} setSpeed={() => {}} />,
      { preloadedState: stateWith({}) },
    );
    expect((container.querySelector('.settings.video_obj') as HTMLElement).style.opacity).toBe(opacity);
  });
});

describe('speed entries', () => {
  it('lists the six speeds, marks 1 when the page opens, and a pick sets it and closes the panel', () => {
    const { container } = open('speed');
    const speeds = entries(container).filter((e) => !e.classList.contains('title_button'));
    // Written as Russian writes them, with their unit.
    expect(texts(speeds)).toEqual(['0,25×', '0,5×', '1×', '1,25×', '1,5×', '2×']);
    expect(texts(speeds.filter((e) => e.classList.contains('active')))).toEqual(['1×']);
    fireEvent.click(screen.getByText('1,5×'));
    expect(screen.getByTestId('speed').textContent).toBe('1.5');
    expect(shown()).toBe('');
  });
});

describe('quality entries', () => {
  it('one per record in order; only the record with the current src is active; tags only where there are some', () => {
    const { container } = open('quality');
    const list = container.querySelectorAll('.qua_button');
    expect([...list].map((e) => e.className)).toEqual(['qua_button button', 'qua_button button active', 'qua_button button']);
    expect([...list].map((e) => e.querySelector('.qua_button_name')?.textContent)).toEqual(['1080p', '1080p', '480p']);
    expect([...list[0].querySelectorAll('.tags .tag')].map((t) => t.textContent)).toEqual(q1080a.tags);
    expect([...list[1].querySelectorAll('.tags .tag')].map((t) => t.textContent)).toEqual(q1080b.tags);
    expect(list[2].querySelector('.tags')).toBeNull();
  });

  it('a pick stores the record as the current quality and closes the panel', () => {
    const { container, store } = open('quality');
    fireEvent.click(container.querySelectorAll('.qua_button')[2]);
    expect(common(store).currentQuality).toEqual(q480);
    expect(shown()).toBe('');
  });
});

const availability: AvailabilityEntry[] = [
  { translation: 'X', episode: 1, anime_id: 7, quality: 2160 },
  { translation: 'X', episode: 3, anime_id: 7, quality: 1080 },
  { translation: 'Studio Band', episode: 2, anime_id: 7, quality: 2160 },
];
const badgesOf = (entry: Element) =>
  [...entry.querySelectorAll('.episode_button_info_tag')].map((b) => [b.textContent, (b as HTMLElement).style.background, b.querySelector('.episode_button_info_tag_innertag') !== null]);

describe('the episodes list', () => {
  it('draws every episode with its place, picture and lines; badges for the current translation once the list answers', async () => {
    const answer = deferred<AvailabilityEntry[]>();
    const { container, availability: load } = open('episodes', vi.fn(() => answer.promise));
    const list = container.querySelectorAll('.episode_button');
    expect([...list].map((e) => e.querySelector('.episode_button_pre')?.textContent)).toEqual(['1', '2', '3']);
    expect([...list].map((e) => e.querySelector('.episode_button_info_title')?.textContent)).toEqual(['1 эпизод', '2 эпизод', '3 эпизод']);
    expect(list[0].querySelector('.episode_button_info_sub')?.textContent).toBe('1 сезон');
    // The picture says nothing the line beside it does not: no name of its own.
    expect((list[0].querySelector('img') as HTMLImageElement).alt).toBe('');
    expect([...list].map((e) => e.className)).toEqual(['button episode_button', 'button episode_button active', 'button episode_button']);
    expect([...list].map((e) => e.textContent?.includes('Выбрано'))).toEqual([false, true, false]);
    // No badges until the availability list answers.
    expect(container.querySelectorAll('.episode_button_info_tag')).toHaveLength(0);
    expect(load).toHaveBeenCalledWith(7, undefined, expect.any(AbortSignal));

    await act(async () => answer.resolve(availability));
    // Episode 2 is in 2160 only in another translation: no badge here.
    expect([...list].map(badgesOf)).toEqual([[['4K', '#e80031', false]], [], [['1080p', '#05ad61', false]]]);
  });

  it('a click picks the episode, keeps the translation and closes the list', () => {
    const { container, store } = open('episodes');
    expect([...container.querySelectorAll('.episode_button')].map((e) => e.getAttribute('aria-checked'))).toEqual(['false', 'true', 'false']);
    fireEvent.click(container.querySelectorAll('.episode_button')[2]);
    expect(common(store).currentEpisode).toEqual(episodes[2]);
    expect(common(store).currentTranslation).toEqual({ title: 'X', note: 'voice' });
    expect(shown()).toBe('');
  });
});

describe('the translations list', () => {
  it('preferred titles first, the kind under each title, "Выбрано" on the current one, and badges over all episodes', async () => {
    const { container } = open('translations', vi.fn(async () => availability));
    await act(async () => {});
    const list = [...container.querySelectorAll('.episode_button')];
    expect(list.map((e) => e.querySelector('.episode_button_info_title')?.textContent)).toEqual(['Studio Band', 'X', 'Crunchyroll']);
    expect(list.map((e) => e.querySelector('.episode_button_info_sub')?.textContent)).toEqual(['Озвучка', 'Озвучка', 'Субтитры']);
    expect(list.map((e) => e.className)).toEqual(['button episode_button', 'button episode_button active', 'button episode_button']);
    expect(list.map((e) => e.textContent?.includes('Выбрано'))).toEqual([false, true, false]);
    expect(list.map(badgesOf)).toEqual([
      [['4KPREMIUM', '#e80031', true]],
      [
        ['4KPREMIUM', '#e80031', true],
        ['1080p', '#05ad61', false],
      ],
      [],
    ]);
  });

  it('a click picks the translation and leaves the panel open for the next try', () => {
    const { store } = open('translations');
    fireEvent.click(screen.getByText('Crunchyroll'));
    expect(common(store).currentTranslation).toEqual({ title: 'Crunchyroll', note: 'subtitles' });
    expect(shown()).toBe('translations');
    fireEvent.click(screen.getByText('Studio Band'));
    expect(common(store).currentTranslation).toEqual({ title: 'Studio Band', note: 'voice' });
    expect(within(screen.getByText('Studio Band').closest('.episode_button') as HTMLElement).getByText('Выбрано')).toBeTruthy();
  });
});

describe('the availability list is asked afresh and late answers are dropped', () => {
  it('each showing asks again; an answer for a hidden list or a former anime is not drawn', async () => {
    const answers: Array<ReturnType<typeof deferred<AvailabilityEntry[]>>> = [];
    const signals: AbortSignal[] = [];
    const load = vi.fn((_id: number, _http: unknown, signal?: AbortSignal) => {
      signals.push(signal!);
      answers.push(deferred());
      return answers.at(-1)!.promise;
    });
    const { container, store } = open('translations', load);
    const badges = () => container.querySelectorAll('.episode_button_info_tag').length;

    // Hidden before it answered, then shown again: a new request, and the old answer stays away.
    fireEvent.click(container.querySelector('.video_obj_close') as HTMLElement);
    expect(signals[0].aborted).toBe(true);
    fireEvent.click(screen.getByText('reopen'));
    expect(load).toHaveBeenCalledTimes(2);
    await act(async () => answers[0].resolve(availability));
    expect(badges()).toBe(0);

    // Another anime while the second request is out: asked for it, the former answer dropped.
    act(() => void store.dispatch(setCurrentAnime({ ...anime, id: 8 })));
    expect(load).toHaveBeenCalledTimes(3);
    expect(load.mock.calls[2][0]).toBe(8);
    expect(signals[1].aborted).toBe(true);
    await act(async () => answers[1].resolve(availability));
    expect(badges()).toBe(0);
    await act(async () => answers[2].resolve([{ translation: 'X', episode: 1, anime_id: 8, quality: 1080 }]));
    expect(badges()).toBe(1);
  });
});

// What a screen reader says of each entry: its parts as drawn, each a
// phrase; the chosen one told by its checked state, not a word in its name.
describe('entry names', () => {
  it.each([
    { panel: 'speed', names: ['Назад', '0,25×', '0,5×', '1×', '1,25×', '1,5×', '2×'] },
    { panel: 'quality', names: ['Назад', '1080p, Загрузил: kira, Высокое, AniDUB', '1080p, Высокое, Источник: Kodik', '480p'] },
    { panel: 'episodes', names: ['1, 1 эпизод, 1 сезон, 4K', '2, 2 эпизод, 1 сезон', '3, 3 эпизод, 1 сезон, 1080p'] },
    { panel: 'translations', names: ['Studio Band, 4K PREMIUM, Озвучка', 'X, 4K PREMIUM, 1080p, Озвучка', 'Crunchyroll, Субтитры'] },
  ])('$panel', async ({ panel, names }) => {
    const { container } = open(panel, vi.fn(async () => availability));
    await act(async () => {});
    const items = [...container.querySelectorAll('[role^="menuitem"]')];
    expect(items.map((i) => i.getAttribute('aria-label') ?? i.textContent?.replace('arrow_back', '').trim())).toEqual(names);
    expect(items.filter((i) => i.getAttribute('aria-checked') === 'true')).toHaveLength(1);
  });
});

describe('loadAvailability reads the outside answer within bounds', () => {
  const limits = { maxBytes: 4000, maxEntries: 20, timeoutMs: 1500 };
  const listOf = (n: number) => Array.from({ length: n }, (_, i) => ({ translation: 'AniDUB', episode: i + 1, anime_id: 7, quality: 1080 }));
  let server: TestServer;
  let hang: (() => void) | undefined;
  beforeEach(async () => {
    server = await startServer();
  });
  afterEach(async () => {
    hang?.();
    hang = undefined;
    await server.close();
  });
  const http = () => axios.create({ baseURL: server.url });

  it.each([
    { name: 'a list at the count bound', body: listOf(20), length: 20 },
    { name: 'one entry past the count bound', body: listOf(21), length: 0 },
    { name: 'past the size bound', body: `[${' '.repeat(5000)}]`, length: 0 },
    { name: 'a body that is no list', body: { translation: 'AniDUB' }, length: 0 },
    { name: 'not JSON', body: '[{', length: 0 },
    { name: 'an error status', body: listOf(1), status: 500, length: 0 },
    { name: 'elements that are no entries are left out', body: [null, 3, ...listOf(2)], length: 2 },
  ])('$name gives $length entries', async ({ body, status, length }) => {
    server.routes['kodik/velmora/list/7'] = () => ({ body, status });
    expect(await loadAvailability(7, http(), undefined, limits)).toHaveLength(length);
  });

  it('a body past the size bound is cut off and answers nothing, one under it is read', async () => {
    const padded = (size: number) => JSON.stringify(listOf(1)).replace('[', `[${' '.repeat(size - JSON.stringify(listOf(1)).length)}`);
    server.routes['kodik/velmora/list/7'] = () => ({ body: padded(limits.maxBytes) });
    expect(await loadAvailability(7, http(), undefined, limits)).toHaveLength(1);
    server.routes['kodik/velmora/list/7'] = () => ({ body: padded(limits.maxBytes + 1) });
    expect(await loadAvailability(7, http(), undefined, limits)).toHaveLength(0);
  });

  it('a service that never answers gives an empty list after the time bound', async () => {
    server.routes['kodik/velmora/list/7'] = () => new Promise((ok) => (hang = () => ok({ drop: true })));
    const started = Date.now();
    expect(await loadAvailability(7, http(), undefined, limits)).toEqual([]);
    expect(Date.now() - started).toBeGreaterThanOrEqual(limits.timeoutMs - 100);
  });

  it('an abort by the caller ends the request with an empty list', async () => {
    server.routes['kodik/velmora/list/7'] = () => new Promise((ok) => (hang = () => ok({ drop: true })));
    const abort = new AbortController();
    const pending = loadAvailability(7, http(), abort.signal, { ...limits, timeoutMs: 60_000 });
    setTimeout(() => abort.abort(), 50);
    expect(await pending).toEqual([]);
  });
});

describe('keys in the panel', () => {
  it('a menu that takes the focus, moves with the arrows, starts a list on its chosen entry, and gives the focus back on Escape', () => {
    open('menu');
    const reopen = screen.getByRole('button', { name: 'reopen' });
    fireEvent.keyDown(document.activeElement!, { key: 'Escape' });
    expect(shown()).toBe('');
    reopen.focus();
    fireEvent.click(reopen);
    const menu = screen.getByRole('menu', { name: 'Настройки плеера' });
    expect(document.activeElement).toBe(screen.getByRole('menuitem', { name: 'Скорость воспроизведения' }));
    fireEvent.keyDown(document.activeElement!, { key: 'ArrowDown' });
    expect(document.activeElement).toBe(screen.getByRole('menuitem', { name: 'Качество' }));
    fireEvent.keyDown(document.activeElement!, { key: 'ArrowUp' });
    fireEvent.keyDown(document.activeElement!, { key: 'ArrowUp' });
    expect(document.activeElement?.textContent).toContain('Остальное');
    expect(menu.contains(document.activeElement)).toBe(true);
    fireEvent.click(screen.getByRole('menuitem', { name: 'Качество' }));
    // The list starts on the quality being played.
    const checked = screen.getAllByRole('menuitemradio').filter((e) => e.getAttribute('aria-checked') === 'true');
    expect(checked).toHaveLength(1);
    expect(document.activeElement).toBe(checked[0]);
    fireEvent.keyDown(document.activeElement!, { key: 'Escape' });
    expect(shown()).toBe('');
    expect(document.activeElement).toBe(reopen);
  });
});
