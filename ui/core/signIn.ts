// The three ways to sign in: requests, the e-mail code adjustment and the
// storing of a token answer.
import { apiClient, tokenOf } from './api';
import { currentSessionEpoch } from './cookies';
import { appConfig, invoke } from './native';
import { startSession } from './session';

export const LOGIN_PATH = 'app2/auth/login';
export const EMAIL_SEND_PATH = 'app2/auth/email/send';
export const EMAIL_LOGIN_PATH = 'app2/auth/email/login';

// An address on the service web site.
export function siteAddress(path: string): string {
  const site = appConfig().siteUrl;
  return (site.endsWith('/') ? site : `${site}/`) + path;
}

// Opens an address in the default browser. The shell's opener takes only
// addresses under the service's web sites.
export function openExternal(url: string): Promise<void> {
  return invoke<null>('plugin:opener|open_path', { path: url }).then(() => undefined);
}

// The first "L", then the first "l", the first "R" and the first "r" go,
// each once, in that order.
export function adjustEmailCode(code: string): string {
  return ['L', 'l', 'R', 'r'].reduce((text, letter) => text.replace(letter, ''), code);
}

// Writes the session only when both tokens came and no sign-in or sign-out
// has happened since the request was sent (`sentInSession`, the session
// counter then): a late answer must not replace a newer session. Returns
// whether it wrote.
export function storeTokenAnswer(answer: unknown, sentInSession = currentSessionEpoch()): boolean {
  if (sentInSession !== currentSessionEpoch()) return false;
  const body = answer !== null && typeof answer === 'object' ? (answer as Record<string, unknown>) : {};
  const access = tokenOf(body.accessToken);
  const refresh = tokenOf(body.refreshToken);
  if (!access || !refresh) return false;
  startSession(access, refresh);
  return true;
}

export async function passwordSignIn(username: string, password: string): Promise<unknown> {
  return (await apiClient.post<unknown>(LOGIN_PATH, { username, password })).data;
}

export async function requestEmailCode(email: string): Promise<void> {
  await apiClient.post(EMAIL_SEND_PATH, { redirect: siteAddress('auth/email'), email });
}

export async function emailSignIn(code: string): Promise<unknown> {
  return (await apiClient.post<unknown>(EMAIL_LOGIN_PATH, { code: adjustEmailCode(code) })).data;
}
