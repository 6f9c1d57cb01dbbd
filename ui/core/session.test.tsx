import { act, waitFor } from '@testing-library/react';
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { hostConfig, installFileBridge } from '../test/bridge';
import { clearCookies, setCookies } from '../test/cookies';
import { startServer, type Answer, type TestServer } from '../test/httpServer';
import { renderWithProviders, stateWith } from '../test/render';
import { USER_INFO_FILE } from './cache';
import { RootView } from '../app/RootView';
import { readCookie } from './cookies';
import { INTERNET_INFO_PATH, USER_PATH, getUserInfo, signIn, signOut, startSession } from './session';
import { makeStore, selectCurrentPage, selectInternetInfo, selectPageProps, selectUserInfo, setUserInfo } from './store';
import type { UserInfo } from './types';

const cached: UserInfo = { id: 'u-1', username: 'kira', level: 2, sub: false };
const fresh: UserInfo = { id: 'u-1', username: 'kira', level: 3, sub: true, subscriptions: [], extra: { kept: true } };
const place = { country: 'DE', city: 'Berlin', ip: '127.0.0.1' };
const json = (value: unknown) => JSON.stringify(value, null, 2);

let api: TestServer;
// Each test sets how users/me and i answer; an answer may wait for the test.
let userAnswer: () => Answer | Promise<Answer>;
let placeAnswer: () => Answer;

