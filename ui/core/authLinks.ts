// Sign-in links (velm://auth?access=…&refresh=…) and who may sign the user
// in with one. Any web page can open such a link, with tokens of its own
// account, and would so switch the user silently (login forgery). A link is
// taken at once only while a browser sign-in that the user started here is
// pending; any other link is first shown to the user, naming the account it
// signs in to, and signs in only when the user confirms it.
import type { ThunkAction, UnknownAction } from '@reduxjs/toolkit';
import { currentSessionEpoch } from './cookies';
import { appConfig } from './native';
import { describeError, plainClient } from './api';
import { isUserRecord } from './records';
import { USER_PATH, signIn } from './session';
import type { RootState } from './store';
import type { UserInfo } from './types';

type Thunk<R = void> = ThunkAction<R, RootState, unknown, UnknownAction>;

// How long after "Авторизоваться через браузер" the site's link is taken
// without asking: time to sign in on the site, not a standing permission.
export const BROWSER_SIGN_IN_MS = 10 * 60_000;

// The press and the session it was made in: any sign-in or sign-out since
// starts a new session, and the press no longer stands for what comes next.
let browserSignIn: { since: number; session: number } | undefined;

// The user asked for a browser sign-in just now.
export function noteBrowserSignIn(now = Date.now()): void {
  browserSignIn = { since: now, session: currentSessionEpoch() };
}

// The user turned to another way of signing in.
export function endBrowserSignIn(): void {
  browserSignIn = undefined;
}

// Whether a browser sign-in of the user's is pending; taking it ends it, so
// one press lets one link in.
export function takeBrowserSignIn(now = Date.now()): boolean {
  const pending = browserSignIn;
  browserSignIn = undefined;
  return (
    pending !== undefined &&
    pending.session === currentSessionEpoch() &&
    now >= pending.since &&
    now - pending.since <= BROWSER_SIGN_IN_MS
  );
}

// A link waiting for the user's answer. The tokens stay here, out of the
// store, until the user confirms.
export interface SignInOffer {
  user: UserInfo;
  access: string;
  refresh: string;
}

let offer: SignInOffer | undefined;
const watchers = new Set<() => void>();
function setOffer(next: SignInOffer | undefined) {
  offer = next;
  watchers.forEach((fn) => fn());
}

export const currentSignInOffer = (): SignInOffer | undefined => offer;
export function watchSignInOffer(fn: () => void): () => void {
  watchers.add(fn);
  return () => void watchers.delete(fn);
}

// Counts the links asked about: only the latest one's answer may be shown.
let asked = 0;

// The account behind the link's access token, asked with that token alone
// (not the session's), before anything is stored.
async function accountOf(access: string): Promise<UserInfo | undefined> {
  const { data } = await plainClient.get<unknown>(appConfig().apiUrl + USER_PATH, {
    headers: { Authorization: `Bearer ${access}` },
  });
  return isUserRecord(data) ? data : undefined;
}

export const handleAuthLink =
  (access: string, refresh: string): Thunk<Promise<void>> =>
  async (dispatch) => {
    if (takeBrowserSignIn()) {
      asked++;
      setOffer(undefined);
      await dispatch(signIn(access, refresh));
      return;
    }
    // The question on screen keeps its account: a newer link must not swap
    // the name under a pointer that is about to press "Войти".
    if (offer) {
      console.error('Sign-in link ignored: the question about an earlier one is still open');
      return;
    }
    const mine = ++asked;
    let user: UserInfo | undefined;
    try {
      user = await accountOf(access);
    } catch (error) {
      console.error('Sign-in link refused: its account could not be checked:', describeError(error));
      return;
    }
    if (mine !== asked) return;
    if (offer) {
      console.error('Sign-in link ignored: the question about an earlier one is still open');
      return;
    }
    if (!user) {
      console.error('Sign-in link refused: its account could not be checked: no user record');
      return;
    }
    setOffer({ user, access, refresh });
  };

// The user's answer to the offer on screen.
export const confirmSignInOffer = (): Thunk<Promise<void>> => async (dispatch) => {
  const taken = offer;
  setOffer(undefined);
  if (taken) await dispatch(signIn(taken.access, taken.refresh));
};

export function declineSignInOffer(): void {
  setOffer(undefined);
}

// For tests: no pending sign-in, no offer.
export function resetAuthLinks(): void {
  browserSignIn = undefined;
  asked++;
  setOffer(undefined);
}
