// Skip offers without the DOM: the request and its filtering, the remembered
// last choices, the automatic action and the countdown's tick.
import type { AxiosInstance } from 'axios';
import { SKIPS_CATEGORY_KEY, readPreference, readStored, writeStored } from '../core/preferences';
import type { Skip } from '../core/types';

export const SKIP_LEAD_S = 2;
export const skipCountdownMs = 5000;
export const COUNTDOWN_TICK_MS = 10;
export const LAST_ACTIONS_KEY = 'skip_module_last_actions';

// One account's habit is its own: each signed-in user (by userKey) has a key
// of their own. The bare key, which older builds shared between accounts, is
// only used with nobody signed in.
export const lastActionsKey = (user: string | undefined): string => (user === undefined ? LAST_ACTIONS_KEY : `${LAST_ACTIONS_KEY}:${user}`);

// Bounds on the service's answer: an episode has a handful of moments.
export const SKIPS_TIMEOUT_MS = 15_000;
export const MAX_SKIPS_BYTES = 256 * 1024;
export const MAX_SKIPS = 200;
// Only the newest three choices are ever written.
const KEPT_ACTIONS = 3;

export type SkipAction = 'skip' | 'no_skip';
export type AutoAction = '' | SkipAction;

export const skipsPath = (animeId: number, episodeNumber: number) => `skips/find/${animeId}/${episodeNumber}`;

// The moments of one translation that the user's setting lets through.
export function filterSkips(records: readonly Skip[], translationTitle: string, category: string | null): Skip[] {
  if (category === 'none') return [];
  const mine = records.filter((s) => s.translation === translationTitle);
  return category === null || category === 'verified' ? mine.filter((s) => s.moderated === true) : mine;
}

export const skipsCategory = (): string | null => readPreference(SKIPS_CATEGORY_KEY);

const isSkip = (value: unknown): value is Skip => {
  if (typeof value !== 'object' || value === null) return false;
  const { id, from, to } = value as Record<string, unknown>;
  return (typeof id === 'string' || typeof id === 'number') && typeof from === 'number' && typeof to === 'number';
};

// Asks for every moment of the episode, bounded in time, size and count;
// records without an id or times are dropped.
export async function requestSkips(http: Pick<AxiosInstance, 'get'>, animeId: number, episodeNumber: number): Promise<Skip[]> {
  const abort = new AbortController();
  const answer = await http.get<unknown>(skipsPath(animeId, episodeNumber), {
    timeout: SKIPS_TIMEOUT_MS,
    signal: abort.signal,
    onDownloadProgress: ({ loaded }) => {
      if (loaded > MAX_SKIPS_BYTES) abort.abort();
    },
  });
  if (!Array.isArray(answer.data)) throw new Error('skips: the answer is not a list');
  return answer.data.slice(0, MAX_SKIPS).filter(isSkip);
}

// The stored choices, newest first, as read when the page opens.
export function readLastActions(user?: string): string[] {
  return (readStored(lastActionsKey(user)) ?? '')
    .split(',')
    .filter((part) => part !== '')
    .slice(0, KEPT_ACTIONS);
}

// Two equal newest choices make the next offer act by itself.
export function automaticAction(lastActions: readonly string[]): AutoAction {
  const [newest, before] = lastActions;
  if (lastActions.length < 2 || newest !== before) return '';
  return newest === 'skip' || newest === 'no_skip' ? newest : '';
}

export const nextLastActions = (action: SkipAction, lastActions: readonly string[]) => [action, ...lastActions.slice(0, 2)].join(',');

export function storeLastAction(action: SkipAction, lastActions: readonly string[], user?: string): void {
  writeStored(lastActionsKey(user), nextLastActions(action, lastActions));
}

export interface PlaybackNow {
  paused: boolean;
  buffering: boolean;
  time: number;
  duration: number;
}

// The countdown only runs while something actually plays.
export function countdownTick(remaining: number, now: PlaybackNow): number {
  const running = !now.paused && !now.buffering && now.time !== 0 && now.duration !== 0;
  return running ? remaining - COUNTDOWN_TICK_MS : remaining;
}
