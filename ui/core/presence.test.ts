import { beforeEach, describe, expect, it, vi } from 'vitest';
import { installBridge } from '../test/bridge';
import { PRESENCE_DISABLED_KEY } from './preferences';
import { homePresenceTexts, updatePresence } from './presence';

beforeEach(() => localStorage.clear());

describe('updatePresence', () => {
  it.each([
    ['missing', null, true],
    ['empty (switched on by settings)', '', true],
    ['one character', '1', true],
    ['"true" (switched off by settings)', 'true', false],
    ['any longer text', 'no', false],
  ])('switch %s → sent: %s', async (_label, stored, sent) => {
    if (stored !== null) localStorage.setItem(PRESENCE_DISABLED_KEY, stored);
    const bridge = installBridge();
    bridge.invoke.mockResolvedValue(null);
    vi.spyOn(console, 'log').mockImplementation(() => {});
    await updatePresence('Смотрит аниме в 4К', 'на velmora.net');
    if (sent) {
      expect(bridge.invoke).toHaveBeenCalledExactlyOnceWith('update_rich_presence', {
        details: 'Смотрит аниме в 4К',
        stateText: 'на velmora.net',
        largeImage: 'eeiw_dgmjo_lvw',
      });
    } else {
      expect(bridge.invoke).not.toHaveBeenCalled();
    }
  });

  it('logs a failure and resolves normally, so the next call tries again', async () => {
    const bridge = installBridge();
    bridge.invoke.mockRejectedValueOnce('Discord RPC client is not initialized').mockResolvedValueOnce(null);
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const log = vi.spyOn(console, 'log').mockImplementation(() => {});
    await expect(updatePresence('a', 'b')).resolves.toBeUndefined();
    expect(error).toHaveBeenCalledWith('Ошибка обновления Rich Presence:', 'Discord RPC client is not initialized');
    await updatePresence('a', 'b');
    expect(bridge.invoke).toHaveBeenCalledTimes(2);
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
