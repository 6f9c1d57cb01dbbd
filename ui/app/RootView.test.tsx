import { act, fireEvent } from '@testing-library/react';
import { useEffect } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { renderWithProviders, stateWith } from '../test/render';
import { LOADING_STEP_MS, LoadingPage } from '../core/LoadingPage';
import { PAGES, type PageTable } from './pages';
import { PAGE_FAULT_BACK, PAGE_FAULT_TEXT } from './PageBoundary';
import { RootView } from './RootView';
import { selectCurrentPage, selectCurrentPageLoading, setPage, setUserInfo, type CommonFields } from '../core/store';
import type { PageId, UserInfo } from '../core/types';

const user: UserInfo = { id: 'u1', username: 'kira', level: 3 };

// Stand-ins for pages built elsewhere; each says which page is on screen.
const testPages: PageTable = {
  ...PAGES,
  index: () => <p>home page</p>,
  search: () => <p>search page</p>,
  friends: () => <p>friends page</p>,
  player: () => <p>player page</p>,
  'player-kodik': () => <p>kodik page</p>,
};

function renderRoot(fields: Partial<CommonFields>) {
  const result = renderWithProviders(<RootView pages={testPages} />, { preloadedState: stateWith(fields) });
  const q = (selector: string) => result.container.querySelector(selector);
  return { ...result, q };
}

describe('root decision', () => {
  it.each([
    { name: 'signed in on home', fields: { userInfo: user }, titleBar: true, login: false, sidebar: true, page: 'home page' },
    { name: 'user unset', fields: { userInfo: undefined, currentPage: 'search' as PageId }, titleBar: true, login: true },
    { name: 'user null (unreadable cache)', fields: { userInfo: null }, titleBar: true, login: true },
    { name: 'player page', fields: { userInfo: user, currentPage: 'player' as PageId }, titleBar: true, login: false, sidebar: false, page: 'player page' },
    { name: 'embedded player page', fields: { userInfo: user, currentPage: 'player-kodik' as PageId }, titleBar: true, login: false, sidebar: false, page: 'kodik page' },
    {
      name: 'loading step towards the embedded player',
      fields: { userInfo: user, currentPage: 'loading' as PageId, currentPageLoading: 'player-kodik' as PageId },
      titleBar: true, login: false, sidebar: true, loader: true,
    },
    {
      name: 'loading step towards the player',
      fields: { userInfo: user, currentPage: 'loading' as PageId, currentPageLoading: 'player' as PageId },
      titleBar: true, login: false, sidebar: true, loader: true,
    },
    { name: 'fullscreen player', fields: { userInfo: user, currentPage: 'player' as PageId, fullscreen: true }, titleBar: false, login: false, sidebar: false, page: 'player page' },
    { name: 'fullscreen signed out', fields: { userInfo: null, fullscreen: true }, titleBar: false, login: true },
    { name: 'unknown page id', fields: { userInfo: user, currentPage: 'nope' as PageId }, titleBar: true, login: false, sidebar: true },
    { name: 'page id naming an Object member', fields: { userInfo: user, currentPage: 'constructor' as PageId }, titleBar: true, login: false, sidebar: true },
  ])('$name', ({ fields, titleBar, login, sidebar = false, page, loader = false }) => {
    const { q } = renderRoot(fields);

    expect(q('.titlebar') !== null).toBe(titleBar);
    expect(q('.auth_container') !== null).toBe(login);
    const frame = q('.page.fs');
    expect(frame !== null).toBe(!login);
    if (!frame) return;

    expect(frame.querySelector('.navigation') !== null).toBe(sidebar);
    expect(frame.querySelector('.loader') !== null).toBe(loader);
    expect(frame.querySelector('p')?.textContent).toBe(page);
    // Nothing but the sidebar and the main region, holding the one page, lives in the frame.
    expect(frame.children).toHaveLength(Number(sidebar) + 1);
    const main = frame.querySelector(':scope > main')!;
    expect(main.children).toHaveLength(Number(page !== undefined || loader));
  });
});

describe('the page frame belongs to the user', () => {
  it('another user id mounts the page anew; a fresh record of the same user does not', () => {
    const mounts: string[] = [];
    const Counting = () => {
      useEffect(() => void mounts.push('mounted'), []);
      return <p>counting page</p>;
    };
    const { store } = renderWithProviders(<RootView pages={{ ...testPages, friends: Counting }} />, {
      preloadedState: stateWith({ userInfo: user, currentPage: 'friends' }),
    });
    expect(mounts).toHaveLength(1);
    act(() => void store.dispatch(setUserInfo({ ...user, level: 4 })));
    expect(mounts).toHaveLength(1);
    act(() => void store.dispatch(setUserInfo({ id: 'u2', username: 'mio', level: 1 })));
    expect(mounts).toHaveLength(2);
  });
});

