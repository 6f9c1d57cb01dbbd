import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { installBridge } from '../test/bridge';
import { clearCookies, recordCookieWrites, setCookies } from '../test/cookies';
import { startServer, type Answer, type TestServer } from '../test/httpServer';
import { ACCESS_PATH, REFRESH_PATH, apiClient } from './api';
import { signOut, startSession } from './session';

const OLD_TIME = '1700000000000';
const FULL = { accessToken: 'A-full', refreshToken: 'R-full' };
const ACCESS_ONLY = { accessToken: 'A-access' };

let api: TestServer;
let other: TestServer;
let renewalAnswer: { status: number; full: Answer['body']; access: Answer['body'] };

beforeAll(async () => {
  api = await startServer({
    [REFRESH_PATH]: () => ({ status: renewalAnswer.status, body: renewalAnswer.full }),
    [ACCESS_PATH]: () => ({ status: renewalAnswer.status, body: renewalAnswer.access }),
    'anime/filter': () => ({ body: { animes: [] } }),
    'users/me': () => ({ status: 403, body: { message: 'Forbidden' } }),
  });
  other = await startServer({ 'videos/sources/7': () => ({ body: [] }) });
});
afterAll(async () => {
  await api.close();
  await other.close();
});
beforeEach(() => {
  clearCookies();
  installBridge({ apiUrl: api.url });
  api.requests.length = 0;
  other.requests.length = 0;
  renewalAnswer = { status: 201, full: FULL, access: ACCESS_ONLY };
});

const renewals = () =>
  api.requests
    .filter((r) => r.path === REFRESH_PATH || r.path === ACCESS_PATH)
    .map((r) => ({ path: r.path, body: r.body, authorization: r.authorization, contentType: r.contentType }));
const renewal = (path: string, refreshToken: string) => ({
  path,
  body: { refreshToken },
  authorization: undefined,
  contentType: 'application/json',
});
const fullCookies = ['access=A-full; max-age=43200', 'refresh=R-full; max-age=604800', 'refreshTime=<now>; max-age=518400'];

// A refreshTime written between the two instants reads as "<now>".
function withNow(texts: string[], before: number, after: number) {
  return texts.map((text) =>
    text.replace(/(refreshTime=)(\d+)/, (whole, name: string, ms: string) =>
      Number(ms) >= before && Number(ms) <= after ? `${name}<now>` : whole,
    ),
  );
}
const accessCookie = 'access=A-access; max-age=43200';

describe('concurrent requests', () => {
  it('share one renewal of each kind, and all carry the renewed token', async () => {
    setCookies('refresh=R-old');
    await Promise.all([1, 2, 3, 4].map(() => apiClient.get('anime/filter')));
    expect(renewals()).toEqual([renewal(REFRESH_PATH, 'R-old'), renewal(ACCESS_PATH, 'R-old')]);
    const sent = api.requests.filter((r) => r.path === 'anime/filter').map((r) => r.authorization);
    expect(sent).toEqual(Array(4).fill('Bearer A-access'));
  });
});

describe('the request step over the session cookies', () => {
  it.each([
    { name: 'no cookies', cookies: '', calls: [], bearer: undefined, writes: [] },
    { name: 'only cookies of other kinds', cookies: 'theme=dark', calls: [], bearer: undefined, writes: [] },
    { name: 'access without refresh', cookies: 'access=A-old', calls: [], bearer: 'A-old', writes: [] },
    {
      name: 'all three present',
      cookies: `access=A-old; refresh=R-old; refreshTime=${OLD_TIME}`,
      calls: [],
      bearer: 'A-old',
      writes: [],
    },
    {
      name: 'access missing, refresh and refreshTime present',
      cookies: `refresh=R-old; refreshTime=${OLD_TIME}`,
      calls: [renewal(ACCESS_PATH, 'R-old')],
      bearer: 'A-access',
      writes: [accessCookie],
    },
    {
      name: 'access empty counts as missing',
      cookies: `access=; refresh=R-old; refreshTime=${OLD_TIME}`,
      calls: [renewal(ACCESS_PATH, 'R-old')],
      bearer: 'A-access',
      writes: [accessCookie],
    },
    {
      name: 'refreshTime missing',
      cookies: 'access=A-old; refresh=R-old',
      calls: [renewal(REFRESH_PATH, 'R-old')],
      bearer: 'A-full',
      writes: fullCookies,
    },
    {
      name: 'access and refreshTime missing: both renewals, each with the refresh token read first',
      cookies: 'refresh=R-old',
      calls: [renewal(REFRESH_PATH, 'R-old'), renewal(ACCESS_PATH, 'R-old')],
      bearer: 'A-access',
      writes: [...fullCookies, accessCookie],
    },
  ])('$name', async ({ cookies, calls, bearer, writes }) => {
    setCookies(cookies);
    const cookieWrites = recordCookieWrites();

    const before = Date.now();
    const answer = await apiClient.get('anime/filter');
    const after = Date.now();

    expect(answer.data).toEqual({ animes: [] });
    expect(renewals()).toEqual(calls);
    const request = api.requests.find((r) => r.path === 'anime/filter');
    expect(request?.authorization).toBe(bearer && `Bearer ${bearer}`);
    expect(withNow(cookieWrites, before, after)).toEqual(writes);
  });

  it.each([200, 201])('a renewal answered with %i is taken', async (status) => {
    renewalAnswer.status = status;
    setCookies('refresh=R-old');
    const before = Date.now();
    await apiClient.get('anime/filter');
    expect(withNow([document.cookie], before, Date.now())).toEqual(['refresh=R-full; refreshTime=<now>; access=A-access']);
    expect(api.requests.at(-1)?.authorization).toBe('Bearer A-access');
  });

  it('absolute URLs get the same step, and renewals still go to the service API', async () => {
    setCookies(`refresh=R-old; refreshTime=${OLD_TIME}`);
    await apiClient.get(`${other.url}videos/sources/7`);
    expect(renewals()).toEqual([renewal(ACCESS_PATH, 'R-old')]);
    expect(other.requests.map((r) => [r.path, r.authorization])).toEqual([['videos/sources/7', 'Bearer A-access']]);
  });
});

