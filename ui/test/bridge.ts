import { vi } from 'vitest';
import type { AppConfig, VelmoraBridge } from '../core/native';

export const hostConfig: AppConfig = {
  version: '0.4.5',
  name: 'velmora',
  osType: 'linux',
  automation: false,
  apiUrl: 'https://api.example.test/',
  eventsUrl: 'wss://api.example.test/events/ws/connect',
  videoHost: 'https://video.example.test/',
  siteUrl: 'https://example.test/',
  site2Url: 'https://two.example.test/',
  mediaUrl: 'https://media.example.test/',
  imageProxy: 'https://img.example.test/',
  anilibriaTitle: 'https://anilibria.example.test/title',
};

class FakeChannel {
  static next = 1;
  readonly id = FakeChannel.next++;
  onmessage: (message: unknown) => void = () => {};
  closed = false;
  toJSON() {
    return `channel:${this.id}`;
  }
  close() {
    this.closed = true;
  }
}

// A stand-in for the bridge the host injects; invoke echoes what it got.
export function installBridge(config: Partial<AppConfig> = hostConfig) {
  const bridge = {
    invoke: vi.fn(async (name: string, args?: object): Promise<unknown> => JSON.stringify({ name, args })),
    listen: vi.fn(async () => () => {}),
    Channel: FakeChannel,
    config: config as AppConfig,
  } satisfies VelmoraBridge;
  vi.stubGlobal('__VELMORA__', bridge);
  return bridge;
}

// A bridge whose read_json / write_json keep files in a map, each answer
// after a short random pause, so overlapping calls really interleave.
export function installFileBridge(initial: Partial<Record<string, string>> = {}, config: Partial<AppConfig> = hostConfig) {
  const files = new Map(Object.entries(initial).filter((e): e is [string, string] => e[1] !== undefined));
  const pause = () => new Promise((ok) => setTimeout(ok, Math.random() * 4));
  const bridge = installBridge(config);
  bridge.invoke.mockImplementation(async (name: string, args?: object) => {
    const { filename, data } = (args ?? {}) as { filename: string; data?: string };
    await pause();
    if (name === 'read_json') {
      const text = files.get(filename);
      if (text === undefined) throw 'Файл не найден';
      return text;
    }
    if (name === 'write_json') {
      files.set(filename, data ?? '');
      return null;
    }
    throw `command ${name} not found`;
  });
  return { bridge, files };
}
