import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { loadShellBridge, heldChannels, type ShellBridge } from '../test/shellBridge';
import { EventsChannel, RECONNECT_MAX_MS, defaultDeps, type WsRef } from './events';

// The host's WebSocket client: refuses handshakes while `refusing`, and
// records what the page sends.
let refusing = true;
let nextId = 1;
const sends: { id: number; type: string }[] = [];
let shell: ShellBridge;

beforeAll(() => {
  shell = loadShellBridge((cmd, args) => {
    if (cmd === 'plugin:websocket|connect') {
      if (refusing) throw 'WebSocket handshake refused: HTTP 503';
      return nextId++;
    }
    if (cmd === 'plugin:websocket|send') {
      sends.push({ id: args.id as number, type: (args.message as { type: string }).type });
      return null;
    }
    throw `command ${cmd} not found`;
  });
});
beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
  refusing = true;
  sends.length = 0;
  shell.channels.length = 0;
});
afterEach(() => vi.useRealTimers());

const REFUSALS = 50;

async function refusedThenOpen(channel: EventsChannel) {
  channel.userKnown();
  await vi.advanceTimersByTimeAsync(0);
  for (let i = 0; i < REFUSALS; i++) await vi.advanceTimersToNextTimerAsync();
  refusing = false;
  await vi.advanceTimersToNextTimerAsync();
}

describe('the shell holds the channels of live connections only', () => {
  it(`${REFUSALS} refused reconnects, then one that opens: one channel held, the open one's`, async () => {
    const holder: WsRef = { current: undefined };
    const channel = new EventsChannel(defaultDeps(holder));
    await refusedThenOpen(channel);
    expect(shell.channels).toHaveLength(REFUSALS + 2);
    expect(holder.current).toBeDefined();
    expect(heldChannels(shell)).toEqual([shell.channels.at(-1)!.id]);
    channel.signedOut();
    await vi.advanceTimersByTimeAsync(0);
  });

  it('a connection replaced by a new one: only the new channel is held', async () => {
    const holder: WsRef = { current: undefined };
    const channel = new EventsChannel(defaultDeps(holder));
    await refusedThenOpen(channel);
    await channel.connectEventsChannel(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(heldChannels(shell)).toEqual([shell.channels.at(-1)!.id]);
    channel.signedOut();
    await vi.advanceTimersByTimeAsync(0);
  });

  it.each([
    { name: 'a read failure drops it', end: (_c: EventsChannel, s: ShellBridge) => s.bridge.__channel(s.channels.at(-1)!.id, 'WebSocket protocol error') },
    { name: 'a sign-out ends it', end: (c: EventsChannel) => c.signedOut() },
  ])('$name: its channel goes too, after the close form was sent', async ({ end }) => {
    const holder: WsRef = { current: undefined };
    const channel = new EventsChannel(defaultDeps(holder));
    await refusedThenOpen(channel);
    refusing = true;
    end(channel, shell);
    await vi.advanceTimersByTimeAsync(0);
    expect(sends.at(-1)?.type).toBe('Close');
    expect(heldChannels(shell)).toEqual([]);
    // The retry after a read failure is refused: still nothing held.
    await vi.advanceTimersByTimeAsync(RECONNECT_MAX_MS * 3);
    expect(heldChannels(shell)).toEqual([]);
    channel.signedOut();
  });
});
