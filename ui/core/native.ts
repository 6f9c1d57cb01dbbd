// Typed access to the host bridge that the executable injects as
// window.__VELMORA__ before any page script runs.

export interface AppConfig {
  version: string;
  name: string;
  osType: string;
  // True only when the host was started for end-to-end tests.
  automation: boolean;
  apiUrl: string;
  eventsUrl: string;
  videoHost: string;
  siteUrl: string;
  site2Url: string;
  mediaUrl: string;
  imageProxy: string;
  anilibriaTitle: string;
}

// A stream of messages for one call; passed inside invoke args, where its
// toJSON turns it into the reference the host understands.
export interface BridgeChannel<T = unknown> {
  readonly id: number;
  onmessage: (message: T) => void;
  toJSON(): unknown;
  // Lets the shell forget the channel; nothing reaches onmessage afterwards.
  close(): void;
}

export type Unlisten = () => void;

// What a listener receives for one host event.
export interface BridgeEvent<T = unknown> {
  event: string;
  payload: T;
}

export interface VelmoraBridge {
  // Rejects with a plain string: the command's own error or the bridge's
  // not-found / invalid-arguments / not-allowed text.
  invoke(name: string, args?: object): Promise<unknown>;
  listen(event: string, handler: (event: BridgeEvent) => void): Promise<Unlisten>;
  Channel: new () => BridgeChannel;
  config: AppConfig;
}

declare global {
  interface Window {
    __VELMORA__?: VelmoraBridge;
  }
}

// The host's own commands, argument keys exactly as the host reads them.
export interface NativeCommands {
  read_json: { args: { filename: string }; result: string };
  write_json: { args: { filename: string; data: string }; result: null };
  update_rich_presence: {
    args: { details: string; stateText: string; largeImage: string };
    result: null;
  };
}

// Shell services are addressed as plugin:<service>|<command>.
export type PluginCommand = `plugin:${string}|${string}`;

export const BRIDGE_MISSING = 'bridge unavailable';

function bridge(): VelmoraBridge | undefined {
  return typeof window === 'undefined' ? undefined : window.__VELMORA__;
}

export function invoke<K extends keyof NativeCommands>(
  name: K,
  args: NativeCommands[K]['args'],
): Promise<NativeCommands[K]['result']>;
export function invoke<T = unknown>(name: PluginCommand, args?: object): Promise<T>;
export function invoke(name: string, args?: object): Promise<unknown> {
  const b = bridge();
  // Same shape as a host rejection, so callers have one failure path.
  if (!b) return Promise.reject(BRIDGE_MISSING);
  return b.invoke(name, args);
}

// Without a host (unit tests, a plain browser) no event ever arrives, so
// listening succeeds and unlistening does nothing.
export function listen<T = unknown>(
  event: string,
  handler: (event: BridgeEvent<T>) => void,
): Promise<Unlisten> {
  const b = bridge();
  if (!b) return Promise.resolve(() => {});
  return b.listen(event, handler as (event: BridgeEvent) => void);
}

export function createChannel<T>(onmessage: (message: T) => void): BridgeChannel<T> {
  const b = bridge();
  if (!b) throw new Error(BRIDGE_MISSING);
  const channel = new b.Channel() as BridgeChannel<T>;
  channel.onmessage = onmessage;
  return channel;
}

export const FALLBACK_CONFIG: Readonly<AppConfig> = Object.freeze({
  version: '0.0.0',
  name: 'velmora',
  osType: 'unknown',
  automation: false,
  apiUrl: '',
  eventsUrl: '',
  videoHost: '',
  siteUrl: '',
  site2Url: '',
  mediaUrl: '',
  imageProxy: '',
  anilibriaTitle: '',
});

// Missing keys fall back one by one, so an older host cannot leave a hole.
export function appConfig(): AppConfig {
  return { ...FALLBACK_CONFIG, ...bridge()?.config };
}