beforeAll(async () => {
  api = await startServer({
    [USER_PATH]: () => userAnswer(),
    [INTERNET_INFO_PATH]: () => placeAnswer(),
  });
});
afterAll(() => api.close());
beforeEach(() => {
  clearCookies();
  api.requests.length = 0;
  userAnswer = () => ({ body: fresh });
  placeAnswer = () => ({ body: place });
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

function gate() {
  let open!: () => void;
  const opened = new Promise<void>((ok) => (open = ok));
  return { opened, open };
}

const files = (cache?: unknown) =>
  installFileBridge(cache === undefined ? {} : { [USER_INFO_FILE]: typeof cache === 'string' ? cache : json(cache) }, {
    ...hostConfig,
    apiUrl: api.url,
  }).files;
const paths = () => api.requests.map((r) => r.path).sort();

describe('getUserInfo', () => {
  it.each([
    { name: 'cached user', cache: cached, shown: cached },
    { name: 'no cache', cache: undefined, shown: null },
    { name: 'a damaged cache', cache: '{"id": "u-1", ', shown: null },
    { name: 'a cache holding no record', cache: '["kira"]', shown: null },
    { name: 'a cache holding a record without a name', cache: '{"id": "u-1"}', shown: null },
  ])('$name: shown before users/me answers, then replaced by the answer', async ({ cache, shown }) => {
    const stored = files(cache);
    setCookies('access=A; refresh=R; refreshTime=1');
    const answer = gate();
    userAnswer = async () => (await answer.opened, { body: fresh });
    const store = makeStore();

    const done = store.dispatch(getUserInfo());
    await waitFor(() => expect(api.requests.some((r) => r.path === USER_PATH)).toBe(true));
    expect(selectUserInfo(store.getState())).toEqual(shown);

    answer.open();
    await done;
    expect(selectUserInfo(store.getState())).toEqual(fresh);
    await waitFor(() => expect(stored.get(USER_INFO_FILE)).toBe(json(fresh)));
  });

  it('a user already in the store is kept until the answer, without reading the cache', async () => {
    const stored = files(cached);
    setCookies('access=A; refresh=R; refreshTime=1');
    const other = { id: 'u-7', username: 'mio' };
    const store = makeStore(stateWith({ userInfo: other }));
    userAnswer = () => ({ status: 500 });
    await store.dispatch(getUserInfo());
    expect(selectUserInfo(store.getState())).toBe(other);
    expect(stored.get(USER_INFO_FILE)).toBe(json(cached));
  });

  it('users/me and i go out together; i carries no token', async () => {
    files(cached);
    setCookies('access=A; refresh=R; refreshTime=1');
    const store = makeStore();
    await store.dispatch(getUserInfo());
    await waitFor(() => expect(selectInternetInfo(store.getState())).toEqual(place));
    const byPath = Object.fromEntries(api.requests.map((r) => [r.path, r.authorization]));
    expect(byPath).toEqual({ [USER_PATH]: 'Bearer A', [INTERNET_INFO_PATH]: undefined });
  });

  it.each([
    { name: 'server error', answer: { status: 500 } },
    { name: 'unauthorized', answer: { status: 401 } },
    { name: 'no answer', answer: { drop: true } },
    { name: 'an answer that is no user record', answer: { body: '"ok"' } },
    { name: 'a record without a name', answer: { body: '{"id": "u-1"}' } },
    { name: 'a record without an id', answer: { body: '{"username": "kira"}' } },
  ])('users/me failing with $name keeps the cached user and the session', async ({ answer }) => {
    const stored = files(cached);
    setCookies('access=A; refresh=R; refreshTime=1');
    userAnswer = () => answer;
    const store = makeStore();
    await store.dispatch(getUserInfo());
    expect(selectUserInfo(store.getState())).toEqual(cached);
    expect(document.cookie).toBe('access=A; refresh=R; refreshTime=1');
    expect(stored.get(USER_INFO_FILE)).toBe(json(cached));
  });

  it('users/me answering 403 signs out: cookies gone, user cleared, cache kept', async () => {
    const stored = files(cached);
    setCookies('access=A; refresh=R; refreshTime=1; theme=dark');
    userAnswer = () => ({ status: 403 });
    const store = makeStore();
    await store.dispatch(getUserInfo());
    expect(selectUserInfo(store.getState())).toBeUndefined();
    expect(document.cookie).toBe('theme=dark');
    expect(stored.get(USER_INFO_FILE)).toBe(json(cached));
  });

  it.each([
    { name: 'a sign-out', between: (store: ReturnType<typeof makeStore>) => store.dispatch(signOut()), user: undefined, cookies: '' },
    {
      name: 'a new sign-in',
      between: () => startSession('A2', 'R2'),
      user: cached,
      cookies: expect.stringMatching(/^access=A2; refresh=R2; refreshTime=\d+$/),
    },
  ])('an answer that arrives after $name is dropped', async ({ between, user, cookies }) => {
    for (const status of [200, 403]) {
      clearCookies();
      files(cached);
      setCookies('access=A; refresh=R; refreshTime=1');
      const answer = gate();
      userAnswer = async () => (await answer.opened, { status, body: { id: 'u-1', username: 'old session' } });
      const store = makeStore();
      const done = store.dispatch(getUserInfo());
      await waitFor(() => expect(api.requests.some((r) => r.path === USER_PATH)).toBe(true));
      api.requests.length = 0;

      between(store);
      answer.open();
      await done;
      expect(selectUserInfo(store.getState()), `status ${status}`).toEqual(user);
      expect(document.cookie, `status ${status}`).toEqual(cookies);
    }
  });
});

describe('signIn', () => {
  const b: UserInfo = { id: 'u-2', username: 'mio', level: 1 };

  it.each([
    { name: 'signed out', before: undefined },
    { name: 'signed in as someone else', before: cached },
  ])('$name: nobody is shown, not the cached user, until users/me names the new one; the home page opens', async ({ before }) => {
    files(cached);
    setCookies('access=A; refresh=R; refreshTime=1');
    const answer = gate();
    userAnswer = async () => (await answer.opened, { body: b });
    const store = makeStore(stateWith({ userInfo: before, currentPage: 'settings', pageProps: { username: 'kira' } }));

    const done = store.dispatch(signIn('A2', 'R2'));
    // The root view's bootstrap asks for the same session meanwhile: one request.
    const again = store.dispatch(getUserInfo());
    await waitFor(() => expect(paths()).toContain(USER_PATH));
    expect(selectUserInfo(store.getState())).toBeUndefined();
    expect(readCookie('access')).toBe('A2');

    answer.open();
    await Promise.all([done, again]);
    expect(selectUserInfo(store.getState())).toEqual(b);
    expect(paths().filter((p) => p === USER_PATH)).toHaveLength(1);
    expect(api.requests.find((r) => r.path === USER_PATH)?.authorization).toBe('Bearer A2');
    if (before) expect([selectCurrentPage(store.getState()), selectPageProps(store.getState())]).toEqual(['index', undefined]);
  });

  it('once users/me has answered for the new session, its cache is shown again at the next check', async () => {
    const stored = files(cached);
    userAnswer = () => ({ body: b });
    const store = makeStore();
    await store.dispatch(signIn('A2', 'R2'));
    await waitFor(() => expect(stored.get(USER_INFO_FILE)).toBe(json(b)));
    await new Promise((ok) => setTimeout(ok, 0));

    const answer = gate();
    userAnswer = async () => (await answer.opened, { body: b });
    act(() => void store.dispatch(setUserInfo(null)));
    const done = store.dispatch(getUserInfo());
    await waitFor(() => expect(selectUserInfo(store.getState())).toEqual(b));
    answer.open();
    await done;
  });
});

describe('loadInternetInfo through the bootstrap', () => {
  it.each([
    { name: 'error status', answer: { status: 502, body: place } },
    { name: 'no answer', answer: { drop: true } },
    { name: 'not a record', answer: { body: '[1, 2]' } },
  ])('$name leaves internetInfo unset', async ({ answer }) => {
    files(cached);
    setCookies('access=A; refresh=R; refreshTime=1');
    placeAnswer = () => answer;
    const store = makeStore();
    await store.dispatch(getUserInfo());
    await waitFor(() => expect(api.requests.filter((r) => r.path === INTERNET_INFO_PATH)).toHaveLength(1));
    await new Promise((ok) => setTimeout(ok, 50));
    expect(selectInternetInfo(store.getState())).toBeUndefined();
  });
});

describe('the root view starts the bootstrap', () => {
  it.each([
    { name: 'refresh cookie and a cache', cookies: 'refresh=R; refreshTime=1', cache: cached, requests: [INTERNET_INFO_PATH, USER_PATH] },
    { name: 'refresh cookie and no cache: asked once, not again when none becomes null', cookies: 'refresh=R; refreshTime=1', cache: undefined, requests: [INTERNET_INFO_PATH, USER_PATH] },
    { name: 'no refresh cookie, whatever the cache holds', cookies: 'access=A', cache: cached, requests: [] },
  ])('$name', async ({ cookies, cache, requests }) => {
    files(cache);
    setCookies(cookies);
    userAnswer = () => ({ status: 500 });
    const { store, container } = renderWithProviders(<RootView pages={{}} />);
    // users/auth/access precedes users/me when there is no access cookie.
    const sent = () => paths().filter((p) => !p.startsWith('users/auth/'));
    await waitFor(() => expect(sent()).toEqual(requests));
    // Nothing more follows.
    await new Promise((ok) => setTimeout(ok, 150));
    expect(sent()).toEqual(requests);
    expect(container.querySelector('.page.fs') !== null).toBe(selectUserInfo(store.getState()) != null);
  });

  it('runs again when the user goes away while the session remains, not after a sign-out', async () => {
    files(cached);
    setCookies('access=A; refresh=R; refreshTime=1');
    const { store, container } = renderWithProviders(<RootView pages={{}} />);
    await waitFor(() => expect(selectUserInfo(store.getState())).toEqual(fresh));
    expect(container.querySelector('.page.fs')).not.toBeNull();

    api.requests.length = 0;
    act(() => void store.dispatch(setUserInfo(null)));
    await waitFor(() => expect(paths()).toEqual([INTERNET_INFO_PATH, USER_PATH]));
    expect(selectUserInfo(store.getState())).toEqual(fresh);

    api.requests.length = 0;
    act(() => void store.dispatch(signOut()));
    await new Promise((ok) => setTimeout(ok, 100));
    expect(api.requests).toEqual([]);
    expect(container.querySelector('.auth_container')).not.toBeNull();
  });
});
