import { act, fireEvent, screen, waitFor } from '@testing-library/react';
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { LiveRegion } from '../core/a11y';
import { apiClient } from '../core/api';
import { selectHomePageLists } from '../core/store';
import type { Anime } from '../core/types';
import { hostConfig, installFileBridge } from '../test/bridge';
import { startServer, type Answer, type TestServer } from '../test/httpServer';
import { renderWithProviders } from '../test/render';
import { HOME_BLOCKS, HomePage } from './HomePage';
import { MyListPage, NOTHING_WATCHED_TEXT } from './MyListPage';
import { NOTHING_FOUND_TEXT, SEARCH_PAUSE_MS, SearchPage } from './SearchPage';
import { AxiosError, AxiosHeaders } from 'axios';
import { RETRY_TEXT, SERVICE_UNREACHABLE_TEXT } from '../core/ServiceUnreachable';

const anime = (id: number, name: string): Anime => ({ id, titles: { russian: name }, description: `about ${name}` });
const names = (container: HTMLElement) =>
  [...container.querySelectorAll('.index-block-content')].map((block) =>
    [...block.querySelectorAll('.index-block-content-element-info-title')].map((t) => t.textContent),
  );
const spinners = (container: HTMLElement) => container.querySelectorAll('.index-page-block-title .loader').length;

let api: TestServer;
// Every block answers from here; a held answer lets a test look in between.
let answer: (path: string) => Answer | Promise<Answer>;

beforeAll(async () => {
  api = await startServer(Object.fromEntries(['anime/filter'].map((p) => [p, (r) => answer(r.path)])));
});
afterAll(() => api.close());

describe('HomePage', () => {
  let files: Map<string, string>;
  beforeEach(() => {
    api.requests.length = 0;
    window.innerWidth = 1024;
    ({ files } = installFileBridge(
      { 'home_0.json': JSON.stringify([anime(1, 'Кэш один'), anime(2, 'Кэш два')]), 'home_2.json': '{damaged' },
      { ...hostConfig, apiUrl: api.url },
    ));
  });

  it('shows each block its cached list first, then the answer, and writes the answer back', async () => {
    let release!: () => void;
    const held = new Promise<void>((ok) => (release = ok));
    const fresh = Array.from({ length: 15 }, (_, i) => anime(100 + i, `Новое ${i}`));
    answer = async () => (await held, { body: fresh });

    const { container, store } = renderWithProviders(<HomePage />);
    await waitFor(() => expect(names(container)).toEqual([['Кэш один', 'Кэш два'], [], [], []]));
    await waitFor(() => expect(spinners(container)).toBe(4));
    // A paragraph may not hold the spinner's blocks (the parser would split it).
    expect(container.querySelector('p .loader')).toBeNull();

    release();
    // 1024 px: three columns, two rows.
    const shown = fresh.slice(0, 6).map((a) => a.titles!.russian);
    await waitFor(() => expect(names(container)).toEqual([shown, shown, shown, shown]));
    await waitFor(() => expect(spinners(container)).toBe(0));
    expect(selectHomePageLists(store.getState()).map((l) => l.title).sort()).toEqual(HOME_BLOCKS.map((b) => b.title).sort());
    expect(api.requests.map((r) => r.path)).toEqual(Array(4).fill('anime/filter'));
    await waitFor(() => {
      for (const block of HOME_BLOCKS) expect(JSON.parse(files.get(block.cacheFile) ?? 'null')).toEqual(fresh);
      expect(JSON.parse(files.get('animes.json') ?? '[]')).toHaveLength(15);
    });
  });

  it('keeps the cached list and drops the spinner when the request fails', async () => {
    answer = () => ({ status: 500 });
    const { container } = renderWithProviders(<HomePage />);
    await waitFor(() => expect(api.requests).toHaveLength(4));
    await waitFor(() => expect(spinners(container)).toBe(0));
    expect(names(container)).toEqual([['Кэш один', 'Кэш два'], [], [], []]);
    expect(files.get('home_0.json')).toContain('Кэш один');
  });

  it('drops bad records of the cache and of the answer; the good ones show', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    files.set('home_0.json', JSON.stringify([null, anime(1, 'Кэш один'), { id: 999999 }, 'text', anime(2, 'Кэш два')]));
    let release!: () => void;
    const held = new Promise<void>((ok) => (release = ok));
    answer = async () => (await held, { body: [anime(3, 'Новый'), null, { id: 4, titles: null }, 7] });
    const { container } = renderWithProviders(<HomePage />);
    await waitFor(() => expect(names(container)[0]).toEqual(['Кэш один', 'Кэш два']));
    release();
    await waitFor(() => expect(names(container)).toEqual([['Новый'], ['Новый'], ['Новый'], ['Новый']]));
    // Only good records are written back.
    await waitFor(() => expect(JSON.parse(files.get('home_0.json') ?? 'null')).toEqual([anime(3, 'Новый')]));
    expect(warn).toHaveBeenCalledWith('home_0.json: 3 bad record(s) dropped');
  });

  it('follows the window width: ten cards above 1900 px', async () => {
    answer = () => ({ body: Array.from({ length: 15 }, (_, i) => anime(i + 1, `T${i}`)) });
    const { container } = renderWithProviders(<HomePage />);
    await waitFor(() => expect(names(container).map((b) => b.length)).toEqual([6, 6, 6, 6]));
    act(() => {
      window.innerWidth = 1901;
      window.dispatchEvent(new Event('resize'));
    });
    expect(names(container).map((b) => b.length)).toEqual([10, 10, 10, 10]);
    act(() => {
      window.innerWidth = 500;
      window.dispatchEvent(new Event('resize'));
    });
    expect(names(container).map((b) => b.length)).toEqual([2, 2, 2, 2]);
  });
});

