// The shell's real page scripts (src/shell/js/bridge_door.js, then
// bootstrap.js) in the test document, over a stand-in for the web view's
// message handler, so tests see what the shell itself holds rather than what a
// fake would. The test document has one script world; the door's own world is
// the web view's to give.
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import type { AppConfig, VelmoraBridge } from '../core/native';
import { hostConfig } from './bridge';

const SCRIPT = resolve(import.meta.dirname, '../../src/shell/js/bootstrap.js');
const DOOR = resolve(import.meta.dirname, '../../src/shell/js/bridge_door.js');
const HANDLER = 'velmora';
const SECRET = 'test-secret';
const EVENTS = { callEvent: 'velmora-test-call', answerEvent: 'velmora-test-answer' };
// As the host's bound: larger calls are refused by the door before posting.
const MAX_MESSAGE_BYTES = 36 * 1024 * 1024;

// Answers one command as the host would: a value, or a rejection text thrown.
export type HostCommand = (cmd: string, args: Record<string, unknown>) => unknown;

export interface ShellBridge {
  bridge: VelmoraBridge & {
    __channel(id: number, message: unknown): void;
    Channel: VelmoraBridge['Channel'] & { prototype: { toJSON(): unknown } };
  };
  // Every channel object the page handed to the host, in order.
  channels: { id: number; onmessage: (message: unknown) => void }[];
}

// Once per test file: the script defines its global for good.
export function loadShellBridge(host: HostCommand, config: AppConfig = hostConfig): ShellBridge {
  const handler = {
    postMessage(message: string): Promise<string> {
      // The door's message: the secret, a space, the document's key, a line
      // feed, then the call.
      const nl = message.indexOf('\n');
      const [secret, documentKey] = message.slice(0, nl).split(' ');
      if (secret !== SECRET || !/^[0-9a-f]{32}$/.test(documentKey ?? ''))
        return Promise.resolve(JSON.stringify({ err: 'not allowed' }));
      const { cmd, args } = JSON.parse(message.slice(nl + 1)) as { cmd: string; args: Record<string, unknown> };
      return Promise.resolve()
        .then(() => host(cmd, args))
        .then(
          (ok) => JSON.stringify({ ok: ok ?? null }),
          (err: unknown) => JSON.stringify({ err: String(err) }),
        );
    },
  };
  Object.assign(window, { webkit: { messageHandlers: { [HANDLER]: handler } } });
  // What the host puts in place of each script's init placeholder.
  const door = { origin: location.origin, handler: HANDLER, secret: SECRET, maxMessageBytes: MAX_MESSAGE_BYTES, ...EVENTS };
  const init = { origin: location.origin, global: '__VELMORA__', config, cookies: [], ...EVENTS };
  for (const [file, value] of [[DOOR, door], [SCRIPT, init]] as const) {
    new Function(readFileSync(file, 'utf8').replace(/\b__[A-Z]+_INIT__\b/, JSON.stringify(value)))();
  }
  const bridge = (window as unknown as { __VELMORA__: ShellBridge['bridge'] }).__VELMORA__;

  // The page's channels pass through toJSON on their way to the host.
  const channels: ShellBridge['channels'] = [];
  const toJSON = bridge.Channel.prototype.toJSON;
  bridge.Channel.prototype.toJSON = function (this: ShellBridge['channels'][number]) {
    if (!channels.includes(this)) channels.push(this);
    return toJSON.call(this);
  };
  return { bridge, channels };
}

// The channels the shell still holds: those a message can still reach.
export function heldChannels({ bridge, channels }: ShellBridge): number[] {
  const reached: number[] = [];
  for (const channel of channels) {
    const original = channel.onmessage;
    channel.onmessage = () => reached.push(channel.id);
    bridge.__channel(channel.id, 'probe');
    channel.onmessage = original;
  }
  return reached;
}
