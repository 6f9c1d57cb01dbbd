// Restoring, confirming and ending the session of the signed-in user.
import type { ThunkAction, UnknownAction } from '@reduxjs/toolkit';
import axios from 'axios';
import { apiClient, describeError, plainClient } from './api';
import { USER_INFO_FILE, loadCacheFile, saveCacheFile } from './cache';
import {
  REFRESH_COOKIE,
  currentSessionEpoch,
  deleteSessionCookies,
  newSessionEpoch,
  readCookie,
  writeSessionCookies,
} from './cookies';
import { appConfig } from './native';
import { isUserRecord } from './records';
import { selectUserInfo, setInternetInfo, setPage2, setPageProps, setUserInfo, type RootState } from './store';
import type { InternetInfo, UserInfo } from './types';

type SessionThunk<R = void> = ThunkAction<R, RootState, unknown, UnknownAction>;

export const USER_PATH = 'users/me';
export const INTERNET_INFO_PATH = 'i';

const isRecord = (value: unknown): value is Record<string, unknown> =>
  value !== null && typeof value === 'object' && !Array.isArray(value);

export function hasSession(): boolean {
  return readCookie(REFRESH_COOKIE) !== undefined;
}

// The user cache holds whoever users/me last named. After a sign-in it may
// be someone else until users/me answers for the new session, so it is not
// shown while the session is the one that sign-in started (named by its
// refresh token) and still unconfirmed.
let unconfirmedSignIn: string | undefined;
const userCacheTrusted = () => unconfirmedSignIn === undefined || readCookie(REFRESH_COOKIE) !== unconfirmedSignIn;

// A sign-in stores its tokens through here before it runs getUserInfo.
export function startSession(accessToken: string, refreshToken: string): void {
  newSessionEpoch();
  unconfirmedSignIn = refreshToken;
  writeSessionCookies(accessToken, refreshToken);
}

// The next user starts at the home page, not on the page the last one left.
export const signOut = (): SessionThunk => (dispatch) => {
  newSessionEpoch();
  deleteSessionCookies();
  dispatch(setUserInfo(undefined));
  dispatch(setPage2('index'));
  dispatch(setPageProps(undefined));
};

// A sign-in while someone is signed in is that user's sign-out first, so
// nothing of theirs (page, events channel, data on screen) serves the next.
export const signIn =
  (accessToken: string, refreshToken: string): SessionThunk<Promise<void>> =>
  (dispatch, getState) => {
    if (selectUserInfo(getState()) != null) dispatch(signOut());
    startSession(accessToken, refreshToken);
    return dispatch(getUserInfo());
  };

// One users/me per session at a time: the root view's bootstrap and a sign-in
// may both ask for the same session.
let pending: { epoch: number; done: Promise<void> } | undefined;

// Cached user first, so the frame shows at once; then users/me confirms it.
export const getUserInfo =
  (): SessionThunk<Promise<void>> =>
  (dispatch, getState) => {
    const epoch = currentSessionEpoch();
    if (pending?.epoch === epoch) return pending.done;
    const done = confirmUser(dispatch, getState).finally(() => {
      if (pending?.done === done) pending = undefined;
    });
    pending = { epoch, done };
    return done;
  };

async function confirmUser(dispatch: Parameters<SessionThunk>[0], getState: () => RootState): Promise<void> {
  // An answer to users/me asked for under an earlier session must not sign
  // anyone in or out.
  const generation = currentSessionEpoch();
  if (selectUserInfo(getState()) == null && userCacheTrusted()) {
    let cached: UserInfo | null = null;
    try {
      const value = await loadCacheFile(USER_INFO_FILE);
      // A file holding anything but a record is as good as none.
      if (isUserRecord(value)) cached = value;
    } catch {
      // No cache yet: the login screen shows until users/me answers.
    }
    if (generation !== currentSessionEpoch()) return;
    dispatch(setUserInfo(cached));
  }

  const confirmed = apiClient.get<unknown>(USER_PATH);
  void dispatch(loadInternetInfo());
  try {
    const { data } = await confirmed;
    if (generation !== currentSessionEpoch()) return;
    // An answer without a user record would count as signed in with nothing to show.
    if (!isUserRecord(data)) throw new Error('users/me answered without a user record');
    dispatch(setUserInfo(data));
    void saveCacheFile(USER_INFO_FILE, data).then(() => {
      if (generation === currentSessionEpoch()) unconfirmedSignIn = undefined;
    });
  } catch (error) {
    if (generation !== currentSessionEpoch()) return;
    if (axios.isAxiosError(error) && error.response?.status === 403) {
      dispatch(signOut());
      return;
    }
    // Offline or a passing failure: the cached user stays, pages use caches.
    console.error('User check failed:', describeError(error));
  }
}

// A plain request: not through apiClient, so no token goes with it.
export const loadInternetInfo = (): SessionThunk<Promise<void>> => async (dispatch) => {
  try {
    const { data } = await plainClient.get<unknown>(appConfig().apiUrl + INTERNET_INFO_PATH);
    if (isRecord(data)) dispatch(setInternetInfo(data as InternetInfo));
  } catch (error) {
    console.error('Network information failed:', describeError(error));
  }
};
