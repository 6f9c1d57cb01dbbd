// The session lives in three cookies of the app document. The shell keeps
// document.cookie for the app's own scheme, so plain browser semantics apply.

export const ACCESS_COOKIE = 'access';
export const REFRESH_COOKIE = 'refresh';
export const REFRESH_TIME_COOKIE = 'refreshTime';

export const ACCESS_MAX_AGE = 43200; // 12 h
export const REFRESH_MAX_AGE = 604800; // 7 days
// One day shorter than the refresh token, so a client used on day 6 or 7
// renews the whole session before the refresh token runs out.
export const REFRESH_TIME_MAX_AGE = 518400;

// The text after the first "=" of the entry with this name; absent and
// empty both give undefined.
export function readCookie(name: string): string | undefined {
  for (const entry of document.cookie.split('; ')) {
    const eq = entry.indexOf('=');
    if (eq < 0) continue;
    if (entry.slice(0, eq) === name) return entry.slice(eq + 1) || undefined;
  }
  return undefined;
}

export function writeCookie(name: string, value: string, maxAge: number): void {
  document.cookie = `${name}=${value}; max-age=${maxAge}`;
}

export function hasAnyCookie(): boolean {
  return document.cookie !== '';
}

// Counts the sessions this document has seen: every sign-in and sign-out
// starts a new one. An answer asked for under an earlier session must not
// write the cookies or the user of this one.
let sessionEpoch = 0;
export const currentSessionEpoch = (): number => sessionEpoch;
export function newSessionEpoch(): void {
  sessionEpoch++;
}

// A full set of tokens, as a sign-in or a full renewal writes them.
export function writeSessionCookies(accessToken: string, refreshToken: string, now = Date.now()): void {
  writeCookie(ACCESS_COOKIE, accessToken, ACCESS_MAX_AGE);
  writeCookie(REFRESH_COOKIE, refreshToken, REFRESH_MAX_AGE);
  writeCookie(REFRESH_TIME_COOKIE, String(now), REFRESH_TIME_MAX_AGE);
}

export function deleteSessionCookies(): void {
  for (const name of [ACCESS_COOKIE, REFRESH_COOKIE, REFRESH_TIME_COOKIE]) writeCookie(name, '', -1);
}