describe('a page that fails', () => {
  it('leaves the title bar and the sidebar, shows a plain message, and the way back opens the home page', () => {
    vi.useFakeTimers();
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
    const Broken = (): never => {
      throw new TypeError("Cannot read properties of null (reading 'titles')");
    };
    const { container, store, getByText } = renderWithProviders(<RootView pages={{ ...testPages, friends: Broken }} />, {
      preloadedState: stateWith({ userInfo: user, currentPage: 'friends', pageProps: { id: 3 } }),
    });
    const q = (selector: string) => container.querySelector(selector);
    expect(q('.titlebar')).not.toBeNull();
    expect(q('.page.fs .navigation')).not.toBeNull();
    expect(q('.page-fault-text')?.textContent).toBe(PAGE_FAULT_TEXT);
    expect(logged.mock.calls.some(([first]) => first === 'Page failed:')).toBe(true);

    fireEvent.click(getByText(PAGE_FAULT_BACK));
    expect(selectCurrentPageLoading(store.getState())).toBe('index');
    expect(store.getState().common.common.pageProps).toBeUndefined();
    act(() => void vi.advanceTimersByTime(LOADING_STEP_MS));
    expect(q('.page-fault')).toBeNull();
    getByText('home page');

    // The sidebar still works: the failing page fails again, alone.
    fireEvent.click([...document.querySelectorAll('.navigation-button')].find((b) => b.textContent?.includes('Друзья'))!);
    act(() => void vi.advanceTimersByTime(LOADING_STEP_MS));
    expect(q('.page-fault')).not.toBeNull();
    expect(q('.navigation')).not.toBeNull();
  });
});

describe('text selection', () => {
  it('a selection made on one page is gone once the page changes', () => {
    const { store, getByText } = renderRoot({ userInfo: user });
    const range = document.createRange();
    range.selectNodeContents(getByText('home page'));
    window.getSelection()!.addRange(range);
    expect(window.getSelection()!.toString()).toBe('home page');
    act(() => store.dispatch(setPage('search')));
    expect(window.getSelection()!.toString()).toBe('');
  });
});

describe('loading step', () => {
  it('ends on the target 500 ms after the loading page mounts', () => {
    vi.useFakeTimers();
    const { store, q, getByText } = renderRoot({ userInfo: user });
    getByText('home page');

    act(() => store.dispatch(setPage('search')));
    expect(q('.loader')).not.toBeNull();
    expect(q('p')).toBeNull();

    act(() => vi.advanceTimersByTime(LOADING_STEP_MS - 1));
    expect(selectCurrentPage(store.getState())).toBe('loading');

    act(() => vi.advanceTimersByTime(1));
    expect(selectCurrentPage(store.getState())).toBe('search');
    getByText('search page');
    expect(q('.loader')).toBeNull();
  });

  it('a page change to the page on screen mounts it anew after the step', () => {
    vi.useFakeTimers();
    const { store, q, getByText } = renderRoot({ userInfo: user });
    const before = getByText('home page');

    act(() => store.dispatch(setPage('index')));
    expect(before.isConnected).toBe(false);
    expect(q('.loader')).not.toBeNull();

    act(() => vi.advanceTimersByTime(LOADING_STEP_MS));
    expect(getByText('home page')).not.toBe(before);
  });

  it('a second setPage during the step changes only the remembered target', () => {
    vi.useFakeTimers();
    const { store, getByText } = renderRoot({ userInfo: user });

    act(() => store.dispatch(setPage('search')));
    act(() => vi.advanceTimersByTime(200));
    act(() => store.dispatch(setPage('friends')));
    expect(selectCurrentPage(store.getState())).toBe('loading');
    expect(selectCurrentPageLoading(store.getState())).toBe('friends');

    // Still 500 ms from the first mount, and still the first target.
    act(() => vi.advanceTimersByTime(LOADING_STEP_MS - 200));
    expect(selectCurrentPage(store.getState())).toBe('search');
    getByText('search page');

    act(() => vi.advanceTimersByTime(5 * LOADING_STEP_MS));
    expect(selectCurrentPage(store.getState())).toBe('search');
  });

  it.each([
    {
      name: 'the loading page is unmounted',
      start: () => {
        const r = renderWithProviders(<LoadingPage />, {
          preloadedState: stateWith({ userInfo: user, currentPage: 'loading', currentPageLoading: 'search' }),
        });
        return { store: r.store, leave: () => r.unmount() };
      },
    },
    {
      name: 'signing out replaces the page frame',
      start: () => {
        const r = renderRoot({ userInfo: user });
        act(() => r.store.dispatch(setPage('search')));
        return { store: r.store, leave: () => r.store.dispatch(setUserInfo(null)) };
      },
    },
  ])('when $name before 500 ms, the step never ends', ({ start }) => {
    vi.useFakeTimers();
    const { store, leave } = start();
    act(() => vi.advanceTimersByTime(LOADING_STEP_MS - 100));
    act(() => leave());
    act(() => vi.advanceTimersByTime(5 * LOADING_STEP_MS));
    expect(selectCurrentPage(store.getState())).toBe('loading');
  });
});
