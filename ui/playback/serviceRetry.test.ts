import { AxiosError, AxiosHeaders } from 'axios';
import { describe, expect, it, vi } from 'vitest';
import { ServiceUnreachable } from '../core/api';
import { LoadSuperseded, retryWhileUnreachable, unreachable } from './serviceRetry';

const refused = () => new AxiosError('connect ECONNREFUSED', 'ECONNREFUSED');
const status = (code: number) =>
  new AxiosError(`HTTP ${code}`, 'ERR_BAD_RESPONSE', undefined, undefined, {
    status: code,
    statusText: '',
    headers: {},
    config: { headers: new AxiosHeaders() },
    data: null,
  });

// A load that fails with the given errors in turn, then answers "list".
function failing(...errors: unknown[]) {
  const left = [...errors];
  return vi.fn(async () => {
    if (left.length > 0) throw left.shift();
    return 'list';
  });
}

describe('unreachable', () => {
  it.each<[string, unknown, boolean]>([
    ['a refused connection', refused(), true],
    ['a timeout', new AxiosError('timeout of 20000ms exceeded', 'ECONNABORTED'), true],
    ['no provider answering', new ServiceUnreachable(), true],
    ['an error status', status(500), false],
    ['a broken answer', new TypeError('not a list'), false],
  ])('%s: %s', (_name, error, expected) => {
    expect(unreachable(error)).toBe(expected);
  });
});

describe('retryWhileUnreachable', () => {
  const run = (load: () => Promise<string>, wanted: () => boolean = () => true) => {
    const waits: number[] = [];
    const told: number[] = [];
    const result = retryWhileUnreachable(load, {
      wanted,
      onUnreachable: (attempt) => told.push(attempt),
      // The waits of the engine's back-off without their jitter.
      delay: (attempt) => [1000, 2000, 4000][Math.min(attempt, 2)],
      sleep: async (ms) => void waits.push(ms),
    });
    return { result, waits, told };
  };

  it('asks again after each try without an answer, with growing waits, and gives the first answer', async () => {
    const load = failing(refused(), new ServiceUnreachable(), refused(), refused());
    const { result, waits, told } = run(load);
    await expect(result).resolves.toBe('list');
    expect(load).toHaveBeenCalledTimes(5);
    expect(waits).toEqual([1000, 2000, 4000, 4000]);
    expect(told).toEqual([0, 1, 2, 3]);
  });

  it.each<[string, unknown]>([
    ['an error status', status(404)],
    ['a broken answer', new TypeError('not a list')],
  ])('%s is the answer: no retry, the error goes to the caller', async (_name, error) => {
    const load = failing(refused(), error);
    const { result, told } = run(load);
    await expect(result).rejects.toBe(error);
    expect(load).toHaveBeenCalledTimes(2);
    expect(told).toEqual([0]);
  });

  it('stops once the load is no longer wanted, before the next try and after a failed one', async () => {
    let wantedTries = 2;
    const load = failing(refused(), refused(), refused());
    const { result, told } = run(load, () => wantedTries-- > 0);
    await expect(result).rejects.toBeInstanceOf(LoadSuperseded);
    // Asked once, told once, then dropped before the second try.
    expect(load).toHaveBeenCalledTimes(1);
    expect(told).toEqual([0]);

    let current = true;
    const late = vi.fn(async (): Promise<string> => {
      current = false;
      throw refused();
    });
    const second = run(late, () => current);
    await expect(second.result).rejects.toBeInstanceOf(LoadSuperseded);
    // A failure that came after the page moved on says nothing.
    expect(second.told).toEqual([]);
  });

  it('waits with the engine back-off by default: 1 s, then 2 s, then 4 s', async () => {
    vi.useFakeTimers();
    // The middle of the jitter.
    vi.spyOn(Math, 'random').mockReturnValue(0.5);
    try {
      const load = failing(refused(), refused(), refused());
      let done = false;
      void retryWhileUnreachable(load, { wanted: () => true, onUnreachable: () => {} }).then(() => (done = true));
      const triesAfter = async (ms: number) => {
        await vi.advanceTimersByTimeAsync(ms);
        return load.mock.calls.length;
      };
      expect(await triesAfter(0)).toBe(1);
      expect(await triesAfter(999)).toBe(1);
      expect(await triesAfter(1)).toBe(2);
      expect(await triesAfter(1999)).toBe(2);
      expect(await triesAfter(1)).toBe(3);
      expect(await triesAfter(3999)).toBe(3);
      expect(done).toBe(false);
      expect(await triesAfter(1)).toBe(4);
      expect(done).toBe(true);
    } finally {
      vi.useRealTimers();
      vi.restoreAllMocks();
    }
  });
});
