// The shell's real page script (src/shell/js/bootstrap.js) in the test
// document, over a stand-in for the web view's message handler, so tests see
// what the shell itself holds rather than what a fake would.
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import type { AppConfig, VelmoraBridge } from '../core/native';
import { hostConfig } from './bridge';

const SCRIPT = resolve(import.meta.dirname, '../../src/shell/js/bootstrap.js');
const HANDLER = 'velmora';
const SECRET = 'test-secret';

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
    postMessage(text: string): Promise<string> {
      const { secret, cmd, args } = JSON.parse(text) as { secret: string; cmd: string; args: Record<string, unknown> };
      if (secret !== SECRET) return Promise.resolve(JSON.stringify({ err: 'not allowed' }));
      return Promise.resolve()
        .then(() => host(cmd, args))
        .then(
          (ok) => JSON.stringify({ ok: ok ?? null }),
          (err: unknown) => JSON.stringify({ err: String(err) }),
        );
    },
  };
  Object.assign(window, { webkit: { messageHandlers: { [HANDLER]: handler } } });
  // What the host puts in place of the script's init placeholder.
  const init = { origin: location.origin, handler: HANDLER, secret: SECRET, global: '__VELMORA__', config, cookies: [] };
  const source = readFileSync(SCRIPT, 'utf8').replace(/\b__[A-Z]+_INIT__\b/, JSON.stringify(init));
  new Function(source)();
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
