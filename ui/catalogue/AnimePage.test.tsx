import { act, fireEvent, screen, waitFor } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { AxiosError, AxiosHeaders } from 'axios';
import { apiClient } from '../core/api';
import { RETRY_TEXT, SERVICE_UNREACHABLE_TEXT } from '../core/ServiceUnreachable';
import { selectCurrentAnime, selectCurrentPageLoading, selectPageProps, setCurrentAnime, setPage, setPageProps } from '../core/store';
import type { Anime, InternetInfo } from '../core/types';
import { hostConfig, installFileBridge } from '../test/bridge';
import { renderWithProviders, stateWith } from '../test/render';
import { AnimeCard } from './AnimeCard';
import { AnimePage, BAN_NOTICE } from './AnimePage';

const title = (over: Partial<Anime> = {}): Anime => ({
  id: 5,
  titles: { russian: 'Тестовое аниме' },
  description: '[[Герой]] идёт [b]домой[/b]',
  poster: 'https://cdn.test/p/5.png',
  uhd: true,
  genres: [{ name: 'Экшен' }, { name: 'Драма' }, { name: 'Комедия' }],
  season: 'fall_2021',
  banned: false,
  ...over,
});

const episodes = [
  { ID: 'a', number: 1, anime_id: 5, translations: [{ translation: { title: 'AniDUB' } }, { translation: { title: 'X' } }] },
  { ID: 'b', number: 2, anime_id: 5, translations: [] },
];

// Answers by path; a missing path fails.
function answer(routes: Record<string, unknown>) {
  return vi.spyOn(apiClient, 'get').mockImplementation(async (path: string) => {
    if (!(path in routes)) throw new Error(`no answer for ${path}`);
    const body = routes[path];
    return { data: typeof body === 'function' ? await (body as () => unknown)() : body };
  });
}

function show(anime: Anime, internetInfo?: InternetInfo, cached: Anime[] = []) {
  installFileBridge({ 'animes.json': JSON.stringify(cached) }, hostConfig);
  return renderWithProviders(<AnimePage />, {
    preloadedState: stateWith({ currentPage: 'anime', pageProps: { id: anime.id }, currentAnime: anime, internetInfo }),
  });
}

