import { act } from '@testing-library/react';
import { createElement } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { RootView } from '../app/RootView';
import { setUserInfo } from '../core/store';
import type { UserInfo } from '../core/types';
import { hostConfig, installBridge } from '../test/bridge';
import { clearCookies, setCookies } from '../test/cookies';
import { renderWithProviders, stateWith } from '../test/render';
import { CLIENT_CLOSE, EARLY_ITEMS_MAX, EventsConnection, type DeliveredItem } from './connection';
import {
  EventsChannel,
  LOG_CONNECT_FAILED,
  LOG_CONNECTED,
  LOG_MESSAGE,
  LOG_RECONNECTING,
  RECONNECT_DELAY_MS,
  STABLE_CONNECTION_MS,
  reconnectDelay,
  whenEventsOpen,
  defaultDeps,
  sendThroughHolder,
  wsRef,
  type WsRef,
} from './events';

interface PendingConnect {
  url: string;
  headers: [string, string][];
  deliver: (item: DeliveredItem) => void;
  accept: () => void;
  refuse: (text: string) => void;
}

// The host's WebSocket client as the UI sees it: connects wait until the test
// settles them; connection n (from 1) answers connect number n.
function fakeHost() {
  const bridge = installBridge();
  const connects: PendingConnect[] = [];
  const sends: { id: number; message: unknown }[] = [];
  const closed = new Set<number>();
  bridge.invoke.mockImplementation(async (name: string, args?: object): Promise<unknown> => {
    const a = args as Record<string, never>;
    if (name === 'plugin:websocket|connect') {
      const channel = a.onMessage as { onmessage: (item: DeliveredItem) => void };
      const id = connects.length + 1;
      return new Promise((resolve, reject) =>
        connects.push({
          url: a.url,
          headers: (a.config as { headers: [string, string][] }).headers,
          deliver: (item) => channel.onmessage(item),
          accept: () => resolve(id),
          refuse: (text) => reject(text),
        }),
      );
    }
    if (name === 'plugin:websocket|send') {
      const { id, message } = args as { id: number; message: { type: string } };
      sends.push({ id, message });
      if (closed.has(id)) throw `WebSocket connection ${id} is closed`;
      if (message.type === 'Close') closed.add(id);
      return null;
    }
    throw `command ${name} not found`;
  });
  const closedByClient = () => sends.filter((s) => JSON.stringify(s.message) === JSON.stringify(CLIENT_CLOSE)).map((s) => s.id);
  return { bridge, connects, sends, closed, closedByClient };
}

const flush = () => act(() => vi.advanceTimersByTimeAsync(0));
const wait = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));

function captureConsole() {
  const lines: unknown[][] = [];
  vi.spyOn(console, 'log').mockImplementation((...args) => void lines.push(args));
  vi.spyOn(console, 'error').mockImplementation((...args) => void lines.push(args));
  return {
    lines,
    count: (text: string) => lines.filter((l) => l[0] === text).length,
    text: () => lines.map((l) => l.map((x) => (typeof x === 'string' ? x : JSON.stringify(x))).join(' ')).join('\n'),
  };
}

beforeEach(() => {
  vi.useFakeTimers();
  clearCookies();
  setCookies('access=token-one; refresh=R');
});
afterEach(() => {
  clearCookies();
});

type Host = ReturnType<typeof fakeHost>;

describe('reconnectDelay', () => {
  it.each<[number, number, number]>([
    [1, 0, 3000],
    [1, 1, 3000],
    [2, 0.5, 6000],
    [2, 0, 4800],
    [2, 1, 7200],
    [3, 0.5, 12000],
    [5, 0.5, 48000],
    [6, 0.5, 60000],
    [40, 1, 60000],
  ])('after %i failures in a row (random %d): %i ms', (failures, random, ms) => {
    expect(reconnectDelay(failures, () => random)).toBe(ms);
  });
});

