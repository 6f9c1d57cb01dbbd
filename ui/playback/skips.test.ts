import { afterEach, describe, expect, it, vi } from 'vitest';
import type { Skip } from '../core/types';
import { findSkipAt } from './playerLogic';
import {
  LAST_ACTIONS_KEY,
  MAX_SKIPS,
  MAX_SKIPS_BYTES,
  SKIPS_TIMEOUT_MS,
  automaticAction,
  countdownTick,
  filterSkips,
  nextLastActions,
  readLastActions,
  requestSkips,
  skipsCategory,
} from './skips';

afterEach(() => localStorage.clear());

describe('findSkipAt', () => {
  const skips: Skip[] = [
    { id: 'op', from: 90, to: 120 },
    { id: 'overlap', from: 100, to: 130 },
    { id: 'ed', from: 1300, to: 1390 },
  ];
  it.each<[string, number, number | undefined, string | undefined]>([
    ['before the lead', 87.9, 2, undefined],
    ['at the start of the lead', 88, 2, 'op'],
    ['inside the lead', 89.5, 2, 'op'],
    ['without a lead, just before from', 89.9, undefined, undefined],
    ['without a lead, at from', 90, undefined, 'op'],
    ['where two overlap: the first in list order', 110, 2, 'op'],
    ['at to', 120, 2, 'op'],
    ['past the first, inside the second', 125, 2, 'overlap'],
    ['between moments', 200, 2, undefined],
    ['just past the last', 1390.1, 2, undefined],
    ['an unknown position', Number.NaN, 2, undefined],
  ])('%s (%s s, lead %s) finds %s', (_name, time, lead, id) => {
    expect(findSkipAt(time, skips, lead)?.id).toBe(id);
  });

  it('finds nothing in a missing list', () => {
    expect(findSkipAt(100, undefined, 2)).toBeUndefined();
  });
});

describe('filterSkips by translation and category', () => {
  const records: Skip[] = [
    { id: 1, from: 10, to: 40, translation: 'AniDUB', moderated: true },
    { id: 2, from: 120, to: 140, translation: 'AniDUB', moderated: false },
    { id: 3, from: 14, to: 44, translation: 'Studio Band', moderated: true },
    { id: 4, from: 50, to: 60, translation: 'AniDUB' },
  ];
  it.each<[string, string | null, number[]]>([
    ['"none" keeps nothing', 'none', []],
    ['"verified" keeps the moderated ones', 'verified', [1]],
    ['a missing value counts as verified', null, [1]],
    ['"all" keeps every one of the translation', 'all', [1, 2, 4]],
    ['another long value keeps all too', 'everything', [1, 2, 4]],
  ])('%s', (_name, category, ids) => {
    expect(filterSkips(records, 'AniDUB', category).map((s) => s.id)).toEqual(ids);
  });

  it.each<[string, string | null, string | null]>([
    ['missing', null, null],
    ['one character long', 'a', null],
    ['"none"', 'none', 'none'],
    ['"all"', 'all', 'all'],
  ])('reads the stored category when %s', (_name, stored, read) => {
    if (stored !== null) localStorage.setItem('skips_category', stored);
    expect(skipsCategory()).toBe(read);
  });
});

describe('the automatic action', () => {
  it.each<[string, string[], string]>([
    ['two equal "skip" first', ['skip', 'skip', 'no_skip'], 'skip'],
    ['two equal "no_skip" first', ['no_skip', 'no_skip'], 'no_skip'],
    ['two different first', ['skip', 'no_skip', 'no_skip'], ''],
    ['equal, but only further back', ['no_skip', 'skip', 'skip'], ''],
    ['a single choice', ['skip'], ''],
    ['no choice', [], ''],
    ['two equal unknown words', ['later', 'later'], ''],
  ])('%s: %j gives %j', (_name, last, action) => {
    expect(automaticAction(last)).toBe(action);
  });

  it.each<[string, string | null, string[]]>([
    ['nothing stored', null, []],
    ['three choices', 'skip,skip,no_skip', ['skip', 'skip', 'no_skip']],
    ['empty parts', ',skip,,no_skip,', ['skip', 'no_skip']],
    ['more than three', 'skip,skip,no_skip,skip,no_skip', ['skip', 'skip', 'no_skip']],
  ])('reads the last actions from %s', (_name, stored, list) => {
    if (stored !== null) localStorage.setItem(LAST_ACTIONS_KEY, stored);
    expect(readLastActions()).toEqual(list);
  });

  it.each<[string, 'skip' | 'no_skip', string[], string]>([
    ['a skip after one of each', 'skip', ['skip', 'no_skip'], 'skip,skip,no_skip'],
    ['a watch drops the oldest of three', 'no_skip', ['skip', 'skip', 'no_skip'], 'no_skip,skip,skip'],
    ['a first choice', 'skip', [], 'skip'],
  ])('stores %s', (_name, action, last, stored) => {
    expect(nextLastActions(action, last)).toBe(stored);
  });
});

describe('countdownTick', () => {
  const playing = { paused: false, buffering: false, time: 30, duration: 150 };
  it.each<[string, Partial<typeof playing>, number]>([
    ['drops by 10 while playing', {}, 4990],
    ['holds while paused', { paused: true }, 5000],
    ['holds while buffering', { buffering: true }, 5000],
    ['holds at position 0', { time: 0 }, 5000],
    ['holds without a duration', { duration: 0 }, 5000],
  ])('%s', (_name, change, next) => {
    expect(countdownTick(5000, { ...playing, ...change })).toBe(next);
  });
});

describe('requestSkips', () => {
  const record = (i: number) => ({ id: i, from: i, to: i + 1, translation: 'AniDUB', moderated: true });
  function httpAnswering(data: unknown) {
    return { get: vi.fn(async (_path: string, _config?: unknown) => ({ data })) };
  }

  it('asks for the episode with a time bound and keeps well-formed records', async () => {
    const http = httpAnswering([record(1), { id: 2, from: '3', to: 4 }, null, { from: 1, to: 2 }, record(5)]);
    const skips = await requestSkips(http as never, 14, 3);
    expect(http.get).toHaveBeenCalledWith('skips/find/14/3', expect.objectContaining({ timeout: SKIPS_TIMEOUT_MS }));
    expect(skips.map((s) => s.id)).toEqual([1, 5]);
  });

  it.each([
    ['at the bound', MAX_SKIPS, MAX_SKIPS],
    ['one past the bound', MAX_SKIPS + 1, MAX_SKIPS],
  ])('keeps a list %s', async (_name, count, kept) => {
    const http = httpAnswering(Array.from({ length: count }, (_, i) => record(i)));
    expect(await requestSkips(http as never, 1, 1)).toHaveLength(kept);
  });

  it('rejects an answer that is not a list', async () => {
    await expect(requestSkips(httpAnswering({ skips: [] }) as never, 1, 1)).rejects.toThrow();
  });

  it.each([
    ['at the size bound', MAX_SKIPS_BYTES, false],
    ['past the size bound', MAX_SKIPS_BYTES + 1, true],
  ])('a download %s is aborted: %s', async (_name, loaded, aborted) => {
    let signal: AbortSignal | undefined;
    const http = {
      get: vi.fn(async (_path: string, config: { signal: AbortSignal; onDownloadProgress: (e: { loaded: number }) => void }) => {
        signal = config.signal;
        config.onDownloadProgress({ loaded });
        return { data: [] };
      }),
    };
    await requestSkips(http as never, 1, 1);
    expect(signal?.aborted).toBe(aborted);
  });
});
