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

describe('a try that gets no answer for a while', () => {
  // A load whose tries settle after the given times in turn: a number is an
  // answer after that many ms, an array [ms, error] a failure then.
  function timed(...tries: Array<number | [number, unknown]>) {
    const left = [...tries];
    return vi.fn(
      () =>
        new Promise<string>((resolve, reject) => {
          const next = left.shift() ?? 0;
          if (typeof next === 'number') setTimeout(() => resolve('list'), next);
          else setTimeout(() => reject(next[1]), next[0]);
        }),
    );
  }

  it.each<[string, Array<number | [number, unknown]>, { slowAt: number[]; answerAt: number[]; tries: number; result: 'list' | 'error' }]>([
    ['an answer within 4 s says nothing', [3999], { slowAt: [], answerAt: [], tries: 1, result: 'list' }],
    ['an answer after 6 s: slow at 4 s, the same try answers, the notice goes', [6000], { slowAt: [4000], answerAt: [6000], tries: 1, result: 'list' }],
    // 20 s: the request's own time limit.
    ['a try that runs out its time, then a quick answer', [[20_000, refused()], 500], { slowAt: [4000], answerAt: [21_500], tries: 2, result: 'list' }],
    ['two slow tries: slow said for each, the notice goes once', [[5000, refused()], 4500], { slowAt: [4000, 10_000], answerAt: [10_500], tries: 2, result: 'list' }],
    ['an error status after 5 s is an answer too', [[5000, status(500)]], { slowAt: [4000], answerAt: [5000], tries: 1, result: 'error' }],
  ])('%s', async (_name, tries, expected) => {
    vi.useFakeTimers();
    try {
      const load = timed(...tries);
      const slowAt: number[] = [];
      const answerAt: number[] = [];
      const start = Date.now();
      let outcome: 'list' | 'error' | undefined;
      void retryWhileUnreachable(load, {
        wanted: () => true,
        onUnreachable: () => {},
        onSlow: () => slowAt.push(Date.now() - start),
        onAnswer: () => answerAt.push(Date.now() - start),
        delay: () => 1000,
      }).then(
        () => (outcome = 'list'),
        () => (outcome = 'error'),
      );
      await vi.advanceTimersByTimeAsync(60_000);
      expect({ slowAt, answerAt, tries: load.mock.calls.length, result: outcome }).toEqual(expected);
    } finally {
      vi.useRealTimers();
    }
  });

  it('says nothing for a try no longer wanted, nor for its late answer', async () => {
    vi.useFakeTimers();
    try {
      let wanted = true;
      const load = timed(6000);
      const said: string[] = [];
      const result = retryWhileUnreachable(load, {
        wanted: () => wanted,
        onUnreachable: () => said.push('unreachable'),
        onSlow: () => said.push('slow'),
        onAnswer: () => said.push('answer'),
      });
      await vi.advanceTimersByTimeAsync(3000);
      wanted = false;
      await vi.advanceTimersByTimeAsync(10_000);
      await expect(result).resolves.toBe('list');
      expect(said).toEqual([]);
    } finally {
      vi.useRealTimers();
    }
  });
});