describe('AnimePage', () => {
  beforeEach(() => vi.spyOn(console, 'error').mockImplementation(() => {}));

  it.each<[string, Error, boolean]>([
    ['no answer at all', new AxiosError('connect ECONNREFUSED', 'ERR_NETWORK'), true],
    ['an answer with an error status', new AxiosError('fail', 'ERR_BAD_RESPONSE', undefined, undefined, { status: 404, statusText: '', headers: {}, config: { headers: new AxiosHeaders() }, data: null }), false],
  ])('episodes that fail with %s: says the service cannot be reached: %s', async (_name, error, said) => {
    answer({ 'episodes/anime/5': () => Promise.reject(error), 'episodes/saves/anime/5?size=1': [] });
    const { container } = show(title());
    await waitFor(() => expect(container.querySelector('.immersive-list-anime-page-episodes-loader')).toBeNull());
    expect(screen.queryByText(SERVICE_UNREACHABLE_TEXT) !== null).toBe(said);
    expect(container.querySelectorAll('.immersive-list-anime-page-episodes-episode')).toHaveLength(0);
  });

  // Each row its own title: a record one row put into the anime cache must not draw the other's page.
  it.each([
    { name: 'no answer at all', id: 41, error: () => new AxiosError('connect ECONNREFUSED', 'ERR_NETWORK'), note: true },
    { name: 'an error status', id: 42, error: () => new AxiosError('fail', 'ERR_BAD_RESPONSE', undefined, undefined, { status: 500, statusText: '', headers: {}, config: { headers: new AxiosHeaders() }, data: null }), note: false },
  ])('a title no cache knows, asked for with $name: the network message ($note), and "Повторить" draws it', async ({ id, error, note }) => {
    let online = false;
    const get = answer({
      [`anime/ids?ids=${id}`]: () => (online ? [title({ id })] : Promise.reject(error())),
      [`episodes/anime/${id}`]: episodes,
      [`episodes/saves/anime/${id}?size=1`]: [],
    });
    installFileBridge({ 'animes.json': '[]' }, hostConfig);
    const { container } = renderWithProviders(<AnimePage />, { preloadedState: stateWith({ currentPage: 'anime', pageProps: { id } }) });
    await waitFor(() => expect(get).toHaveBeenCalledWith(`anime/ids?ids=${id}`));
    if (!note) {
      // The loading page stays, as before.
      await new Promise((r) => setTimeout(r, 50));
      expect(screen.queryByText(SERVICE_UNREACHABLE_TEXT)).toBeNull();
      expect(container.querySelector('.loading-page')).not.toBeNull();
      return;
    }
    const retry = await screen.findByRole('button', { name: RETRY_TEXT });
    expect(container.querySelector('.loading-page')).toBeNull();
    online = true;
    fireEvent.click(retry);
    await waitFor(() => expect(container.querySelector('.title-content-title')?.textContent).toBe('Тестовое аниме'));
    expect(get.mock.calls.filter((c) => c[0] === `anime/ids?ids=${id}`)).toHaveLength(2);
  });

  it('"Повторить" under the network message asks for the episodes again and draws them', async () => {
    let online = false;
    const get = answer({
      'episodes/anime/5': () => (online ? episodes : Promise.reject(new AxiosError('connect ECONNREFUSED', 'ERR_NETWORK'))),
      'episodes/saves/anime/5?size=1': [],
    });
    const { container } = show(title());
    const retry = await screen.findByRole('button', { name: RETRY_TEXT });
    online = true;
    fireEvent.click(retry);
    await waitFor(() => expect(container.querySelectorAll('.immersive-list-anime-page-episodes-episode')).toHaveLength(2));
    expect(screen.queryByText(SERVICE_UNREACHABLE_TEXT)).toBeNull();
    expect(get.mock.calls.filter((c) => c[0] === 'episodes/anime/5')).toHaveLength(2);
  });

  it('draws the title: tags, name, description, episodes', async () => {
    answer({ 'episodes/anime/5': episodes, 'episodes/saves/anime/5?size=1': [] });
    const { container } = show(title());
    expect([...container.querySelectorAll('.title-content-tags > div')].map((t) => t.textContent)).toEqual(['4K', 'Экшен/Драма', '2021']);
    expect(container.querySelector('.title-content-desc')?.textContent).toBe('Герой идёт домой');
    await waitFor(() => expect(container.querySelectorAll('.immersive-list-anime-page-episodes-episode')).toHaveLength(2));
    const rows = [...container.querySelectorAll('.immersive-list-anime-page-episodes-episode')].map((r) => r.textContent);
    expect(rows).toEqual(['11 эпизод2 озвучки', '22 эпизод0 озвучек']);
    expect(screen.getByText('Смотреть')).toBeDefined();
    expect(container.querySelector('.immersive-list-anime-poster')?.getAttribute('src')).toBe('https://img.example.test/cdn.test/p/5.png');
  });

  it.each([
    { description: undefined, shown: 'Нет описания' },
    { description: '', shown: 'Нет описания' },
    { description: '[spoiler]', shown: '' },
    { description: '[[Имя]]', shown: 'Имя' },
  ])('description $description shows $shown, on the page and on a card', async ({ description, shown }) => {
    answer({ 'episodes/anime/5': [], 'episodes/saves/anime/5?size=1': [] });
    const { container } = show(title({ description }));
    expect(container.querySelector('.title-content-desc')?.textContent).toBe(shown);
    const card = renderWithProviders(<AnimeCard anime={title({ description })} dispatch={vi.fn()} />);
    expect(card.container.querySelector('.index-block-content-element-info-desc')?.textContent).toBe(shown);
    await act(async () => {});
  });

  it.each([
    [754, '5 эп. (12:34)'],
    [3725, '5 эп. (01:02:05)'],
  ])('WatchButton resumes the save at %i s', async (time, text) => {
    answer({ 'episodes/anime/5': [], 'episodes/saves/anime/5?size=1': [null, { episode: { number: 5, anime_id: 5 }, time }] });
    const { store } = show(title());
    const button = await screen.findByText(text);
    fireEvent.click(button);
    expect(selectPageProps(store.getState())).toEqual({ id: 5, watch_save: { animeId: 5, episode: 5, time } });
    expect(selectCurrentPageLoading(store.getState())).toBe('player');
  });

  it('an episode row starts that episode from the beginning, even with a save', async () => {
    answer({ 'episodes/anime/5': episodes, 'episodes/saves/anime/5?size=1': [{ episode: { number: 2, anime_id: 5 }, time: 99 }] });
    const { store, container } = show(title());
    await screen.findByText('2 эп. (01:39)');
    fireEvent.click(container.querySelectorAll('.immersive-list-anime-page-episodes-episode')[1]);
    expect(selectPageProps(store.getState())).toEqual({ id: 5, watch_save: { animeId: 5, episode: 2, time: 0 } });
  });

  it('keys reach everything: the title is the heading, episode rows are named buttons, the poster opens in a dialog that Escape closes', async () => {
    answer({ 'episodes/anime/5': episodes, 'episodes/saves/anime/5?size=1': [] });
    show(title());
    screen.getByRole('heading', { level: 1, name: 'Тестовое аниме' });
    expect(document.title).toBe('Тестовое аниме — Velmora');
    // Each row's name starts with the number it shows, so "press 2" reaches it.
    await screen.findByRole('button', { name: '2, 2 эпизод, 0 озвучек' });
    screen.getByRole('button', { name: '1, 1 эпизод, 2 озвучки' });
    const zoom = screen.getByRole('button', { name: 'Открыть постер крупно' });
    zoom.focus();
    fireEvent.click(zoom);
    const dialog = screen.getByRole('dialog', { name: 'Постер' });
    expect(dialog.contains(document.activeElement)).toBe(true);
    fireEvent.keyDown(document.activeElement!, { key: 'Escape' });
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(document.activeElement).toBe(zoom);
    fireEvent.click(zoom);
    fireEvent.click(screen.getByRole('button', { name: 'Закрыть' }));
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('"Открыть на сайте" opens the title on the secondary web site', async () => {
    answer({ 'episodes/anime/5': [], 'episodes/saves/anime/5?size=1': [] });
    show(title());
    fireEvent.click(screen.getByText('Открыть на сайте'));
    await waitFor(() =>
      expect(window.__VELMORA__?.invoke).toHaveBeenCalledWith('plugin:opener|open_path', { path: `${hostConfig.site2Url}/anime/5` }),
    );
  });

  it('a failed save request leaves "Смотреть", which starts without a save', async () => {
    answer({ 'episodes/anime/5': [] });
    const { store } = show(title());
    fireEvent.click(screen.getByText('Смотреть'));
    expect(selectPageProps(store.getState())).toEqual({ id: 5 });
  });

  it.each([
    [true, 'ru', true],
    [true, 'KZ', true],
    [true, 'DE', false],
    [true, undefined, false],
    [false, 'RU', false],
  ])('banned %j in country %j: notice %j; the episodes work either way', async (banned, country, notice) => {
    answer({ 'episodes/anime/5': episodes, 'episodes/saves/anime/5?size=1': [] });
    const { container } = show(title({ banned }), country === undefined ? undefined : { country });
    expect(container.querySelector('.ban_alert')?.textContent).toBe(notice ? BAN_NOTICE : undefined);
    expect(container.querySelectorAll('.watch_button, .watch_button2')).toHaveLength(notice ? 0 : 2);
    await waitFor(() => expect(container.querySelectorAll('.immersive-list-anime-page-episodes-episode')).toHaveLength(2));
  });

  it('shows the cached record first, then the fresh one, which it caches', async () => {
    let release!: (v: unknown) => void;
    const fresh = title({ id: 9, titles: { russian: 'Свежая запись' } });
    answer({
      'anime/ids?ids=9': () => new Promise((ok) => (release = ok)),
      'episodes/anime/9': [],
      'episodes/saves/anime/9?size=1': [],
    });
    const { files } = installFileBridge({ 'animes.json': JSON.stringify([title({ id: 9, titles: { russian: 'Из кэша' } })]) }, hostConfig);
    const { store } = renderWithProviders(<AnimePage />, { preloadedState: stateWith({ currentPage: 'anime', pageProps: { id: 9 } }) });
    expect(document.querySelector('.loading-page')).not.toBeNull();
    await screen.findByText('Из кэша');
    await act(async () => release([fresh]));
    await screen.findByText('Свежая запись');
    expect(selectCurrentAnime(store.getState())).toEqual(fresh);
    await waitFor(() => expect(JSON.parse(files.get('animes.json') ?? '[]').map((a: Anime) => a.titles?.russian)).toEqual(['Свежая запись']));
  });

  // The user leaves before anime/ids answers; the record of title 9 still
  // reaches the cache, and the store unless another title is wanted by then.
  const other = title({ id: 7, titles: { russian: 'Другое' } });
  it.each([
    { name: 'to the home page by the sidebar', leave: [setPage('index')], current: 9 },
    { name: 'by the title bar home button', leave: [setPage('index'), setPageProps(undefined)], current: 9 },
    { name: 'to another title by its card', leave: [setCurrentAnime(undefined), setPageProps({ id: 7 }), setPage('anime')], current: undefined },
    { name: 'to another title that is current', leave: [setCurrentAnime(other), setPageProps({ id: 7 })], current: 7 },
  ])('a late answer after leaving $name: cached, current title $current', async ({ leave, current }) => {
    let release!: (v: unknown) => void;
    const fresh = title({ id: 9, titles: { russian: 'Свежая запись' } });
    answer({ 'anime/ids?ids=9': () => new Promise((ok) => (release = ok)), 'episodes/anime/9': [], 'episodes/saves/anime/9?size=1': [] });
    const { files } = installFileBridge({ 'animes.json': '[]' }, hostConfig);
    const { store, unmount } = renderWithProviders(<AnimePage />, { preloadedState: stateWith({ currentPage: 'anime', pageProps: { id: 9 } }) });
    await waitFor(() => expect(release).toBeDefined());
    unmount();
    for (const action of leave) store.dispatch(action);
    await act(async () => release([fresh]));
    await waitFor(() => expect(JSON.parse(files.get('animes.json') ?? '[]').map((a: Anime) => a.id)).toEqual([9]));
    expect(selectCurrentAnime(store.getState())?.id).toBe(current);
  });

  it('a deep link to another title while one is current: the new record replaces it', async () => {
    const fresh = title({ id: 9, titles: { russian: 'Свежая запись' } });
    answer({ 'anime/ids?ids=9': [fresh], 'episodes/anime/5': [], 'episodes/saves/anime/5?size=1': [], 'episodes/anime/9': [], 'episodes/saves/anime/9?size=1': [] });
    const { store } = show(title());
    act(() => {
      store.dispatch(setPageProps({ id: 9 }));
    });
    await screen.findByText('Свежая запись');
    expect(selectCurrentAnime(store.getState())).toEqual(fresh);
  });
});
