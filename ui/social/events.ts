// The live events channel: opened once a signed-in user is known, reopened
// 3000 ms after a failure or a close that was not ours (and, while it keeps
// failing, after waits that double up to a minute), closed and forgotten
// when the user signs out.
import { useEffect, useRef } from 'react';
import { ACCESS_COOKIE, readCookie } from '../core/cookies';
import { appConfig } from '../core/native';
import type { UserInfo } from '../core/types';
import { userKey } from '../core/userKey';
import { EventsConnection, type OutgoingMessage } from './connection';

export const RECONNECT_DELAY_MS = 3000;
export const RECONNECT_MAX_MS = 60_000;
// A connection counts as good only once it stayed up this long: a server
// that accepts and drops at once must not be retried every 3 s forever.
export const STABLE_CONNECTION_MS = 30_000;

// The wait before the retry after `failures` failures in a row: 3 s after
// the first, then twice as long each time, ±20 % so that many clients cut
// off together do not all come back at once, never above a minute.
export function reconnectDelay(failures: number, random: () => number = Math.random): number {
  if (failures <= 1) return RECONNECT_DELAY_MS;
  const base = RECONNECT_DELAY_MS * 2 ** Math.min(failures - 1, 10);
  return Math.min(Math.round(base * (0.8 + 0.4 * random())), RECONNECT_MAX_MS);
}

// Called each time a connection opens (the player sends where it is).
const openListeners = new Set<() => void>();
export function whenEventsOpen(listener: () => void): () => void {
  openListeners.add(listener);
  return () => void openListeners.delete(listener);
}

export const LOG_CONNECTED = '✅ WebSocket подключен';
export const LOG_MESSAGE = '📩 Сообщение от сервера:';
export const LOG_CONNECT_FAILED = '❌ Ошибка при подключении:';
export const LOG_RECONNECTING = '🔄 Повторное подключение...';

// The part of a connection the channel uses; tests may hand in their own.
export type Connection = Pick<EventsConnection, 'addListener' | 'send' | 'disconnect'>;

// The slot holding the current connection, read by the player page at each send.
export interface WsRef {
  current: Connection | undefined;
}

export interface EventsChannelDeps {
  holder: WsRef;
  url: () => string;
  accessToken: () => string | undefined;
  connect: (url: string, headers: Record<string, string>) => Promise<Connection>;
}

export const defaultDeps = (holder: WsRef): EventsChannelDeps => ({
  holder,
  url: () => appConfig().eventsUrl,
  accessToken: () => readCookie(ACCESS_COOKIE),
  connect: (url, headers) => EventsConnection.connect(url, headers),
});

export class EventsChannel {
  // Set while a user's channel is open or being reopened.
  started = false;
  #retry: ReturnType<typeof setTimeout> | undefined;
  #stopListening: (() => void) | undefined;
  // Bumped at sign-out: a connect that was under way for the previous user
  // must neither land in the holder nor schedule a retry.
  #generation = 0;
  // Connections already disconnected after a read failure.
  #dropped = new WeakSet<Connection>();
  // Failures since the last connection that stayed up.
  #failures = 0;
  #stable: ReturnType<typeof setTimeout> | undefined;

  constructor(private readonly deps: EventsChannelDeps) {}

  get holder(): WsRef {
    return this.deps.holder;
  }

  userKnown(): void {
    if (this.started) return;
    this.started = true;
    void this.connectEventsChannel(false);
  }

  async connectEventsChannel(retry: boolean): Promise<void> {
    // Read afresh at each attempt, so a retry picks up a renewed token.
    const token = this.deps.accessToken();
    if (this.holder.current && !retry) return;
    const generation = this.#generation;
    const headers: Record<string, string> = token ? { authorization: `Bearer ${token}` } : {};
    let connection: Connection;
    try {
      connection = await this.deps.connect(this.deps.url(), headers);
    } catch (error) {
      if (generation !== this.#generation) return;
      console.error(LOG_CONNECT_FAILED, error);
      this.scheduleEventsReconnect();
      return;
    }
    if (generation !== this.#generation) {
      void connection.disconnect().catch(() => {});
      return;
    }
    this.#stopListening?.();
    // A replaced connection is let go of in the shell too, unless its drop already did.
    const previous = this.holder.current;
    if (previous && previous !== connection && !this.#dropped.has(previous)) void previous.disconnect().catch(() => {});
    this.holder.current = connection;
    clearTimeout(this.#stable);
    this.#stable = setTimeout(() => {
      this.#stable = undefined;
      this.#failures = 0;
    }, STABLE_CONNECTION_MS);
    console.log(LOG_CONNECTED);
    openListeners.forEach((listener) => listener());
    let ended = false;
    this.#stopListening = connection.addListener((item) => {
      // Only a read failure comes as a plain text; a text frame is an object.
      // A close frame here is the server's (a deploy, an internal error):
      // ours lets go of the listeners before anything could arrive.
      const failed = typeof item === 'string' && item.includes('error');
      const closed = typeof item === 'object' && item !== null && item.type === 'Close';
      if ((failed || closed) && !ended) {
        ended = true;
        clearTimeout(this.#stable);
        this.#stable = undefined;
        this.#dropped.add(connection);
        void connection.disconnect().catch(() => {});
        this.scheduleEventsReconnect();
      }
      const { type, data } = typeof item === 'object' && item !== null ? item : { type: undefined, data: undefined };
      console.log(LOG_MESSAGE, item, type, data);
    });
  }

  scheduleEventsReconnect(): void {
    // One pending retry at most, so a failure can never fork a second channel.
    clearTimeout(this.#retry);
    this.#retry = setTimeout(() => {
      this.#retry = undefined;
      console.log(LOG_RECONNECTING);
      void this.connectEventsChannel(true);
    }, reconnectDelay(++this.#failures));
  }

  // The user went away: the next user's channel must start from nothing.
  signedOut(): void {
    this.#generation++;
    this.#failures = 0;
    clearTimeout(this.#retry);
    this.#retry = undefined;
    clearTimeout(this.#stable);
    this.#stable = undefined;
    this.#stopListening?.();
    this.#stopListening = undefined;
    const connection = this.holder.current;
    this.holder.current = undefined;
    if (connection) void connection.disconnect().catch(() => {});
    this.started = false;
  }
}

// The one holder of the app, handed to the player page as `wsRef`. Kept out
// of the store: a connection is not state to render from.
export const wsRef: WsRef = { current: undefined };

// How the player page sends its reports: through the newest connection, a
// failed or impossible send ignored.
export function sendThroughHolder(holder: WsRef, message: string | number[] | OutgoingMessage): void {
  holder.current?.send(message).catch(() => {});
}

// A send through the app's holder, as the player page makes it.
export function sendEventsMessage(message: string | number[] | OutgoingMessage): void {
  sendThroughHolder(wsRef, message);
}

// The root view's part: the channel follows the signed-in user. A new user
// id is a sign-out and a sign-in: the old user's connection closes and one
// opens with the token of the new; a fresh record of the same user changes
// nothing.
export function useEventsChannel(userInfo: UserInfo | null | undefined, holder: WsRef = wsRef): WsRef {
  const channel = useRef<EventsChannel | null>(null);
  channel.current ??= new EventsChannel(defaultDeps(holder));
  const user = userKey(userInfo);
  useEffect(() => {
    if (user === undefined) {
      channel.current!.signedOut();
      return;
    }
    const c = channel.current!;
    c.userKnown();
    return () => c.signedOut();
  }, [user]);
  useEffect(() => {
    const c = channel.current!;
    return () => c.signedOut();
  }, []);
  return holder;
}