describe('the reconnect state machine', () => {
  it('waits 3 s after the first failure, longer after each further one, and 3 s again once a connection stayed up 30 s; an open connection is announced', async () => {
    vi.spyOn(Math, 'random').mockReturnValue(0.5);
    captureConsole();
    const host = fakeHost();
    const channel = new EventsChannel(defaultDeps({ current: undefined }));
    const opened = vi.fn();
    const stop = whenEventsOpen(opened);
    const waits: number[] = [];
    channel.userKnown();
    for (let i = 0; i < 4; i++) {
      host.connects[i].refuse('WebSocket handshake failed: connection refused');
      await flush();
      const before = Date.now();
      await act(() => vi.advanceTimersToNextTimerAsync());
      waits.push(Date.now() - before);
    }
    expect(waits).toEqual([3000, 6000, 12000, 24000]);
    host.connects[4].accept();
    await flush();
    expect(opened).toHaveBeenCalledTimes(1);
    await wait(STABLE_CONNECTION_MS);
    host.connects[4].deliver('WebSocket connection error: reset');
    await flush();
    const before = Date.now();
    await act(() => vi.advanceTimersToNextTimerAsync());
    expect(Date.now() - before).toBe(3000);
    stop();
    channel.signedOut();
  });

  function setup() {
    const host = fakeHost();
    const log = captureConsole();
    const holder: WsRef = { current: undefined };
    const channel = new EventsChannel(defaultDeps(holder));
    return { host, log, holder, channel };
  }

  it.each([
    {
      name: 'connect failure → retry after 3000 ms, with the cookie read again',
      run: async ({ host, channel }: ReturnType<typeof setup>) => {
        channel.userKnown();
        host.connects[0].refuse('WebSocket handshake failed: 401');
        await flush();
        setCookies('access=token-two');
        await wait(RECONNECT_DELAY_MS - 1);
        expect(host.connects).toHaveLength(1);
        await wait(1);
        host.connects[1].accept();
      },
      connects: [['authorization', 'Bearer token-one']],
      retryHeaders: [['authorization', 'Bearer token-two']],
      held: 2, closedByClient: [], failures: 1, retries: 1, connected: 1, started: true,
    },
    {
      name: 'error text → disconnect and retry',
      run: async ({ host, channel }: ReturnType<typeof setup>) => {
        channel.userKnown();
        host.connects[0].accept();
        await flush();
        host.connects[0].deliver('WebSocket connection error: closed without a close frame');
        // A second failure text of the same connection schedules nothing more.
        host.connects[0].deliver('WebSocket protocol error: again');
        await wait(RECONNECT_DELAY_MS);
        host.connects[1].accept();
      },
      connects: [['authorization', 'Bearer token-one']],
      retryHeaders: [['authorization', 'Bearer token-one']],
      held: 2, closedByClient: [1], failures: 0, retries: 1, connected: 2, started: true,
    },
    {
      name: 'text frame containing "error" → no retry',
      run: async ({ host, channel }: ReturnType<typeof setup>) => {
        channel.userKnown();
        host.connects[0].accept();
        await flush();
        host.connects[0].deliver({ type: 'Text', data: '{"error":"unknown key"}' });
      },
      held: 1, closedByClient: [], failures: 0, retries: 0, connected: 1, started: true,
    },
    {
      name: 'Close item from the server → retry after 3000 ms, the new connection held',
      run: async ({ host, channel }: ReturnType<typeof setup>) => {
        channel.userKnown();
        host.connects[0].accept();
        await flush();
        host.connects[0].deliver({ type: 'Close', data: { code: 1001, reason: 'going away' } });
        host.closed.add(1);
        await wait(RECONNECT_DELAY_MS - 1);
        expect(host.connects).toHaveLength(1);
        await wait(1);
        host.connects[1].accept();
      },
      retryHeaders: [['authorization', 'Bearer token-one']],
      // The closed connection's channel is let go of in the shell as well.
      held: 2, closedByClient: [1], failures: 0, retries: 1, connected: 2, started: true,
    },
    {
      name: 'read failure text without the word → only logged',
      run: async ({ host, channel }: ReturnType<typeof setup>) => {
        channel.userKnown();
        host.connects[0].accept();
        await flush();
        host.connects[0].deliver('a frame could not be read');
      },
      held: 1, closedByClient: [], failures: 0, retries: 0, connected: 1, started: true,
    },
    {
      name: 'sign-out while open → closed with the close form',
      run: async ({ host, channel }: ReturnType<typeof setup>) => {
        channel.userKnown();
        host.connects[0].accept();
        await flush();
        channel.signedOut();
      },
      held: undefined, closedByClient: [1], failures: 0, retries: 0, connected: 1, started: false,
    },
    {
      name: 'sign-out while waiting → the pending retry is cancelled',
      run: async ({ host, channel }: ReturnType<typeof setup>) => {
        channel.userKnown();
        host.connects[0].refuse('WebSocket handshake failed: refused');
        await flush();
        channel.signedOut();
      },
      held: undefined, closedByClient: [], failures: 1, retries: 0, connected: 0, started: false,
    },
    {
      name: 'sign-out while connecting → the late connection is closed, never held',
      run: async ({ host, channel }: ReturnType<typeof setup>) => {
        channel.userKnown();
        channel.signedOut();
        host.connects[0].accept();
        await flush();
      },
      held: undefined, closedByClient: [1], failures: 0, retries: 0, connected: 0, started: false,
    },
    {
      name: 'sign-out while connecting → a late refusal schedules nothing',
      run: async ({ host, channel }: ReturnType<typeof setup>) => {
        channel.userKnown();
        channel.signedOut();
        host.connects[0].refuse('WebSocket handshake failed: 401');
        await flush();
      },
      held: undefined, closedByClient: [], failures: 0, retries: 0, connected: 0, started: false,
    },
    {
      name: 'the user known twice → one channel',
      run: async ({ host, channel }: ReturnType<typeof setup>) => {
        channel.userKnown();
        host.connects[0].accept();
        await flush();
        channel.userKnown();
      },
      held: 1, closedByClient: [], failures: 0, retries: 0, connected: 1, started: true,
    },
  ])('$name', async ({ run, connects = [['authorization', 'Bearer token-one']], retryHeaders, held, closedByClient, failures, retries, connected, started }) => {
    const s = setup();
    await run(s);
    await flush();
    // Nothing else happens later on its own.
    await wait(5 * RECONNECT_DELAY_MS);

    expect(s.host.connects.map((c) => c.url)).toEqual(Array(1 + retries).fill(hostConfig.eventsUrl));
    expect(s.host.connects[0].headers).toEqual(connects);
    if (retryHeaders) expect(s.host.connects[1].headers).toEqual(retryHeaders);
    expect(s.host.closedByClient()).toEqual(closedByClient);
    expect(s.log.count(LOG_CONNECT_FAILED)).toBe(failures);
    expect(s.log.count(LOG_RECONNECTING)).toBe(retries);
    expect(s.log.count(LOG_CONNECTED)).toBe(connected);
    expect(s.channel.started).toBe(started);
    if (held === undefined) expect(s.holder.current).toBeUndefined();
    else {
      // The held connection is the one with that id: sends go to it.
      sendThroughHolder(s.holder, 'probe');
      await flush();
      expect(s.host.sends.at(-1)).toEqual({ id: held, message: { type: 'Text', data: 'probe' } });
    }
    expect(s.log.text()).not.toContain('token-');
  });

  // Every way a connection can end that the client did not ask for.
  const ends: { name: string; item: DeliveredItem }[] = [
    { name: 'the server going away (1001)', item: { type: 'Close', data: { code: 1001, reason: 'going away' } } },
    { name: 'an internal error of the server (1011)', item: { type: 'Close', data: { code: 1011, reason: '' } } },
    { name: 'a close frame without a code', item: { type: 'Close', data: null } },
    { name: 'a normal close by the server (1000)', item: { type: 'Close', data: { code: 1000, reason: 'bye' } } },
    { name: 'a drop without a close frame', item: 'WebSocket connection error: closed without a close frame' },
  ];

  it.each(ends)('after $name right after each open, the waits keep growing; 30 s up makes it 3 s again', async ({ item }) => {
    vi.spyOn(Math, 'random').mockReturnValue(0.5);
    const { host, channel } = setup();
    channel.userKnown();
    const waits: number[] = [];
    for (let i = 0; i < 5; i++) {
      host.connects[i].accept();
      await flush();
      host.connects[i].deliver(item);
      // The same end told twice schedules one retry.
      host.connects[i].deliver(item);
      await flush();
      const before = Date.now();
      await act(() => vi.advanceTimersToNextTimerAsync());
      waits.push(Date.now() - before);
      expect(host.connects).toHaveLength(i + 2);
    }
    expect(waits).toEqual([3000, 6000, 12000, 24000, 48000]);
    host.connects[5].accept();
    await flush();
    await wait(STABLE_CONNECTION_MS - 1);
    host.connects[5].deliver(item);
    await flush();
    let before = Date.now();
    await act(() => vi.advanceTimersToNextTimerAsync());
    expect(Date.now() - before).toBe(60_000);
    host.connects[6].accept();
    await flush();
    await wait(STABLE_CONNECTION_MS);
    host.connects[6].deliver(item);
    await flush();
    before = Date.now();
    await act(() => vi.advanceTimersToNextTimerAsync());
    expect(Date.now() - before).toBe(RECONNECT_DELAY_MS);
    expect(host.connects).toHaveLength(8);
    channel.signedOut();
  });

  it.each(ends)('after $name that comes before the channel listens, it still comes back', async ({ item }) => {
    const { host, channel, holder } = setup();
    channel.userKnown();
    // The host tells of the end before the page has the connection's id.
    host.connects[0].deliver(item);
    host.connects[0].accept();
    await flush();
    await wait(RECONNECT_DELAY_MS);
    expect(host.connects).toHaveLength(2);
    host.connects[1].accept();
    await flush();
    sendThroughHolder(holder, 'probe');
    await flush();
    expect(host.sends.at(-1)).toEqual({ id: 2, message: { type: 'Text', data: 'probe' } });
    channel.signedOut();
  });

  it('a close that follows our own disconnect starts nothing', async () => {
    const { host, channel, holder } = setup();
    channel.userKnown();
    host.connects[0].accept();
    await flush();
    channel.signedOut();
    host.connects[0].deliver({ type: 'Close', data: { code: 1000, reason: 'Disconnected by client' } });
    await wait(5 * RECONNECT_DELAY_MS);
    expect(host.connects).toHaveLength(1);
    expect(holder.current).toBeUndefined();
  });

  it('logs every delivered item with its type and data, the read failure as a plain text', async () => {
    const { host, log, channel } = setup();
    channel.userKnown();
    host.connects[0].accept();
    await flush();
    const items: DeliveredItem[] = [
      { type: 'Text', data: 'hello' },
      { type: 'Binary', data: [1, 2] },
      { type: 'Pong', data: [] },
      { type: 'Close', data: null },
      'a frame could not be read',
    ];
    for (const item of items) host.connects[0].deliver(item);
    expect(log.lines.filter((l) => l[0] === LOG_MESSAGE)).toEqual([
      [LOG_MESSAGE, items[0], 'Text', 'hello'],
      [LOG_MESSAGE, items[1], 'Binary', [1, 2]],
      [LOG_MESSAGE, items[2], 'Pong', []],
      [LOG_MESSAGE, items[3], 'Close', null],
      [LOG_MESSAGE, items[4], undefined, undefined],
    ]);
  });

  it('signing out and in as another user: a new channel with the new token; reports never reach the old one', async () => {
    const { host, holder, channel } = setup();
    channel.userKnown();
    host.connects[0].accept();
    await flush();
    sendThroughHolder(holder, 'report of user one');

    channel.signedOut();
    expect(channel.started).toBe(false);
    clearCookies();
    setCookies('access=token-two; refresh=R2');
    channel.userKnown();
    sendThroughHolder(holder, 'report while connecting');
    host.connects[1].accept();
    await flush();
    sendThroughHolder(holder, 'report of user two');
    await flush();

    expect(host.connects.map((c) => c.headers)).toEqual([
      [['authorization', 'Bearer token-one']],
      [['authorization', 'Bearer token-two']],
    ]);
    expect(host.sends.map((s) => [s.id, (s.message as { data: unknown }).data])).toEqual([
      [1, 'report of user one'],
      [1, CLIENT_CLOSE.data],
      [2, 'report of user two'],
    ]);
  });

  it('a connect without an access cookie leaves the header out', async () => {
    clearCookies();
    const { host, channel } = setup();
    channel.userKnown();
    await flush();
    expect(host.connects[0].headers).toEqual([]);
  });
});

