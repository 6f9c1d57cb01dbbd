import { act, fireEvent, screen, waitFor } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { AxiosError, AxiosHeaders } from 'axios';
import { apiClient } from '../core/api';
import { RETRY_TEXT, SERVICE_UNREACHABLE_TEXT } from '../core/ServiceUnreachable';
import { selectCurrentPageLoading, selectPageProps } from '../core/store';
import type { UserInfo } from '../core/types';
import { installFileBridge } from '../test/bridge';
import { renderWithProviders } from '../test/render';
import {
  FriendsPage,
  MAX_PAGE_BUTTONS,
  NO_FRIENDS_TEXT,
  NO_REQUESTS_TEXT,
  NO_USERS_FOUND_TEXT,
  SEARCH_PAUSE_MS,
  pageCount,
} from './FriendsPage';

const user = (username: string, level: number, sub = false): UserInfo => ({ id: `id-${username}`, username, level, sub });
const NOW = 1_800_000_000;
const friends = ['a b', 'mei', 'sora', 'ren', 'aoi', 'kaito', 'nana', 'riku', 'emi', 'haru', 'yuki'].map((n, i) => user(n, i + 1, true));

type Answer = { data: unknown } | Error;
let routes: Record<string, (path: string) => Answer | Promise<Answer>>;
const calls: string[] = [];

function fakeService() {
  const answer = async (method: string, path: string) => {
    calls.push(`${method} ${path}`);
    const key = Object.keys(routes).find((k) => `${method} ${path}`.startsWith(k));
    const result = key ? await routes[key](path) : new Error(`404 ${path}`);
    if (result instanceof Error) throw result;
    return result;
  };
  vi.spyOn(apiClient, 'get').mockImplementation((path) => answer('GET', path) as never);
  vi.spyOn(apiClient, 'put').mockImplementation((path) => answer('PUT', path) as never);
}

const rows = (container: HTMLElement, half: number) =>
  [...container.querySelectorAll('.friends-block-content')[half].querySelectorAll('.friends-block-element')].map((row) =>
    [...row.querySelectorAll('.friends-block-element-main-info > *')].map((e) => e.textContent),
  );

beforeEach(() => {
  calls.length = 0;
  vi.spyOn(Date, 'now').mockReturnValue(NOW * 1000);
  routes = {
    'GET users/friends/my': (path) => {
      const page = Number(new URL(path, 'https://x/').searchParams.get('page'));
      return { data: { content: friends.slice(page * 5, page * 5 + 5).map((target) => ({ target })), count: friends.length } };
    },
    'GET events/presense': () => ({
      data: [
        { username: 'a b', updated_at: NOW - 40, anime_title: 'Старое', episode: 1, translation: 'X', time: 1 },
        { username: 'a b', updated_at: NOW - 10, anime_title: 'Клинок', episode: 4, translation: 'AniLibria', time: 3909 },
        { username: 'mei', updated_at: NOW - 31, anime_title: 'Клинок', episode: 4, translation: 'AniLibria', time: 5 },
      ],
    }),
    'GET users/friends/requests/received': () => ({ data: [{ id: 1, sender: user('haru', 1, true) }, { id: 2, sender: user('taro', 2) }] }),
  };
  fakeService();
});

