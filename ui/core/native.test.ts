import { describe, expect, it, vi } from 'vitest';
import { hostConfig, installBridge } from '../test/bridge';
import { appConfig, BRIDGE_MISSING, createChannel, FALLBACK_CONFIG, invoke, listen } from './native';

describe('with the host bridge', () => {
  it('invoke hands name and args to the host; a channel in args serialises to its reference', async () => {
    const bridge = installBridge();
    await expect(invoke('read_json', { filename: 'userinfo.json' })).resolves.toBe(
      JSON.stringify({ name: 'read_json', args: { filename: 'userinfo.json' } }),
    );

    const messages: unknown[] = [];
    const channel = createChannel<number>((m) => messages.push(m));
    await invoke('plugin:updater|download_and_install', { rid: 3, onEvent: channel });
    expect(bridge.invoke).toHaveBeenLastCalledWith('plugin:updater|download_and_install', { rid: 3, onEvent: channel });
    expect(JSON.parse(JSON.stringify({ onEvent: channel }))).toEqual({ onEvent: `channel:${channel.id}` });
    channel.onmessage(42);
    expect(messages).toEqual([42]);
  });

  it('a host rejection reaches the caller as the same plain text', async () => {
    const bridge = installBridge();
    bridge.invoke.mockRejectedValueOnce('Файл не найден');
    await expect(invoke('read_json', { filename: 'never.json' })).rejects.toBe('Файл не найден');
  });

  it('listen returns the host unlisten function', async () => {
    const bridge = installBridge();
    const unlisten = vi.fn();
    bridge.listen.mockResolvedValueOnce(unlisten);
    const handler = vi.fn();
    (await listen('deep-link://new-url', handler))();
    expect(bridge.listen).toHaveBeenCalledWith('deep-link://new-url', handler);
    expect(unlisten).toHaveBeenCalledOnce();
  });
});

describe('without the host bridge', () => {
  it('invoke rejects with a text, listen resolves to a harmless unlisten, channels cannot exist', async () => {
    await expect(invoke('write_json', { filename: 'a.json', data: '{}' })).rejects.toBe(BRIDGE_MISSING);
    const unlisten = await listen('deep-link://new-url', () => {});
    expect(() => unlisten()).not.toThrow();
    expect(() => createChannel(() => {})).toThrow(BRIDGE_MISSING);
  });
});

describe('appConfig', () => {
  it.each([
    { name: 'no bridge', install: () => {}, expected: FALLBACK_CONFIG },
    { name: 'full host config', install: () => installBridge(), expected: hostConfig },
    {
      name: 'host config lacking keys',
      install: () => installBridge({ version: '1.0.0', apiUrl: 'https://api.example.test/' }),
      expected: { ...FALLBACK_CONFIG, version: '1.0.0', apiUrl: 'https://api.example.test/' },
    },
  ])('$name', ({ install, expected }) => {
    install();
    expect(appConfig()).toEqual(expected);
  });
});
