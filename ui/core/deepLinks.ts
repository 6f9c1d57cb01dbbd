// Links of the app's URL scheme, handed over by the host as the event
// "deep-link://new-url": sign-in, a user's profile or a title's page.
import type { ThunkAction, UnknownAction } from '@reduxjs/toolkit';
import { handleAuthLink } from './authLinks';
import { setPage, setPageProps, type RootState } from './store';

export const DEEP_LINK_EVENT = 'deep-link://new-url';

const SECRET_KEYS = new Set(['access', 'refresh']);

// The key as URLSearchParams reads it after the URL parser: tab and line
// breaks dropped, "+" a space, percent-escapes decoded byte by byte (a stray
// "%" stays). Decoded bytes above 0x7f never equal a secret key, so they
// need no UTF-8 step. The host's second-start line uses the same rule.
const decodeKey = (key: string): string =>
  key
    .replace(/[\t\n\r]/g, '')
    .replaceAll('+', ' ')
    .replace(/%([0-9A-Fa-f]{2})/g, (_, hex: string) => String.fromCharCode(parseInt(hex, 16)));

// The link without its access and refresh parameters, for the console: a
// key is left out when the URL parser would read it as one of them, so
// "acc%65ss" or a repeated key cannot carry a token past the filter.
export function redactLink(link: string): string {
  const q = link.indexOf('?');
  if (q < 0) return link;
  const hash = link.indexOf('#', q);
  const query = link.slice(q + 1, hash < 0 ? undefined : hash);
  const kept = query
    .split('&')
    .filter((pair) => !SECRET_KEYS.has(decodeKey(pair.split('=')[0])))
    .join('&');
  return link.slice(0, q) + (kept ? `?${kept}` : '') + (hash < 0 ? '' : link.slice(hash));
}

const ESCAPES: Record<string, string> = { '\\': '\\\\', '"': '\\"', '\n': '\\n', '\r': '\\r', '\t': '\\t' };

// Backslash, quote and control characters (C0, DEL, C1) escaped, so a link
// cannot break or forge console lines that reach a log.
export function escapeForLog(text: string): string {
  return text.replace(
    /[\\"\u0000-\u001f\u007f-\u009f]/g,
    (c) => ESCAPES[c] ?? `\\u{${c.charCodeAt(0).toString(16)}}`,
  );
}

// The first link of a delivery; an empty list gives empty text.
function linkOf(payload: unknown): string {
  const first = Array.isArray(payload) ? payload[0] : payload;
  return typeof first === 'string' ? first : '';
}

// A title id as a number: missing, empty or not numeric gives 0, so a bad
// link opens the page with nothing to load rather than asking for "NaN".
function titleId(value: string | null): number {
  const id = Number(value ?? 0);
  return Number.isFinite(id) ? id : 0;
}

// Links written as velm://profile/<name> carry the name as the one path
// segment; a name given as the query value "username" comes first.
function profilePathName(url: URL): string {
  const segment = url.host === 'profile' ? url.pathname.slice(1) : '';
  if (segment.includes('/')) return '';
  try {
    return decodeURIComponent(segment);
  } catch {
    return '';
  }
}

// The three tests are substring tests on the whole link, in this order; the
// first that matches decides.
export const routeDeepLink =
  (payload: unknown): ThunkAction<void, RootState, unknown, UnknownAction> =>
  (dispatch) => {
    const link = linkOf(payload);
    console.log('Deep link opened:', escapeForLog(redactLink(link)));
    let url: URL;
    try {
      url = new URL(link);
    } catch {
      return;
    }
    const query = url.searchParams;
    if (link.includes('auth')) {
      const access = query.get('access') ?? '';
      const refresh = query.get('refresh') ?? '';
      if (!access || !refresh) return;
      // Taken at once only after the user's own browser sign-in; else asked.
      void dispatch(handleAuthLink(access, refresh));
    } else if (link.includes('profile')) {
      dispatch(setPageProps({ username: query.get('username') ?? profilePathName(url) }));
      dispatch(setPage('profile'));
    } else if (link.includes('anime')) {
      dispatch(setPageProps({ id: titleId(query.get('id')) }));
      dispatch(setPage('anime'));
    }
  };