describe('SearchPage', () => {
  beforeEach(() => installFileBridge({}, { ...hostConfig, apiUrl: api.url }));

  it('sends one request 1.5 s after the last keystroke, the keyword whole', async () => {
    vi.useFakeTimers();
    const get = vi.spyOn(apiClient, 'get').mockResolvedValue({ data: [anime(7, 'Найдено')] });
    const { container } = renderWithProviders(<SearchPage />);
    const input = container.querySelector('.search_input') as HTMLInputElement;
    const text = 'a&b#c+d e';
    for (let i = 1; i <= text.length; i++) {
      fireEvent.change(input, { target: { value: text.slice(0, i) } });
      expect(container.querySelector('.search_loader')).not.toBeNull();
      act(() => void vi.advanceTimersByTime(SEARCH_PAUSE_MS - 1));
    }
    expect(get).not.toHaveBeenCalled();
    expect(screen.getByText(`Поиск "${text}":`)).toBeDefined();
    await act(async () => void vi.advanceTimersByTime(1));
    expect(get).toHaveBeenCalledTimes(1);
    const path = get.mock.calls[0][0];
    const query = new URL(path, 'https://api.test/').searchParams;
    expect([...query.entries()]).toEqual([
      ['keyword', text],
      ['limit', '10'],
      ['page', '0'],
    ]);
    expect(names(container)).toEqual([['Найдено']]);
    expect(container.querySelector('.search_loader')).toBeNull();
  });

  it('shows the good records of an answer that holds bad ones, and says how many it found', async () => {
    vi.useFakeTimers();
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    vi.spyOn(apiClient, 'get').mockResolvedValue({ data: [null, anime(7, 'Найдено'), { id: 8, description: 5 }, 'x'] });
    renderWithProviders(<LiveRegion />);
    const { container } = renderWithProviders(<SearchPage />);
    // The field is named for screen readers and has the focus at once.
    expect(document.activeElement).toBe(screen.getByRole('textbox', { name: 'Название аниме' }));
    fireEvent.change(container.querySelector('.search_input') as HTMLInputElement, { target: { value: 'k' } });
    await act(async () => void vi.advanceTimersByTime(SEARCH_PAUSE_MS));
    expect(names(container)).toEqual([['Найдено']]);
    await act(async () => void vi.advanceTimersByTime(50));
    expect(document.querySelector('[data-live="polite"]')?.textContent).toBe('Найдено: 1 результат');
  });

  it('keeps loading while a later search waits out its pause, and stops once the last answer is in', async () => {
    vi.useFakeTimers();
    const held: Array<() => void> = [];
    vi.spyOn(apiClient, 'get').mockImplementation(
      (path: string) => new Promise((ok) => held.push(() => ok({ data: [anime(path.includes('ab') ? 2 : 1, path)] }))),
    );
    const { container } = renderWithProviders(<SearchPage />);
    const input = container.querySelector('.search_input') as HTMLInputElement;
    const loading = () => container.querySelector('.search_loader') !== null;
    fireEvent.change(input, { target: { value: 'a' } });
    await act(async () => void vi.advanceTimersByTime(SEARCH_PAUSE_MS));
    fireEvent.change(input, { target: { value: 'ab' } });
    // The first answer lands while the second search is still scheduled.
    await act(async () => held[0]());
    expect(loading()).toBe(true);
    await act(async () => void vi.advanceTimersByTime(SEARCH_PAUSE_MS));
    expect(loading()).toBe(true);
    await act(async () => held[1]());
    expect(loading()).toBe(false);
  });

  it('keeps the previous results when a search fails; an empty field asks with an empty keyword', async () => {
    vi.useFakeTimers();
    const get = vi
      .spyOn(apiClient, 'get')
      .mockResolvedValueOnce({ data: [anime(1, 'Первый')] })
      .mockRejectedValueOnce(new Error('offline'));
    const { container } = renderWithProviders(<SearchPage />);
    const input = container.querySelector('.search_input') as HTMLInputElement;
    fireEvent.change(input, { target: { value: 'x' } });
    await act(async () => void vi.advanceTimersByTime(SEARCH_PAUSE_MS));
    fireEvent.change(input, { target: { value: '' } });
    expect(screen.getByText('Начните писать')).toBeDefined();
    await act(async () => void vi.advanceTimersByTime(SEARCH_PAUSE_MS));
    expect(get.mock.calls.map((c) => c[0])).toEqual([
      'anime/search?keyword=x&limit=10&page=0',
      'anime/search?keyword=&limit=10&page=0',
    ]);
    expect(names(container)).toEqual([['Первый']]);
    expect(container.querySelector('.search_loader')).toBeNull();
  });
});

