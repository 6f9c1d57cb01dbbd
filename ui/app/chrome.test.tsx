import { act, fireEvent, render, screen } from '@testing-library/react';
import { useEffect, useState } from 'react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { hostConfig, installBridge } from '../test/bridge';
import { clearCookies, setCookies } from '../test/cookies';
import { renderWithProviders, stateWith } from '../test/render';
import { PageHeading } from '../core/a11y';
import { ContextMenuBlocker } from '../core/ContextMenuBlocker';
import { LOADING_STEP_MS } from '../core/LoadingPage';
import { NAV_ENTRIES } from '../core/NavigationSidebar';
import { PAGES, type PageTable } from './pages';
import { RootView } from './RootView';
import { selectCurrentPage, selectPageProps, setUserInfo, type CommonFields } from '../core/store';
import { TITLE_BUTTON_NAMES, TitleBar } from '../core/TitleBar';
import type { UserInfo } from '../core/types';

const demo: UserInfo = { id: 'u-1', username: 'demo', level: 3, sub: false };
const pages: PageTable = { ...PAGES, index: () => <p>home page</p>, search: () => <p>search page</p> };

beforeEach(() => {
  clearCookies();
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

function renderRoot(fields: Partial<CommonFields> = {}) {
  const bridge = installBridge({ ...hostConfig, mediaUrl: 'https://media.example.test/' });
  const result = renderWithProviders(<RootView pages={pages} />, { preloadedState: stateWith({ userInfo: demo, ...fields }) });
  const q = (selector: string) => result.container.querySelector(selector);
  const active = () => [...result.container.querySelectorAll('.navigation-button.active')].map((b) => b.textContent);
  return { ...result, bridge, q, active };
}

describe('navigation sidebar', () => {
  it('marks the current page, none during the loading step, then the new page', () => {
    vi.useFakeTimers();
    const { active, store } = renderRoot();
    expect([...document.querySelectorAll('.navigation-button')].map((b) => b.textContent)).toEqual(
      NAV_ENTRIES.map(({ icon, label }) => icon + label),
    );
    expect(active()).toEqual(['homeГлавная']);

    fireEvent.click(screen.getByRole('button', { name: 'Поиск' }));
    expect(selectCurrentPage(store.getState())).toBe('loading');
    expect(active()).toEqual([]);
    act(() => vi.advanceTimersByTime(LOADING_STEP_MS));
    expect(active()).toEqual(['searchПоиск']);
    screen.getByText('search page');
  });

  it('widens its labels and user box while the pointer is over it', () => {
    const { q } = renderRoot();
    const hidden = () => [...document.querySelectorAll('.closed_no_display')].filter((e) => !e.classList.contains('hover'));
    expect(hidden()).toHaveLength(NAV_ENTRIES.length + 1);
    fireEvent.mouseEnter(q('.navigation')!);
    expect(hidden()).toHaveLength(0);
    expect(q('.navigation-content-group.hover .navigation-button')).not.toBeNull();
    fireEvent.mouseLeave(q('.navigation')!);
    expect(hidden()).toHaveLength(NAV_ENTRIES.length + 1);
  });

  it('opens for the keys as for the pointer: focus inside widens it, and its controls have Russian names', () => {
    const { q } = renderRoot({ userInfo: { ...demo, sub: true } });
    const hidden = () => [...document.querySelectorAll('.closed_no_display')].filter((e) => !e.classList.contains('hover'));
    const profile = screen.getByRole('button', { name: 'Мой профиль: demo' });
    fireEvent.focus(profile);
    expect(hidden()).toHaveLength(0);
    expect(q('.navigation')!.classList.contains('focus-inside')).toBe(true);
    expect(screen.getByRole('navigation', { name: 'Меню' })).toBe(q('.navigation'));
    screen.getByRole('button', { name: 'Настройки' });
    screen.getByRole('button', { name: 'Выйти из аккаунта' });
    expect(screen.getByRole('button', { name: 'Главная' }).getAttribute('aria-current')).toBe('page');
    fireEvent.blur(profile, { relatedTarget: document.body });
    expect(hidden()).toHaveLength(NAV_ENTRIES.length + 1);
  });

  it('a page that arrives gives the focus to its own region, named by its heading, and holds it on the frame until then', () => {
    vi.useFakeTimers();
    const withHeading: PageTable = { ...pages, search: () => <PageHeading title="search heading">search heading</PageHeading> };
    installBridge({ ...hostConfig, mediaUrl: 'https://media.example.test/' });
    renderWithProviders(<RootView pages={withHeading} />, { preloadedState: stateWith({ userInfo: demo }) });
    expect(document.activeElement).toBe(screen.getByRole('main'));
    const entry = screen.getByRole('button', { name: 'Поиск' });
    entry.focus();
    fireEvent.click(entry);
    act(() => vi.advanceTimersByTime(LOADING_STEP_MS));
    expect(document.activeElement).toBe(screen.getByRole('region', { name: 'search heading' }));
  });

  it('a page whose name the store already knows is a named region from its first frame: the focus goes there, never to the frame, and the name stays', () => {
    vi.useFakeTimers();
    const seen: Array<string | null> = [];
    function Later() {
      const [shown, setShown] = useState(false);
      useEffect(() => {
        // What the region is as the page's own first effect runs.
        const region = document.querySelector('[data-page-region]');
        seen.push(region && `${region.getAttribute('role')} ${region.getAttribute('aria-label')}`);
        setTimeout(() => setShown(true), 100);
      }, []);
      return shown ? <PageHeading title="fresh heading">fresh heading</PageHeading> : null;
    }
    const Known = Object.assign(Later, { regionName: (state: { common: { common: CommonFields } }) => state.common.common.pageProps?.name as string | undefined });
    const table: PageTable = { ...pages, my: Known };
    installBridge({ ...hostConfig, mediaUrl: 'https://media.example.test/' });
    const { store } = renderWithProviders(<RootView pages={table} />, { preloadedState: stateWith({ userInfo: demo, pageProps: { name: 'known title' } as never }) });
    const focused: Array<Element | null> = [];
    document.addEventListener('focusin', (event) => focused.push(event.target as Element), true);
    fireEvent.click(screen.getByRole('button', { name: 'Библиотека' }));
    act(() => vi.advanceTimersByTime(LOADING_STEP_MS));
    const region = screen.getByRole('region', { name: 'known title' });
    expect(seen).toEqual(['region known title']);
    expect(document.activeElement).toBe(region);
    act(() => vi.advanceTimersByTime(200));
    // The heading came and took nothing: same region, same name, focus kept.
    expect(screen.getByRole('heading', { name: 'fresh heading' })).toBeTruthy();
    expect(screen.getByRole('region', { name: 'known title' })).toBe(region);
    expect(document.activeElement).toBe(region);
    expect(focused.filter((e) => e === screen.getByRole('main'))).toEqual([]);
    expect(store.getState().common.common.currentPage).toBe('my');
  });

  it('a page whose heading comes later holds the focus on the frame, then gives it to a region of its own', () => {
    vi.useFakeTimers();
    function Later() {
      const [shown, setShown] = useState(false);
      useEffect(() => void setTimeout(() => setShown(true), 100), []);
      return shown ? <PageHeading title="later heading">later heading</PageHeading> : null;
    }
    const table: PageTable = { ...pages, search: () => <PageHeading title="search heading">search heading</PageHeading>, my: Later };
    installBridge({ ...hostConfig, mediaUrl: 'https://media.example.test/' });
    renderWithProviders(<RootView pages={table} />, { preloadedState: stateWith({ userInfo: demo }) });
    fireEvent.click(screen.getByRole('button', { name: 'Поиск' }));
    act(() => vi.advanceTimersByTime(LOADING_STEP_MS));
    const first = screen.getByRole('region', { name: 'search heading' });
    fireEvent.click(screen.getByRole('button', { name: 'Библиотека' }));
    act(() => vi.advanceTimersByTime(LOADING_STEP_MS));
    expect(document.activeElement).toBe(screen.getByRole('main'));
    // The heading is drawn; the region takes the focus a frame later, once
    // the web view knows it by its name.
    act(() => vi.advanceTimersByTime(100));
    expect(document.activeElement).toBe(screen.getByRole('main'));
    act(() => vi.advanceTimersByTime(50));
    const region = screen.getByRole('region', { name: 'later heading' });
    expect(document.activeElement).toBe(region);
    expect(region).not.toBe(first);
    expect(first.isConnected).toBe(false);
  });

  it.each([
    { name: 'a free user', user: demo, badge: '.nav-user-info-info', text: '3 уровень', segment: 'demo' },
    { name: 'a Premium user', user: { ...demo, sub: true }, badge: '.nav-subscription-premium', text: 'PREMIUM', segment: 'demo' },
    { name: 'a name that needs encoding', user: { ...demo, username: 'a b/c' }, badge: '.nav-user-info-info', text: '3 уровень', segment: 'a%20b%2Fc' },
    // A dot segment would take the address out of media/user/.
    { name: 'a user named ".."', user: { ...demo, username: '..' }, badge: '.nav-user-info-info', text: '3 уровень', segment: '' },
  ])('the user box of $name', ({ user, badge, text, segment }) => {
    const { q } = renderRoot({ userInfo: user });
    expect(q(`.nav-user-left .nav-user-info ${badge}`)?.textContent).toBe(text);
    expect(q('.nav-subscription-premium, .nav-user-info-info')).toBe(q(badge));
    expect(q('.nav-user-info-username')?.textContent).toBe(user.username);
    expect((q('.nav-user-avatar') as HTMLElement).style.backgroundImage).toBe(
      `url("https://media.example.test/media/user/${segment}/60")`,
    );
  });

  it.each([
    { name: 'the box', target: '.nav-user-info-username', page: 'profile' },
    { name: 'the box outside its profile button', target: '.nav-user', page: 'profile' },
    { name: 'the settings control', target: '.nav-user-settings', page: 'settings' },
  ])('a click on $name opens the $page page with the own user name', ({ target, page }) => {
    const { q, store } = renderRoot({ pageProps: { id: 5 } });
    const settings = q('.nav-user-settings')!;
    if (target === '.nav-user-settings') fireEvent.mouseEnter(settings);
    fireEvent.click(q(target)!);
    expect(store.getState().common.common.currentPageLoading).toBe(page);
    expect(selectPageProps(store.getState())).toEqual({ username: 'demo' });
  });

  it('sign-out shows the login screen and the next sign-in starts at the home page', () => {
    setCookies('access=A; refresh=R; refreshTime=1');
    vi.useFakeTimers();
    const { q, store } = renderRoot({ currentPage: 'settings', currentPageLoading: 'settings', pageProps: { username: 'demo' } });
    fireEvent.click(q('.nav-user-exit:not(.nav-user-settings)')!);
    expect(q('.auth_container')).not.toBeNull();
    expect(q('.page.fs')).toBeNull();
    expect(document.cookie).toBe('');
    // The click on the control is not also a click on the box: no profile is on its way.
    expect(store.getState().common.common.currentPageLoading).not.toBe('profile');

    act(() => store.dispatch(setUserInfo({ ...demo, id: 'u-2', username: 'mio' })));
    screen.getByText('home page');
    expect(selectCurrentPage(store.getState())).toBe('index');
    expect(selectPageProps(store.getState())).toBeUndefined();
    expect(q('.navigation-button.active')?.textContent).toBe('homeГлавная');
  });
});

describe('title bar', () => {
  // The root view also talks to other services; only the window's calls count here.
  const windowCalls = (bridge: ReturnType<typeof installBridge>) =>
    bridge.invoke.mock.calls.filter(([name]) => name.startsWith('plugin:window|'));

  it.each([
    { icon: 'minimize', command: 'plugin:window|minimize' },
    { icon: 'stop', command: 'plugin:window|toggle_maximize' },
    { icon: 'close', command: 'plugin:window|close' },
  ])('$icon asks the window for $command', ({ icon, command }) => {
    const { bridge } = renderRoot();
    fireEvent.click(screen.getByRole('button', { name: TITLE_BUTTON_NAMES[icon as keyof typeof TITLE_BUTTON_NAMES] }));
    expect(windowCalls(bridge)).toEqual([[command, undefined]]);
  });

  it('is the drag area itself, with home on the left and the window buttons on the right', () => {
    const { q } = renderRoot();
    const bar = q('.titlebar')!;
    expect(bar.hasAttribute('data-velmora-drag-region')).toBe(true);
    expect(bar.querySelectorAll('[data-velmora-drag-region]')).toHaveLength(0);
    const icons = (part: string) => [...bar.querySelectorAll(`.titlebar-part.${part} .titlebar-button`)].map((b) => b.textContent);
    expect([icons('titlebar-left'), icons('titlebar-right')]).toEqual([['home'], ['minimize', 'stop', 'close']]);
  });

  it('home opens the home page and clears the page properties', () => {
    installBridge();
    const { store } = renderWithProviders(<TitleBar />, {
      preloadedState: stateWith({ currentPage: 'anime', pageProps: { id: 3 } }),
    });
    fireEvent.click(screen.getByRole('button', { name: 'На главную' }));
    expect(store.getState().common.common.currentPageLoading).toBe('index');
    expect(selectPageProps(store.getState())).toBeUndefined();
  });

  it('a refused operation is swallowed', async () => {
    const { bridge } = renderRoot();
    bridge.invoke.mockRejectedValue('plugin:window|close not allowed');
    fireEvent.click(screen.getByRole('button', { name: 'Закрыть' }));
    await act(async () => {});
    expect(windowCalls(bridge)).toHaveLength(1);
    expect(screen.getByRole('button', { name: 'Закрыть' }).isConnected).toBe(true);
  });
});

describe('context menu blocker', () => {
  const key = (init: KeyboardEventInit) => {
    const e = new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init });
    document.body.dispatchEvent(e);
    return e.defaultPrevented;
  };

  it.each([
    { name: 'Ctrl+Shift+I', init: { key: 'I', ctrlKey: true, shiftKey: true }, blocked: true },
    { name: 'Ctrl+Shift+J', init: { key: 'J', ctrlKey: true, shiftKey: true }, blocked: true },
    { name: 'Ctrl+U', init: { key: 'U', ctrlKey: true }, blocked: true },
    { name: 'F12', init: { key: 'F12' }, blocked: true },
    { name: 'Shift+F12', init: { key: 'F12', shiftKey: true }, blocked: true },
    { name: 'Ctrl+Shift+i (lower case)', init: { key: 'i', ctrlKey: true, shiftKey: true }, blocked: false },
    { name: 'Ctrl+u (lower case)', init: { key: 'u', ctrlKey: true }, blocked: false },
    { name: 'Ctrl+I without Shift', init: { key: 'I', ctrlKey: true }, blocked: false },
    { name: 'Shift+U without Ctrl', init: { key: 'U', shiftKey: true }, blocked: false },
    { name: 'a plain letter', init: { key: 'a' }, blocked: false },
  ])('$name blocked: $blocked', ({ init, blocked }) => {
    render(<ContextMenuBlocker />);
    expect(key(init)).toBe(blocked);
  });

  it('blocks the context menu everywhere while mounted, and nothing after', () => {
    const { unmount } = render(<ContextMenuBlocker />);
    const menu = () => {
      const e = new MouseEvent('contextmenu', { bubbles: true, cancelable: true, button: 2 });
      document.body.dispatchEvent(e);
      return e.defaultPrevented;
    };
    expect(menu()).toBe(true);
    unmount();
    expect(menu()).toBe(false);
    expect(key({ key: 'F12' })).toBe(false);
  });
});