describe('renewal failures change nothing and go on with the header the request has', () => {
  const secrets = ['A-old', 'R-old', 'A-full', 'R-full', 'A-access'];

  it.each([
    { name: 'success other than 200 and 201: 202', status: 202, full: FULL, access: ACCESS_ONLY, logged: true },
    { name: 'server error', status: 500, full: FULL, access: ACCESS_ONLY, logged: true },
    { name: 'unauthorized', status: 401, full: { message: 'A-old R-old' }, access: { message: 'R-old' }, logged: true },
    { name: 'answers without the token members', status: 201, full: { accessToken: 'A-full' }, access: { token: 'x' }, logged: false },
    { name: 'empty tokens', status: 201, full: { accessToken: '', refreshToken: '' }, access: { accessToken: '' }, logged: false },
    { name: 'a body that is not JSON', status: 200, full: 'A-full R-full <html>', access: 'A-access <html>', logged: true },
    { name: 'no answer at all', status: 0, full: undefined, access: undefined, logged: true },
  ])('$name', async ({ status, full, access, logged }) => {
    if (status === 0) {
      api.routes[REFRESH_PATH] = api.routes[ACCESS_PATH] = () => ({ drop: true });
    } else {
      renewalAnswer = { status, full, access };
    }
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const logs = vi.spyOn(console, 'log').mockImplementation(() => {});
    setCookies('refresh=R-old');
    const cookieWrites = recordCookieWrites();

    try {
      const answer = await apiClient.get('anime/filter');
      expect(answer.status).toBe(200);
    } finally {
      api.routes[REFRESH_PATH] = () => ({ status: renewalAnswer.status, body: renewalAnswer.full });
      api.routes[ACCESS_PATH] = () => ({ status: renewalAnswer.status, body: renewalAnswer.access });
    }

    expect(renewals().map((r) => r.path)).toEqual([REFRESH_PATH, ACCESS_PATH]);
    expect(api.requests.at(-1)?.authorization).toBeUndefined();
    expect(cookieWrites).toEqual([]);
    expect(document.cookie).toBe('refresh=R-old');
    expect(errors).toHaveBeenCalledTimes(logged ? 2 : 0);
    // Whatever was logged names no token, in any form the console could show it.
    const printed = JSON.stringify([...errors.mock.calls, ...logs.mock.calls].map((args) => args.map(String)));
    for (const secret of secrets) expect(printed).not.toContain(secret);
  });
});

describe('a renewal that answers after the session changed', () => {
  const changes = {
    'sign-out': () => signOut()(vi.fn(), () => ({}) as never, undefined),
    'sign-in as another user': () => startSession('A-other', 'R-other'),
  };
  const after = { 'sign-out': '', 'sign-in as another user': `access=A-other; refresh=R-other; refreshTime=<now>` };

  it.each([
    { renewal: 'full', cookies: 'access=A-old; refresh=R-old', held: [REFRESH_PATH], sentWith: 'Bearer A-old' },
    { renewal: 'access', cookies: `refresh=R-old; refreshTime=${OLD_TIME}`, held: [ACCESS_PATH], sentWith: undefined },
    { renewal: 'full and access', cookies: 'refresh=R-old', held: [REFRESH_PATH, ACCESS_PATH], sentWith: undefined },
  ].flatMap((row) => (['sign-out', 'sign-in as another user'] as const).map((change) => ({ ...row, change }))))(
    '$renewal renewal, $change meanwhile: the cookies stay as the change left them',
    async ({ cookies, held, sentWith, change }) => {
      setCookies(cookies);
      let release!: () => void;
      const gate = new Promise<void>((ok) => (release = ok));
      let arrived!: () => void;
      const pending = new Promise<void>((ok) => (arrived = ok));
      for (const path of held) {
        const answer = path === REFRESH_PATH ? renewalAnswer.full : renewalAnswer.access;
        api.routes[path] = async () => {
          arrived();
          await gate;
          return { status: 201, body: answer };
        };
      }
      try {
        const request = apiClient.get('anime/filter');
        await pending;
        const before = Date.now();
        changes[change]();
        const left = withNow([document.cookie], before, Date.now());
        expect(left).toEqual([after[change]]);
        const cookieWrites = recordCookieWrites();
        release();
        await request;
        expect(cookieWrites).toEqual([]);
        expect(withNow([document.cookie], before, Date.now())).toEqual(left);
        // The waiting request did not pick up the late tokens either.
        expect(api.requests.at(-1)).toMatchObject({ path: 'anime/filter', authorization: sentWith });
      } finally {
        release();
        api.routes[REFRESH_PATH] = () => ({ status: renewalAnswer.status, body: renewalAnswer.full });
        api.routes[ACCESS_PATH] = () => ({ status: renewalAnswer.status, body: renewalAnswer.access });
      }
    },
  );
});

describe('answers reach the caller unchanged', () => {
  it('a 403 is a failure carrying the status, sent once, never retried', async () => {
    setCookies(`access=A-old; refresh=R-old; refreshTime=${OLD_TIME}`);
    await expect(apiClient.get('users/me')).rejects.toMatchObject({ response: { status: 403 } });
    expect(api.requests.map((r) => r.path)).toEqual(['users/me']);
  });
});
