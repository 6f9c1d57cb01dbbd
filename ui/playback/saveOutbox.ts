// Progress saves that did not reach the service: the newest one per episode
// waits and is sent once the service answers again (the next save that gets
// through, or a retry every SAVE_RETRY_MS), never in bulk and never under
// another session: a sign-out or a sign-in drops what waits.
import axios from 'axios';
import { noAnswer } from '../core/api';
import { REFRESH_COOKIE, currentSessionEpoch, readCookie } from '../core/cookies';
import type { SaveBody } from './playerLogic';

export const SAVE_PATH = 'episodes/saves/save';
export const SAVE_RETRY_MS = 15_000;

export type Post = (path: string, body: unknown) => Promise<unknown>;

// The session a save belongs to: the cookies' epoch while a session exists.
export interface SessionOf {
  current: () => number | undefined;
}

export const cookieSession: SessionOf = {
  current: () => (readCookie(REFRESH_COOKIE) === undefined ? undefined : currentSessionEpoch()),
};

// No answer at all (refused, reset, timed out) or the service's own trouble:
// worth sending again. Any other answer was the service's word on it.
export function unreachable(error: unknown): boolean {
  return noAnswer(error) || (axios.isAxiosError(error) && (error.response?.status ?? 0) >= 500);
}

const episodeKey = (body: SaveBody) => `${body.anime_id}:${body.number}`;

interface Waiting {
  body: SaveBody;
  session: number;
  post: Post;
  order: number; // the newest save of an episode has the highest
}

export class SaveOutbox {
  #waiting = new Map<string, Waiting>();
  #timer: ReturnType<typeof setTimeout> | undefined;
  #newest = new Map<string, number>();
  #order = 0;

  constructor(
    private readonly session: SessionOf = cookieSession,
    private readonly retryMs = SAVE_RETRY_MS,
  ) {}

  get waiting(): SaveBody[] {
    return [...this.#waiting.values()].map((w) => w.body);
  }

  // Sends a save; settles once it is sent or put aside (never rejects).
  async save(body: SaveBody, post: Post): Promise<void> {
    const session = this.session.current();
    // Without a session nothing is kept for later.
    if (session === undefined) return void (await post(SAVE_PATH, body).catch(() => {}));
    // This one is newer than whatever waits for the same episode.
    const key = episodeKey(body);
    this.#waiting.delete(key);
    const order = ++this.#order;
    this.#newest.set(key, order);
    if (await this.#send({ body, session, post, order })) this.flush();
  }

  // Sends what waits, if its session is still the current one.
  flush(): void {
    clearTimeout(this.#timer);
    this.#timer = undefined;
    const session = this.session.current();
    for (const [key, waiting] of [...this.#waiting]) {
      this.#waiting.delete(key);
      if (waiting.session === session) void this.#send(waiting);
    }
  }

  // A sign-out or another user: nothing of the former session goes out.
  clear(): void {
    this.#waiting.clear();
    this.#newest.clear();
    clearTimeout(this.#timer);
    this.#timer = undefined;
  }

  async #send(waiting: Waiting): Promise<boolean> {
    try {
      await waiting.post(SAVE_PATH, waiting.body);
      return true;
    } catch (error) {
      const key = episodeKey(waiting.body);
      // Kept only while nothing newer for the episode was sent meanwhile, and the session is the same.
      if (unreachable(error) && this.#newest.get(key) === waiting.order && waiting.session === this.session.current()) {
        this.#waiting.set(key, waiting);
        this.#timer ??= setTimeout(() => {
          this.#timer = undefined;
          this.flush();
        }, this.retryMs);
      }
      return false;
    }
  }
}

// The app's one outbox: what waits outlives the player page.
export const saveOutbox = new SaveOutbox();