describe('the root view opens the channel', () => {
  const cached: UserInfo = { id: 'u1', username: 'kira', level: 1 };
  const fresh: UserInfo = { id: 'u1', username: 'kira', level: 3 };
  const other: UserInfo = { id: 'u2', username: 'demo', level: 2 };
  const renderRoot = (userInfo: UserInfo | null) =>
    renderWithProviders(createElement(RootView), { preloadedState: stateWith({ userInfo }) });
  const connectsOf = (host: Host) => host.bridge.invoke.mock.calls.filter(([name]) => name === 'plugin:websocket|connect');

  it('once for two userInfo changes, anew after sign-out and sign-in, into the shared holder', async () => {
    // No refresh cookie: the root view must not start a session check of its own.
    clearCookies();
    setCookies('access=token-one');
    const host = fakeHost();
    captureConsole();
    const { store, unmount } = renderWithProviders(createElement(RootView), { preloadedState: stateWith({ userInfo: null }) });
    await flush();
    expect(connectsOf(host)).toHaveLength(0);

    act(() => void store.dispatch(setUserInfo(cached)));
    act(() => void store.dispatch(setUserInfo(fresh)));
    host.connects[0].accept();
    await flush();
    expect(connectsOf(host)).toHaveLength(1);
    sendThroughHolder(wsRef, 'through the app holder');
    await flush();
    expect(host.sends).toEqual([{ id: 1, message: { type: 'Text', data: 'through the app holder' } }]);

    act(() => void store.dispatch(setUserInfo(undefined)));
    expect(wsRef.current).toBeUndefined();
    expect(host.closedByClient()).toEqual([1]);
    setCookies('access=token-two');
    act(() => void store.dispatch(setUserInfo(other)));
    expect(host.connects.map((c) => c.headers)).toEqual([
      [['authorization', 'Bearer token-one']],
      [['authorization', 'Bearer token-two']],
    ]);

    // Leaving the app ends the channel too.
    host.connects[1].accept();
    await flush();
    unmount();
    expect(wsRef.current).toBeUndefined();
    expect(host.closedByClient()).toEqual([1, 2]);
  });

  it('a new user id without a sign-out between closes the old connection and opens one with the new token', async () => {
    clearCookies();
    setCookies('access=token-one');
    const host = fakeHost();
    captureConsole();
    const { store, unmount } = renderRoot(cached);
    host.connects[0].accept();
    await flush();

    setCookies('access=token-two');
    act(() => void store.dispatch(setUserInfo(other)));
    expect(host.closedByClient()).toEqual([1]);
    host.connects[1].accept();
    await flush();
    sendThroughHolder(wsRef, 'report of the new user');
    await flush();
    expect(host.connects.map((c) => c.headers)).toEqual([
      [['authorization', 'Bearer token-one']],
      [['authorization', 'Bearer token-two']],
    ]);
    expect(host.sends.filter((s) => (s.message as { data: unknown }).data === 'report of the new user').map((s) => s.id)).toEqual([2]);
    unmount();
  });
});

