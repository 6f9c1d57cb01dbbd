// The one HTTP client of the UI and its request step, which attaches the
// bearer token and renews the session before a request leaves.
import axios, { type AxiosInstance, type CreateAxiosDefaults, type InternalAxiosRequestConfig } from 'axios';
import { boundedFetch } from './boundedFetch';
import {
  ACCESS_COOKIE,
  ACCESS_MAX_AGE,
  REFRESH_COOKIE,
  REFRESH_TIME_COOKIE,
  currentSessionEpoch,
  hasAnyCookie,
  readCookie,
  writeCookie,
  writeSessionCookies,
} from './cookies';
import { appConfig } from './native';

// Bounds of every answer read from the service. A request fails once the
// time limit passes, whether the headers never came or the body stalled, and
// once its body passes the size cap; both reach callers as ordinary failures.
// JSON lists of the service stay far below the cap.
export const HTTP_LIMITS = { timeoutMs: 20_000, maxBytes: 4 * 1024 * 1024 };

export const boundedDefaults = (limits = HTTP_LIMITS): CreateAxiosDefaults => ({
  adapter: boundedFetch,
  timeout: limits.timeoutMs,
  maxContentLength: limits.maxBytes,
});

// Requests sent directly, without the request step: the renewals and `i`.
export const plainClient: AxiosInstance = axios.create(boundedDefaults());

export const REFRESH_PATH = 'users/auth/refresh';
export const ACCESS_PATH = 'users/auth/access';

interface TokenAnswer {
  accessToken?: unknown;
  refreshToken?: unknown;
}

// A token member of an answer: a non-empty text, else nothing.
export const tokenOf = (value: unknown): string | undefined => (typeof value === 'string' && value !== '' ? value : undefined);

// Error details without the request: an axios error carries its config, and
// with it the Authorization header and the refresh token of the body.
export function describeError(error: unknown): string {
  if (axios.isAxiosError(error)) {
    return error.response ? `HTTP ${error.response.status}` : `${error.code ?? 'error'}: ${error.message}`;
  }
  // Only the name: a parser's message may quote the body it choked on.
  return error instanceof Error ? error.name : typeof error;
}

// The request got no answer at all: refused, reset, timed out or cancelled
// on the way. The service may be away; it said nothing about the request.
export function noAnswer(error: unknown): boolean {
  return axios.isAxiosError(error) && error.response === undefined;
}

// Thrown where a page needs the service and none answered.
export class ServiceUnreachable extends Error {
  constructor() {
    super('the service did not answer');
    this.name = 'ServiceUnreachable';
  }
}

// Renewals go out on their own: not through the request step, no bearer header.
function postRefreshToken(apiUrl: string, path: string, refreshToken: string): Promise<TokenAnswer | undefined> {
  return plainClient
    .post(apiUrl + path, JSON.stringify({ refreshToken }), {
      headers: { 'Content-Type': 'application/json' },
      // Only these two count; any other status changes nothing.
      validateStatus: (status) => status === 200 || status === 201,
      transformResponse: (text: unknown) => (typeof text === 'string' ? JSON.parse(text) : text),
    })
    .then((answer) => (answer.data !== null && typeof answer.data === 'object' ? (answer.data as TokenAnswer) : undefined));
}

// Requests that start together (a page's first four, say) share one renewal
// per refresh token and path: a service that rotates refresh tokens would
// otherwise revoke all but one, and the cookies could end up holding a dead one.
const inFlight = new Map<string, Promise<string | undefined>>();
function once(path: string, refresh: string, epoch: number, run: () => Promise<string | undefined>): Promise<string | undefined> {
  const key = `${path}\n${refresh}\n${epoch}`;
  const running = inFlight.get(key);
  if (running) return running;
  const started = run().finally(() => inFlight.delete(key));
  inFlight.set(key, started);
  return started;
}

function renewAll(apiUrl: string, refresh: string, epoch: number): Promise<string | undefined> {
  return once(REFRESH_PATH, refresh, epoch, () => renewAllNow(apiUrl, refresh, epoch));
}

function renewAccess(apiUrl: string, refresh: string, epoch: number): Promise<string | undefined> {
  return once(ACCESS_PATH, refresh, epoch, () => renewAccessNow(apiUrl, refresh, epoch));
}

// A renewal answers for the session that asked for it. After a sign-out or
// another sign-in the cookies belong to someone else: writing them would
// bring back a session the user ended or mix two accounts, and the request
// that waited must not go out under the old identity either. (A full renewal
// followed by an access renewal is one session: the first may rotate the
// refresh token the second still carries.)
function stillSession(epoch: number): boolean {
  return epoch === currentSessionEpoch() && readCookie(REFRESH_COOKIE) !== undefined;
}

async function renewAllNow(apiUrl: string, refresh: string, epoch: number): Promise<string | undefined> {
  try {
    const answer = await postRefreshToken(apiUrl, REFRESH_PATH, refresh);
    const accessToken = tokenOf(answer?.accessToken);
    const refreshToken = tokenOf(answer?.refreshToken);
    if (!accessToken || !refreshToken || !stillSession(epoch)) return undefined;
    writeSessionCookies(accessToken, refreshToken);
    return accessToken;
  } catch (error) {
    console.error('Session renewal failed:', describeError(error));
    return undefined;
  }
}

async function renewAccessNow(apiUrl: string, refresh: string, epoch: number): Promise<string | undefined> {
  try {
    const accessToken = tokenOf((await postRefreshToken(apiUrl, ACCESS_PATH, refresh))?.accessToken);
    if (!accessToken || !stillSession(epoch)) return undefined;
    writeCookie(ACCESS_COOKIE, accessToken, ACCESS_MAX_AGE);
    return accessToken;
  } catch (error) {
    console.error('Access token renewal failed:', describeError(error));
    return undefined;
  }
}

// Runs before every request of the client, absolute URLs included. Both
// decisions are made on the cookies as read at the start; with neither an
// access token nor a refresh time both renewals run, in this order.
function sessionStep(apiUrl: () => string) {
  return async (config: InternalAxiosRequestConfig): Promise<InternalAxiosRequestConfig> => {
    config.baseURL ??= apiUrl();
    if (!hasAnyCookie()) return config;
    // The session the cookies below belong to; renewals write only into it.
    const epoch = currentSessionEpoch();
    const access = readCookie(ACCESS_COOKIE);
    const refresh = readCookie(REFRESH_COOKIE);
    const refreshTime = readCookie(REFRESH_TIME_COOKIE);
    const bearer = (value: string) => config.headers.set('Authorization', `Bearer ${value}`);

    if (access) bearer(access);
    if (refresh && !refreshTime) {
      const renewed = await renewAll(apiUrl(), refresh, epoch);
      if (renewed) bearer(renewed);
    }
    if (!access && refresh) {
      const renewed = await renewAccess(apiUrl(), refresh, epoch);
      if (renewed) bearer(renewed);
    }
    return config;
  };
}

// The base URL is the service API setting, read when a request is made: the
// host's settings are fixed for a run, and tests can point it elsewhere.
export const apiClient: AxiosInstance = axios.create(boundedDefaults());
apiClient.interceptors.request.use(sessionStep(() => appConfig().apiUrl));