describe('MyListPage', () => {
  beforeEach(() => installFileBridge({}, { ...hostConfig, apiUrl: api.url }));

  it('asks for the first 15 of 20 recent ids and shows the answer in its order, caching nothing', async () => {
    const ids = Array.from({ length: 20 }, (_, i) => 300 + i);
    const get = vi.spyOn(apiClient, 'get').mockImplementation(async (path: string) => {
      if (path === 'episodes/saves/recently') return { data: ids };
      return { data: [anime(305, 'Второй'), anime(300, 'Первый')] };
    });
    const { container } = renderWithProviders(<MyListPage />);
    await waitFor(() => expect(names(container)).toEqual([['Второй', 'Первый']]));
    expect(get.mock.calls.map((c) => c[0])).toEqual(['episodes/saves/recently', `anime/ids?ids=${ids.slice(0, 15).join(',')}`]);
    expect(container.querySelector('.search_loader')).toBeNull();
    expect(window.__VELMORA__?.invoke).not.toHaveBeenCalledWith('write_json', expect.anything());
  });

  it('asks only for whole-number ids and shows only good records', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const get = vi.spyOn(apiClient, 'get').mockImplementation(async (path: string) => {
      if (path === 'episodes/saves/recently') return { data: [300, null, { id: 1 }, '7,8', 301] };
      return { data: [anime(300, 'Первый'), null, { id: 301 }] };
    });
    const { container } = renderWithProviders(<MyListPage />);
    await waitFor(() => expect(names(container)).toEqual([['Первый']]));
    expect(get.mock.calls.map((c) => c[0])).toEqual(['episodes/saves/recently', 'anime/ids?ids=300,301']);
  });

  it('stops the spinner and shows no cards when the first request fails', async () => {
    const get = vi.spyOn(apiClient, 'get').mockRejectedValue(new Error('offline'));
    const { container } = renderWithProviders(<MyListPage />);
    await waitFor(() => expect(container.querySelector('.search_loader')).toBeNull());
    expect(get).toHaveBeenCalledTimes(1);
    expect(names(container)).toEqual([[]]);
    expect(screen.getByText('Недавно смотрели')).toBeDefined();
  });
});

// How a failure looks to the page: no answer at all, or an answer with an error status.
const noAnswerAtAll = () => new AxiosError('connect ECONNREFUSED', 'ERR_NETWORK');
const errorStatus = () =>
  new AxiosError('fail', 'ERR_BAD_RESPONSE', undefined, undefined, {
    status: 500,
    statusText: '',
    headers: {},
    config: { headers: new AxiosHeaders() },
    data: null,
  });
const shownNote = () =>
  screen.queryByText(SERVICE_UNREACHABLE_TEXT) ? 'unreachable' : screen.queryByText(NOTHING_FOUND_TEXT) || screen.queryByText(NOTHING_WATCHED_TEXT) ? 'nothing' : 'none';