describe('the connection object', () => {
  it.each([
    { name: 'a text', message: 'hi', sent: { type: 'Text', data: 'hi' } },
    { name: 'a list of numbers', message: [0, 7, 255], sent: { type: 'Binary', data: [0, 7, 255] } },
    { name: 'an empty list', message: [], sent: { type: 'Binary', data: [] } },
    { name: 'an object with a type', message: CLIENT_CLOSE, sent: CLIENT_CLOSE },
  ])('sends $name in its form', async ({ message, sent }) => {
    const host = fakeHost();
    const pending = EventsConnection.connect('ws://x/', {});
    host.connects[0].accept();
    const connection = await pending;
    await connection.send(message as never);
    expect(host.sends).toEqual([{ id: 1, message: sent }]);
  });

  it.each([
    { name: 'a number', message: 42 },
    { name: 'null', message: null },
    { name: 'an object without a type', message: { data: 'x' } },
    { name: 'a list with a text in it', message: [1, 'x'] },
    { name: 'undefined', message: undefined },
  ])('refuses $name with an error and sends nothing', async ({ message }) => {
    const host = fakeHost();
    const pending = EventsConnection.connect('ws://x/', {});
    host.connects[0].accept();
    const connection = await pending;
    await expect(connection.send(message as never)).rejects.toThrow(Error);
    expect(host.sends).toEqual([]);
  });

  it('keeps what arrives before the first listener for it, in order, the newest EARLY_ITEMS_MAX at most', async () => {
    const host = fakeHost();
    const pending = EventsConnection.connect('ws://x/', {});
    const sent: DeliveredItem[] = Array.from({ length: EARLY_ITEMS_MAX + 6 }, (_, i) => ({ type: 'Text', data: String(i) }));
    sent.push({ type: 'Close', data: { code: 1001, reason: 'going away' } });
    for (const item of sent) host.connects[0].deliver(item);
    host.connects[0].accept();
    const connection = await pending;
    const first: DeliveredItem[] = [];
    const second: DeliveredItem[] = [];
    connection.addListener((item) => first.push(item));
    connection.addListener((item) => second.push(item));
    expect(first).toEqual(sent.slice(-EARLY_ITEMS_MAX));
    expect(second).toEqual([]);
    host.connects[0].deliver('WebSocket connection error: late');
    expect(first.at(-1)).toBe('WebSocket connection error: late');
    expect(second).toEqual(['WebSocket connection error: late']);
  });

  it('hands each item in order to every listener until it is removed; the headers go as pairs', async () => {
    const host = fakeHost();
    const pending = EventsConnection.connect('ws://x/', { authorization: 'Bearer T', 'x-two': '2' });
    expect(host.connects[0].headers).toEqual([
      ['authorization', 'Bearer T'],
      ['x-two', '2'],
    ]);
    host.connects[0].accept();
    const connection = await pending;
    const first: DeliveredItem[] = [];
    const second: DeliveredItem[] = [];
    const removeFirst = connection.addListener((item) => first.push(item));
    connection.addListener((item) => second.push(item));
    host.connects[0].deliver({ type: 'Text', data: 'a' });
    host.connects[0].deliver('b');
    removeFirst();
    host.connects[0].deliver({ type: 'Close', data: null });
    expect(first).toEqual([{ type: 'Text', data: 'a' }, 'b']);
    expect(second).toEqual([{ type: 'Text', data: 'a' }, 'b', { type: 'Close', data: null }]);
  });

  it('a refused handshake rejects with the host text; a send on a closed connection rejects', async () => {
    const host = fakeHost();
    const refused = EventsConnection.connect('ws://x/', {});
    host.connects[0].refuse('WebSocket handshake failed: 401');
    await expect(refused).rejects.toBe('WebSocket handshake failed: 401');

    const pending = EventsConnection.connect('ws://x/', {});
    host.connects[1].accept();
    const connection = await pending;
    await connection.disconnect();
    await expect(connection.send('late')).rejects.toContain('closed');
  });
});
