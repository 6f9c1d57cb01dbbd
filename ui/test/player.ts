import { vi } from 'vitest';
import type { PlayerBridge, PlayerCommands, PlayerEvent } from '../playback/nativeEngine';

type Call = [keyof PlayerCommands, unknown];

// The host's player service as the page sees it: commands recorded, each
// load answered with the next number unless told otherwise, events sent by hand.
export function fakePlayer() {
  const calls: Call[] = [];
  let next = 1;
  let send: (event: PlayerEvent) => void = () => {};
  const held: Array<() => void> = [];
  let holdLoads = false;
  let refuseLoad: string | undefined;
  const player: PlayerBridge = {
    call: vi.fn(async (command: keyof PlayerCommands, args: unknown) => {
      calls.push([command, args]);
      if (command !== 'load') return null;
      if (refuseLoad !== undefined) throw refuseLoad;
      const load = next++;
      if (holdLoads) await new Promise<void>((ok) => held.push(ok));
      return { load };
    }) as PlayerBridge['call'],
    listen: vi.fn(async (handler: (event: PlayerEvent) => void) => {
      send = handler;
      return () => void (send = () => {});
    }),
  };
  return {
    player,
    calls,
    named: (command: keyof PlayerCommands) => calls.filter(([c]) => c === command).map(([, a]) => a),
    send: (event: PlayerEvent) => send(event),
    hold: (on: boolean) => void (holdLoads = on),
    release: () => held.splice(0).forEach((ok) => ok()),
    refuse: (text: string | undefined) => void (refuseLoad = text),
  };
}

