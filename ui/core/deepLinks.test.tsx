import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { act, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { hostConfig, installBridge } from '../test/bridge';
import { clearCookies } from '../test/cookies';
import { startServer, type TestServer } from '../test/httpServer';
import { renderWithProviders, stateWith } from '../test/render';
import { BROWSER_SIGN_IN_MS, currentSignInOffer, endBrowserSignIn, noteBrowserSignIn, resetAuthLinks } from './authLinks';
import { readCookie } from './cookies';
import { DEEP_LINK_EVENT, escapeForLog, redactLink, routeDeepLink } from './deepLinks';
import { RootView } from '../app/RootView';
import { USER_PATH, signOut, startSession } from './session';
import { LOGIN_PATH } from './signIn';
import { makeStore, selectCurrentPageLoading, selectPageProps, selectUserInfo, type RootState } from './store';
import type { BridgeEvent } from './native';
import type { UserInfo } from './types';

const user: UserInfo = { id: 'u-1', username: 'kira', level: 4 };
let api: TestServer;

beforeAll(async () => {
  api = await startServer({ [USER_PATH]: () => ({ body: user }), i: () => ({ body: {} }) });
});
afterAll(() => api.close());
let log: ReturnType<typeof vi.spyOn>;
beforeEach(() => {
  clearCookies();
  resetAuthLinks();
  api.requests.length = 0;
  log = vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

const before = { currentPage: 'index' as const, currentPageLoading: 'index' as const, pageProps: { id: 7 } };
const route = (payload: unknown) => {
  installBridge({ ...hostConfig, apiUrl: api.url });
  const store = makeStore(stateWith(before));
  store.dispatch(routeDeepLink(payload));
  return store;
};
const page = (s: { getState(): RootState }) => ({
  page: selectCurrentPageLoading(s.getState()),
  props: selectPageProps(s.getState()),
});
const unchanged = { page: 'index', props: { id: 7 } };

describe('routeDeepLink', () => {
  it.each([
    { name: 'profile', payload: ['velm://profile?username=mio'], to: { page: 'profile', props: { username: 'mio' } } },
    { name: 'profile without a name', payload: ['velm://profile/'], to: { page: 'profile', props: { username: '' } } },
    { name: 'profile named by its path', payload: ['velm://profile/%D0%BC%D0%B8%D0%BE'], to: { page: 'profile', props: { username: 'мио' } } },
    { name: 'the query name beats the path', payload: ['velm://profile/x?username=mio'], to: { page: 'profile', props: { username: 'mio' } } },
    { name: 'a path of two segments names nobody', payload: ['velm://profile/a/b'], to: { page: 'profile', props: { username: '' } } },
    { name: 'a broken escape names nobody', payload: ['velm://profile/%E0%A4%A'], to: { page: 'profile', props: { username: '' } } },
    { name: 'title', payload: ['velm://anime?id=42'], to: { page: 'anime', props: { id: 42 } } },
    { name: 'title without id', payload: ['velm://anime/42'], to: { page: 'anime', props: { id: 0 } } },
    { name: 'title with a non-numeric id', payload: ['velm://anime?id=abc'], to: { page: 'anime', props: { id: 0 } } },
    { name: 'only the first link counts', payload: ['velm://anime?id=1', 'velm://profile?username=x'], to: { page: 'anime', props: { id: 1 } } },
    { name: 'profile beats anime', payload: ['velm://profile?username=anime'], to: { page: 'profile', props: { username: 'anime' } } },
    { name: 'a match anywhere in the link', payload: ['https://x.test/?next=anime&id=5'], to: { page: 'anime', props: { id: 5 } } },
    { name: 'empty list', payload: [], to: unchanged },
    { name: 'not a URL', payload: ['anime?id=3'], to: unchanged },
    { name: 'nothing known', payload: ['velm://friends'], to: unchanged },
    { name: 'auth beats anime', payload: ['velm://auth?next=anime&id=3'], to: unchanged },
    { name: 'not a list', payload: { url: 'velm://anime?id=3' }, to: unchanged },
  ])('$name', ({ payload, to }) => {
    const store = route(payload);
    expect(page(store)).toEqual(to);
    expect(document.cookie).toBe('');
  });

  it('an auth link after the user\'s own browser sign-in signs in at once: cookies, then users/me with the new token', async () => {
    noteBrowserSignIn();
    const store = route(['velm://auth/?access=AT%2B1&refresh=RT-1&next=anime&id=9']);
    expect([readCookie('access'), readCookie('refresh')]).toEqual(['AT+1', 'RT-1']);
    await waitFor(() => expect(selectUserInfo(store.getState())).toEqual(user));
    expect(api.requests.find((r) => r.path === USER_PATH)?.authorization).toBe('Bearer AT+1');
    expect(page(store)).toEqual(unchanged);
    expect(currentSignInOffer()).toBeUndefined();
  });

  it('an auth link nobody asked for here stores nothing: it names its account and waits for the user', async () => {
    const store = route(['velm://auth?access=AT-X&refresh=RT-X']);
    await waitFor(() => expect(currentSignInOffer()?.user).toEqual(user));
    expect(document.cookie).toBe('');
    expect(selectUserInfo(store.getState())).toBeUndefined();
    // Asked with the link's token alone, before anything is stored.
    expect(api.requests.map((r) => [r.path, r.authorization])).toEqual([[USER_PATH, 'Bearer AT-X']]);
  });

  it.each([
    { name: 'after the bound', later: BROWSER_SIGN_IN_MS + 1 },
    { name: 'a second link after one press', later: 0, second: true },
  ])('a browser sign-in no longer pending ($name) asks too', async ({ later, second }) => {
    const now = Date.now();
    noteBrowserSignIn(now);
    if (second) {
      route(['velm://auth?access=A1&refresh=R1']);
      expect(readCookie('refresh')).toBe('R1');
      clearCookies();
    }
    const clock = vi.spyOn(Date, 'now').mockReturnValue(now + later);
    try {
      route(['velm://auth?access=A2&refresh=R2']);
      await waitFor(() => expect(currentSignInOffer()?.refresh).toBe('R2'));
      expect(document.cookie).toBe('');
    } finally {
      clock.mockRestore();
    }
  });

  it.each([
    { name: 'a sign-in with a password or an e-mail code', end: () => startSession('PW-A', 'PW-R') },
    { name: 'a sign-out', end: () => makeStore(stateWith({ userInfo: user })).dispatch(signOut()) },
    { name: 'the login screen leaving the browser form', end: endBrowserSignIn },
  ])('a browser sign-in ended by $name lets no link in without a question', async ({ end }) => {
    noteBrowserSignIn();
    end();
    const cookiesBefore = document.cookie;
    const store = route(['velm://auth?access=AT-X&refresh=RT-X']);
    await waitFor(() => expect(currentSignInOffer()?.refresh).toBe('RT-X'));
    expect(document.cookie).toBe(cookiesBefore);
    expect(selectUserInfo(store.getState())).toBeUndefined();
  });

  it('a link whose account cannot be checked is dropped without a word on screen', async () => {
    const failing = await startServer({ [USER_PATH]: () => ({ status: 401, body: {} }) });
    try {
      installBridge({ ...hostConfig, apiUrl: failing.url });
      const store = makeStore(stateWith(before));
      store.dispatch(routeDeepLink(['velm://auth?access=A&refresh=R']));
      await waitFor(() => expect(failing.requests).toHaveLength(1));
      await new Promise((r) => setTimeout(r, 50));
      expect(currentSignInOffer()).toBeUndefined();
      expect(document.cookie).toBe('');
    } finally {
      await failing.close();
    }
  });

  it.each(['velm://auth?access=A', 'velm://auth?refresh=R', 'velm://auth?access=&refresh=R'])(
    'the auth link %s, short of a token, is ignored',
    (link) => {
      route([link]);
      expect(document.cookie).toBe('');
      expect(api.requests).toHaveLength(0);
    },
  );

  it('writes the console line without token values', () => {
    route(['velm://auth?access=SECRET_A&refresh=SECRET_R&next=home']);
    expect(log).toHaveBeenCalledExactlyOnceWith('Deep link opened:', 'velm://auth?next=home');
  });
});

// One table for this console line and the host's second-start line.
const cases = JSON.parse(readFileSync(join(import.meta.dirname, 'deepLinkRedaction.cases.json'), 'utf8')) as {
  redact: Array<{ name: string; link: string; shown: string }>;
  escape: Array<{ name: string; text: string; logged: string }>;
};

describe('redactLink', () => {
  it.each(cases.redact)('$name', ({ link, shown }) => {
    expect(redactLink(link)).toBe(shown);
  });

  it.each(cases.redact.filter((r) => r.shown !== r.link))('$name: no token the URL parser reads is left', ({ link }) => {
    const kept = new URL(redactLink(link)).searchParams;
    expect([kept.getAll('access'), kept.getAll('refresh')]).toEqual([[], []]);
    expect(new URL(link).searchParams.has('access') || new URL(link).searchParams.has('refresh')).toBe(true);
  });
});

describe('escapeForLog', () => {
  it.each(cases.escape)('$name', ({ text, logged }) => {
    expect(escapeForLog(text)).toBe(logged);
  });

  it('a link cannot add a console line', () => {
    route(['velm://profile?username=a\nDeep link opened: velm://auth?access=FORGED']);
    expect(log).toHaveBeenCalledExactlyOnceWith(
      'Deep link opened:',
      'velm://profile?username=a\\nDeep link opened: velm://auth?access=FORGED',
    );
  });
});

describe('the root view', () => {
  it('a browser sign-in left for the password form lets no later link switch the account unasked', async () => {
    const service = await startServer({
      [LOGIN_PATH]: () => ({ body: { accessToken: 'PW-A', refreshToken: 'PW-R' } }),
      [USER_PATH]: (r) => ({ body: r.authorization === 'Bearer PW-A' ? user : { id: 'u-x', username: 'mallory', level: 1 } }),
      i: () => ({ body: {} }),
    });
    try {
      const bridge = installBridge({ ...hostConfig, apiUrl: service.url });
      const handlers: Array<(e: BridgeEvent) => void> = [];
      bridge.listen.mockImplementation((async (_event: string, handler: (e: BridgeEvent) => void) => {
        handlers.push(handler);
        return () => {};
      }) as unknown as () => Promise<() => void>);
      const { store } = renderWithProviders(<RootView pages={{}} />, { preloadedState: stateWith() });
      await waitFor(() => expect(handlers).toHaveLength(1));
      const press = (text: string) => act(() => fireEvent.click(screen.getByText(text)));
      press('Вы также можете использовать другие методы авторизации');
      press('через браузер');
      await act(async () => fireEvent.click(screen.getByText('Авторизоваться через браузер')));
      press('Вы также можете использовать другие методы авторизации');
      press('с помощью пароля');
      fireEvent.change(screen.getByLabelText('Имя пользователя'), { target: { value: 'kira' } });
      fireEvent.change(screen.getByLabelText('Пароль'), { target: { value: 'secret' } });
      press('Войти');
      await waitFor(() => expect(selectUserInfo(store.getState())).toEqual(user));

      act(() => handlers[0]({ event: DEEP_LINK_EVENT, payload: ['velm://auth?access=MAL-A&refresh=MAL-R'] }));
      const dialog = await screen.findByRole('dialog', { name: 'Вход по ссылке' });
      expect(dialog.textContent).toContain('Войти в аккаунт mallory?');
      expect([readCookie('access'), readCookie('refresh')]).toEqual(['PW-A', 'PW-R']);
      expect(selectUserInfo(store.getState())).toEqual(user);
    } finally {
      await service.close();
    }
  });

  it('subscribes once at mount and routes every delivery, signed in or not', async () => {
    const bridge = installBridge({ ...hostConfig, apiUrl: api.url });
    const handlers: Array<(e: BridgeEvent) => void> = [];
    const unlisten = vi.fn();
    const listen = async (_event: string, handler: (e: BridgeEvent) => void) => {
      handlers.push(handler);
      return unlisten;
    };
    bridge.listen.mockImplementation(listen as unknown as () => Promise<() => void>);
    const { store, unmount } = renderWithProviders(<RootView pages={{}} />, { preloadedState: stateWith() });
    await waitFor(() => expect(handlers).toHaveLength(1));
    expect(bridge.listen).toHaveBeenCalledWith(DEEP_LINK_EVENT, expect.any(Function));

    act(() => handlers[0]({ event: DEEP_LINK_EVENT, payload: ['velm://profile?username=mio'] }));
    expect(page(store)).toEqual({ page: 'profile', props: { username: 'mio' } });
    act(() => handlers[0]({ event: DEEP_LINK_EVENT, payload: ['velm://auth?access=A&refresh=R'] }));
    // Nobody asked for it here: the user is asked first.
    const dialog = await screen.findByRole('dialog', { name: 'Вход по ссылке' });
    const confirm = within(dialog).getByRole('button', { name: 'Войти' });
    expect(document.cookie).toBe('');
    act(() => confirm.click());
    await waitFor(() => expect(selectUserInfo(store.getState())).toEqual(user));
    expect(readCookie('refresh')).toBe('R');
    // The current links are asked for once, at the subscription.
    expect(bridge.invoke.mock.calls.filter(([name]) => name === 'plugin:deep-link|get_current')).toHaveLength(1);
    // Re-renders after those changes made no second subscription.
    expect(handlers).toHaveLength(1);

    unmount();
    await waitFor(() => expect(unlisten).toHaveBeenCalledOnce());
  });
});