describe('FriendsList', () => {
  it('shows friends with their presence, pages of five, and no request for the page shown', async () => {
    const { files } = installFileBridge();
    const { container } = renderWithProviders(<FriendsPage />);
    await waitFor(() => expect(rows(container, 0)).toHaveLength(5));
    await waitFor(() => expect(rows(container, 0)[0]).toEqual(['a b', 'смотрит Клинок, 4 серия, AniLibria, 01:05:09']));
    expect(rows(container, 0).slice(1, 3)).toEqual([
      ['mei', 'онлайн'],
      // No presence: the level only, never the Premium badge.
      ['sora', '3 уровень'],
    ]);
    expect(container.querySelector('.friends-block-content .index-page-block-title')!.textContent).toBe('Друзья (11)');
    expect(calls).toContain('GET events/presense?users=a%20b,mei,sora,ren,aoi');

    const buttons = [...container.querySelectorAll('.pages-list-page')] as HTMLButtonElement[];
    expect(buttons.map((b) => b.textContent)).toEqual(['1', '2', '3']);
    const friendPages = () => calls.filter((c) => c.startsWith('GET users/friends/my'));
    fireEvent.click(buttons[0]);
    expect(friendPages()).toEqual(['GET users/friends/my?size=5&page=0']);
    fireEvent.click(buttons[2]);
    await waitFor(() => expect(rows(container, 0).map((r) => r[0])).toEqual(['yuki']));
    expect(friendPages()).toEqual(['GET users/friends/my?size=5&page=0', 'GET users/friends/my?size=5&page=2']);
    await waitFor(() => expect(JSON.parse(files.get('users.json') ?? '[]')).toHaveLength(6 + 2));
  });

  it('keeps what it shows when a page or the presence fails', async () => {
    installFileBridge();
    routes['GET events/presense'] = () => new Error('offline');
    const { container } = renderWithProviders(<FriendsPage />);
    await waitFor(() => expect(rows(container, 0)).toHaveLength(5));
    expect(rows(container, 0)[0]).toEqual(['a b', '1 уровень']);
    routes['GET users/friends/my'] = () => new Error('offline');
    fireEvent.click(container.querySelectorAll('.pages-list-page')[1]);
    await waitFor(() => expect(calls.filter((c) => c.startsWith('GET users/friends/my'))).toHaveLength(2));
    await waitFor(() => expect(container.querySelector('.friends-block-content .loader')).toBeNull());
    expect(rows(container, 0).map((r) => r[0])).toEqual(['a b', 'mei', 'sora', 'ren', 'aoi']);
  });

  it.each<[string, Error, boolean]>([
    ['no answer at all', new AxiosError('connect ECONNREFUSED', 'ERR_NETWORK'), true],
    ['an answer with an error status', new AxiosError('fail', 'ERR_BAD_RESPONSE', undefined, undefined, { status: 500, statusText: '', headers: {}, config: { headers: new AxiosHeaders() }, data: null }), false],
  ])('a first page that fails with %s: says the service cannot be reached: %s', async (_name, error, said) => {
    installFileBridge();
    routes['GET users/friends/my'] = () => error;
    const { container } = renderWithProviders(<FriendsPage />);
    await waitFor(() => expect(calls.filter((c) => c.startsWith('GET users/friends/my'))).toHaveLength(1));
    await waitFor(() => expect(container.querySelector('.friends-block-content .loader')).toBeNull());
    expect(screen.queryByText(SERVICE_UNREACHABLE_TEXT) !== null).toBe(said);
  });

  it.each([
    { count: undefined, pages: 0 },
    { count: 0, pages: 0 },
    { count: 5, pages: 1 },
    { count: 11, pages: 3 },
    { count: 1e12, pages: MAX_PAGE_BUTTONS },
    { count: Number.NaN, pages: 0 },
  ])('$count friends give $pages page buttons', ({ count, pages }) => {
    expect(pageCount(count)).toBe(pages);
  });
});

describe('FriendRequestsList', () => {
  it('accepts a request in place; the button does not open the profile, the row does', async () => {
    installFileBridge();
    let accept!: (a: Answer) => void;
    routes['PUT users/friends/requests/'] = () => new Promise((ok) => (accept = ok));
    const { container, store } = renderWithProviders(<FriendsPage />);
    await waitFor(() => expect(rows(container, 1)).toEqual([['haru', '1 уровеньPREMIUM'], ['taro', '2 уровень']]));

    fireEvent.click(screen.getAllByText('Принять')[0]);
    expect(container.querySelector('.friend-requests-buttons .loader')).not.toBeNull();
    expect(selectCurrentPageLoading(store.getState())).toBe('index');
    await act(async () => accept({ data: null }));
    expect(screen.getByText('Заявка принята')).toBeDefined();
    fireEvent.click(screen.getByText('Заявка принята'));
    expect(calls.filter((c) => c.startsWith('PUT'))).toEqual(['PUT users/friends/requests/haru']);
    expect(rows(container, 1)).toHaveLength(2);

    routes['PUT users/friends/requests/'] = () => new Error('500');
    fireEvent.click(screen.getByText('Принять'));
    await waitFor(() => expect(screen.getByText('Ошибка')).toBeDefined());

    fireEvent.click(container.querySelectorAll('.friends-block-content')[1].querySelectorAll('.friends-block-element')[1]);
    expect(selectPageProps(store.getState())).toEqual({ username: 'taro' });
    expect(selectCurrentPageLoading(store.getState())).toBe('profile');
  });
});

