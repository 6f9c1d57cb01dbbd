import { beforeEach, describe, expect, it, vi } from 'vitest';
import { installBridge } from '../test/bridge';
import { PRESENCE_DISABLED_KEY } from './preferences';
import { forgetPresenceChoice, homePresenceTexts, updatePresence } from './presence';

beforeEach(() => {
  localStorage.clear();
  forgetPresenceChoice();
});

// The bridge with the host's cache files: presence.json as given (or none).
function bridgeWithChoice(file?: string) {
  const bridge = installBridge();
  bridge.invoke.mockImplementation(async (name: string) => {
    if (name === 'read_json') {
      if (file === undefined) throw 'Файл не найден';
      return file;
    }
    return null;
  });
  return bridge;
}
const updates = (bridge: ReturnType<typeof installBridge>) =>
  bridge.invoke.mock.calls.filter(([name]) => name === 'update_rich_presence');

describe('updatePresence', () => {
  it.each([
    ['missing', null, true],
    ['empty (switched on by settings)', '', true],
    ['one character', '1', true],
    ['"true" (switched off by settings)', 'true', false],
    ['any longer text', 'no', false],
  ])('switch %s → sent: %s', async (_label, stored, sent) => {
    if (stored !== null) localStorage.setItem(PRESENCE_DISABLED_KEY, stored);
    const bridge = bridgeWithChoice();
    vi.spyOn(console, 'log').mockImplementation(() => {});
    await updatePresence('Смотрит аниме в 4К', 'на velmora.net');
    if (sent) {
      expect(updates(bridge)).toEqual([
        ['update_rich_presence', { details: 'Смотрит аниме в 4К', stateText: 'на velmora.net', largeImage: 'eeiw_dgmjo_lvw' }],
      ]);
    } else {
      expect(updates(bridge)).toEqual([]);
    }
  });

  it.each([
    ['off in the file, storage lost', JSON.stringify({ disabled: true }), false],
    ['on in the file', JSON.stringify({ disabled: false }), true],
    ['a damaged file', '{"disab', true],
  ])('%s → sent: %s', async (_label, file, sent) => {
    const bridge = bridgeWithChoice(file);
    vi.spyOn(console, 'log').mockImplementation(() => {});
    await updatePresence('a', 'b');
    expect(updates(bridge)).toHaveLength(sent ? 1 : 0);
    if (!sent) expect(localStorage.getItem(PRESENCE_DISABLED_KEY)).toBe('true');
  });

  it('logs a failure and resolves normally, so the next call tries again', async () => {
    const bridge = bridgeWithChoice();
    bridge.invoke
      .mockRejectedValueOnce('Файл не найден')
      .mockRejectedValueOnce('Discord RPC client is not initialized')
      .mockResolvedValueOnce(null);
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const log = vi.spyOn(console, 'log').mockImplementation(() => {});
    await expect(updatePresence('a', 'b')).resolves.toBeUndefined();
    expect(error).toHaveBeenCalledWith('Ошибка обновления Rich Presence:', 'Discord RPC client is not initialized');
    await updatePresence('a', 'b');
    expect(updates(bridge)).toHaveLength(2);
    expect(log).toHaveBeenCalledWith(null);
  });
});

describe('home presence texts', () => {
  it('home page: the fixed line and the web site domain', () => {
    expect(homePresenceTexts('https://velmora.net/')).toEqual(['Смотрит аниме в 4К', 'на velmora.net']);
    expect(homePresenceTexts('http://127.0.0.1:8080/')).toEqual(['Смотрит аниме в 4К', 'на 127.0.0.1']);
  });

  it('uses the Cyrillic letter in 4К', () => {
    const [details] = homePresenceTexts('https://velmora.net/');
    expect(details.endsWith('4\u041a')).toBe(true);
  });
});