describe('nothing found, or no service', () => {
  beforeEach(() => {
    installFileBridge({}, { ...hostConfig, apiUrl: api.url });
    vi.spyOn(console, 'error').mockImplementation(() => {});
  });

  it.each([
    { name: 'an empty answer', answer: () => Promise.resolve({ data: [] }), note: 'nothing', retry: false },
    { name: 'no answer at all', answer: () => Promise.reject(noAnswerAtAll()), note: 'unreachable', retry: true },
    { name: 'an error status', answer: () => Promise.reject(errorStatus()), note: 'none', retry: false },
  ])('search, after $name, shows $note', async ({ answer: result, note, retry }) => {
    vi.useFakeTimers();
    vi.spyOn(apiClient, 'get').mockImplementation(result);
    const { container } = renderWithProviders(<SearchPage />);
    fireEvent.change(container.querySelector('.search_input') as HTMLInputElement, { target: { value: 'нет такого' } });
    // Nothing is said while the search waits out its pause.
    expect(shownNote()).toBe('none');
    await act(async () => void vi.advanceTimersByTime(SEARCH_PAUSE_MS));
    expect(shownNote()).toBe(note);
    expect(screen.queryByRole('button', { name: RETRY_TEXT }) !== null).toBe(retry);
  });

  it('search: "Повторить" asks again at once for the text in the field; the answer replaces the note', async () => {
    vi.useFakeTimers();
    const get = vi
      .spyOn(apiClient, 'get')
      .mockRejectedValueOnce(noAnswerAtAll())
      .mockResolvedValueOnce({ data: [anime(9, 'Вернулось')] });
    const { container } = renderWithProviders(<SearchPage />);
    const input = container.querySelector('.search_input') as HTMLInputElement;
    fireEvent.change(input, { target: { value: 'ве' } });
    await act(async () => void vi.advanceTimersByTime(SEARCH_PAUSE_MS));
    fireEvent.click(screen.getByRole('button', { name: RETRY_TEXT }));
    expect(document.activeElement).toBe(input);
    await act(async () => void vi.advanceTimersByTime(0));
    expect(get.mock.calls.map((c) => c[0])).toEqual(['anime/search?keyword=%D0%B2%D0%B5&limit=10&page=0', 'anime/search?keyword=%D0%B2%D0%B5&limit=10&page=0']);
    expect(names(container)).toEqual([['Вернулось']]);
    expect(shownNote()).toBe('none');
  });

  it('search: a note speaks of the text in the field, not of one typed before', async () => {
    vi.useFakeTimers();
    vi.spyOn(apiClient, 'get').mockResolvedValue({ data: [] });
    const { container } = renderWithProviders(<SearchPage />);
    const input = container.querySelector('.search_input') as HTMLInputElement;
    fireEvent.change(input, { target: { value: 'a' } });
    await act(async () => void vi.advanceTimersByTime(SEARCH_PAUSE_MS));
    expect(shownNote()).toBe('nothing');
    fireEvent.change(input, { target: { value: 'ab' } });
    expect(shownNote()).toBe('none');
    fireEvent.change(input, { target: { value: '' } });
    await act(async () => void vi.advanceTimersByTime(SEARCH_PAUSE_MS));
    // An empty field says "Начните писать", not that nothing was found.
    expect(shownNote()).toBe('none');
  });

  it.each([
    { name: 'an empty list', first: () => Promise.resolve({ data: [] }), note: 'nothing', retry: false },
    { name: 'no answer at all', first: () => Promise.reject(noAnswerAtAll()), note: 'unreachable', retry: true },
    { name: 'an error status', first: () => Promise.reject(errorStatus()), note: 'none', retry: false },
  ])('my list, after $name, shows $note', async ({ first, note, retry }) => {
    vi.spyOn(apiClient, 'get').mockImplementation(async (path: string) =>
      path === 'episodes/saves/recently' ? first() : { data: [] },
    );
    const { container } = renderWithProviders(<MyListPage />);
    await waitFor(() => expect(container.querySelector('.search_loader')).toBeNull());
    expect(shownNote()).toBe(note);
    expect(screen.queryByRole('button', { name: RETRY_TEXT }) !== null).toBe(retry);
  });

  it('my list: "Повторить" sends both requests again and shows the cards', async () => {
    let online = false;
    const get = vi.spyOn(apiClient, 'get').mockImplementation(async (path: string) => {
      if (!online) throw noAnswerAtAll();
      return { data: path === 'episodes/saves/recently' ? [300] : [anime(300, 'Первый')] };
    });
    const { container } = renderWithProviders(
      <main>
        <MyListPage />
      </main>,
    );
    const retry = await screen.findByRole('button', { name: RETRY_TEXT });
    online = true;
    fireEvent.click(retry);
    await waitFor(() => expect(names(container)).toEqual([['Первый']]));
    expect(get.mock.calls.map((c) => c[0])).toEqual(['episodes/saves/recently', 'episodes/saves/recently', 'anime/ids?ids=300']);
    expect(shownNote()).toBe('none');
    // The focus waits on the page, not on the body.
    expect(document.activeElement).not.toBe(document.body);
  });
});