describe('user search', () => {
  it('searches once, 1.5 s after the last letter, for the whole name as one path segment', async () => {
    installFileBridge();
    routes['GET app2/users/search/'] = () => ({ data: { content: [user('kira', 12, true), { nope: 1 }] } });
    vi.useFakeTimers();
    const { container } = renderWithProviders(<FriendsPage />);
    const input = container.querySelector('.search_input') as HTMLInputElement;
    const text = 'ki/r a?';
    for (let i = 1; i <= text.length; i++) {
      fireEvent.change(input, { target: { value: text.slice(0, i) } });
      act(() => void vi.advanceTimersByTime(SEARCH_PAUSE_MS - 1));
    }
    expect(container.querySelector('.friends-block-split-page')).toBeNull();
    expect(screen.getByText(`Поиск "${text}":`)).toBeDefined();
    expect(container.querySelector('.search_loader')).not.toBeNull();
    await act(async () => void vi.advanceTimersByTime(1));
    expect(calls.filter((c) => c.includes('search'))).toEqual(['GET app2/users/search/ki%2Fr%20a%3F']);
    const found = [...container.querySelectorAll('.index-block-content .friends-block-element')].map((r) => r.textContent);
    expect(found).toEqual(['kira12 уровеньPREMIUM']);
    expect(container.querySelector('.search_loader')).toBeNull();
  });

  it.each(['.', '..'])('a search for %j sends nothing and stops loading', async (text) => {
    installFileBridge();
    vi.useFakeTimers();
    const { container } = renderWithProviders(<FriendsPage />);
    const input = container.querySelector('.search_input') as HTMLInputElement;
    fireEvent.change(input, { target: { value: 'x' } });
    fireEvent.change(input, { target: { value: text } });
    await act(async () => void vi.advanceTimersByTime(SEARCH_PAUSE_MS * 2));
    expect(calls.filter((c) => c.includes('search'))).toEqual([]);
    expect(container.querySelector('.search_loader')).toBeNull();
  });

  it('shows only the newest search, and the lists anew once the box is empty', async () => {
    installFileBridge();
    let first!: (a: Answer) => void;
    routes['GET app2/users/search/old'] = () => new Promise((ok) => (first = ok));
    routes['GET app2/users/search/new'] = () => ({ data: { content: [user('new', 1)] } });
    vi.useFakeTimers();
    const { container } = renderWithProviders(<FriendsPage />);
    const input = container.querySelector('.search_input') as HTMLInputElement;
    fireEvent.change(input, { target: { value: 'old' } });
    await act(async () => void vi.advanceTimersByTime(SEARCH_PAUSE_MS));
    fireEvent.change(input, { target: { value: 'new' } });
    await act(async () => void vi.advanceTimersByTime(SEARCH_PAUSE_MS));
    await act(async () => first({ data: { content: [user('old', 1)] } }));
    const found = () => [...container.querySelectorAll('.friends-block-element-main-info-username')].map((e) => e.textContent);
    expect(found()).toEqual(['new']);

    const listLoads = () => calls.filter((c) => c.startsWith('GET users/friends/')).length;
    const before = listLoads();
    fireEvent.change(input, { target: { value: '' } });
    await act(async () => void vi.advanceTimersByTime(SEARCH_PAUSE_MS));
    expect(container.querySelector('.friends-block-split-page')).not.toBeNull();
    expect(listLoads()).toBe(before + 2);
    expect(calls.filter((c) => c.includes('search'))).toHaveLength(2);
  });
});

describe('nothing found, or no service', () => {
  const offline = () => new AxiosError('connect ECONNREFUSED', 'ERR_NETWORK');
  const half = (container: HTMLElement, i: number) => container.querySelectorAll<HTMLElement>('.friends-block-content')[i];
  const says = (element: HTMLElement, text: string) => element.textContent?.includes(text) ?? false;
  beforeEach(() => vi.spyOn(console, 'error').mockImplementation(() => {}));

  it('with the service away: each list says so with "Повторить", the heading holds no empty count; a retry brings each back', async () => {
    installFileBridge();
    let online = false;
    const friendsRoute = routes['GET users/friends/my'];
    const requestsRoute = routes['GET users/friends/requests/received'];
    routes['GET users/friends/my'] = (path) => (online ? friendsRoute(path) : offline());
    routes['GET users/friends/requests/received'] = (path) => (online ? requestsRoute(path) : offline());
    const { container } = renderWithProviders(
      <main>
        <FriendsPage />
      </main>,
    );
    await waitFor(() => expect(screen.getAllByRole('button', { name: RETRY_TEXT })).toHaveLength(2));
    expect(half(container, 0).querySelector('.index-page-block-title')!.textContent).toBe('Друзья ');
    expect([says(half(container, 0), SERVICE_UNREACHABLE_TEXT), says(half(container, 1), SERVICE_UNREACHABLE_TEXT)]).toEqual([true, true]);

    online = true;
    fireEvent.click(half(container, 0).querySelector('.retry_button')!);
    await waitFor(() => expect(rows(container, 0)).toHaveLength(5));
    expect(half(container, 0).querySelector('.index-page-block-title')!.textContent).toBe('Друзья (11)');
    expect(says(half(container, 0), SERVICE_UNREACHABLE_TEXT)).toBe(false);
    // The other list waits for its own button.
    expect(says(half(container, 1), SERVICE_UNREACHABLE_TEXT)).toBe(true);
    fireEvent.click(half(container, 1).querySelector('.retry_button')!);
    await waitFor(() => expect(rows(container, 1)).toHaveLength(2));
    expect(screen.queryByText(SERVICE_UNREACHABLE_TEXT)).toBeNull();
  });

  it('an account with no friends and no requests says so, without "Повторить"', async () => {
    installFileBridge();
    routes['GET users/friends/my'] = () => ({ data: { content: [], count: 0 } });
    routes['GET users/friends/requests/received'] = () => ({ data: [] });
    const { container } = renderWithProviders(<FriendsPage />);
    await waitFor(() => expect(says(half(container, 1), NO_REQUESTS_TEXT)).toBe(true));
    await waitFor(() => expect(says(half(container, 0), NO_FRIENDS_TEXT)).toBe(true));
    expect(half(container, 0).querySelector('.index-page-block-title')!.textContent).toBe('Друзья (0)');
    expect(screen.queryByText(SERVICE_UNREACHABLE_TEXT)).toBeNull();
    expect(screen.queryByRole('button', { name: RETRY_TEXT })).toBeNull();
  });

  it.each([
    { name: 'an empty answer', route: () => ({ data: { content: [] } }), text: NO_USERS_FOUND_TEXT, retry: false },
    { name: 'no answer at all', route: () => offline(), text: SERVICE_UNREACHABLE_TEXT, retry: true },
  ])('a user search with $name says "$text"', async ({ route, text, retry }) => {
    installFileBridge();
    routes['GET app2/users/search/'] = route;
    vi.useFakeTimers();
    const { container } = renderWithProviders(<FriendsPage />);
    const input = container.querySelector('.search_input') as HTMLInputElement;
    fireEvent.change(input, { target: { value: 'никто' } });
    expect(screen.queryByText(text)).toBeNull();
    await act(async () => void vi.advanceTimersByTime(SEARCH_PAUSE_MS));
    expect(screen.getByText(text)).toBeDefined();
    expect(screen.queryByRole('button', { name: RETRY_TEXT }) !== null).toBe(retry);
    if (!retry) return;
    routes['GET app2/users/search/'] = () => ({ data: { content: [user('nikto', 2)] } });
    fireEvent.click(screen.getByRole('button', { name: RETRY_TEXT }));
    await act(async () => void vi.advanceTimersByTime(0));
    expect(calls.filter((c) => c.includes('search'))).toHaveLength(2);
    expect([...container.querySelectorAll('.friends-block-element-main-info-username')].map((e) => e.textContent)).toEqual(['nikto']);
    expect(screen.queryByText(text)).toBeNull();
  });
});
