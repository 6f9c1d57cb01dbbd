import { act, renderHook } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { newSessionEpoch } from '../core/cookies';
import type { ProgressContext } from './playerLogic';
import { PlayingSource, useProgressReports, type ProgressDeps } from './progress';

const choice = (number: number): ProgressContext => ({
  anime: { id: 5, titles: { russian: 'Академия' } },
  episode: { number },
  translation: { title: 'AniDUB' },
});

type Step = ['stopped'] | ['started', number] | ['duration', number];

function after(steps: Step[]) {
  const source = new PlayingSource();
  for (const step of steps) {
    if (step[0] === 'stopped') source.stopped();
    else if (step[0] === 'started') source.started(choice(step[1]));
    else source.durationReported(step[1]);
  }
  return source;
}

describe('PlayingSource', () => {
  it.each<[string, Step[], number | undefined]>([
    ['nothing started yet', [['duration', 150]], undefined],
    ['a source started, its duration not reported: the 3599 s placeholder is no duration', [['started', 1]], undefined],
    ['a duration the element cannot know yet', [['started', 1], ['duration', NaN], ['duration', Infinity], ['duration', 0]], undefined],
    ['a source playing with its duration', [['started', 1], ['duration', 150]], 1],
    ['a new choice loading after that', [['started', 1], ['duration', 150], ['stopped']], undefined],
    ['a duration of the former source, before the new one started', [['started', 1], ['stopped'], ['duration', 150], ['started', 2]], undefined],
    ['the new source with its own duration', [['started', 1], ['duration', 150], ['stopped'], ['started', 2], ['duration', 160]], 2],
  ])('%s', (_name, steps, episode) => {
    const reports = after(steps).reports(33.4, 150.2);
    if (episode === undefined) return expect(reports).toBeUndefined();
    expect(reports?.save).toEqual({ anime_id: 5, number: episode, translation: 'AniDUB', time: 33, duration: 150 });
    expect(reports?.watch.value).toMatchObject({ anime_id: 5, episode, translation: 'AniDUB', time: 33 });
  });

  it('reports nothing once the session it started in ended (a sign-out, another sign-in)', () => {
    const source = after([['started', 1], ['duration', 150]]);
    expect(source.reports(33, 150)).toBeDefined();
    newSessionEpoch();
    expect(source.reports(33, 150)).toBeUndefined();
    source.started(choice(2));
    source.durationReported(150);
    expect(source.reports(33, 150)?.save.number).toBe(2);
  });

  it('reports nothing at position 0 or at a position that is not a number', () => {
    const source = after([['started', 1], ['duration', 150]]);
    expect(source.reports(0, 150)).toBeUndefined();
    expect(source.reports(NaN, 150)).toBeUndefined();
  });
});

describe('useProgressReports', () => {
  afterEach(() => vi.useRealTimers());

  it('saves and reports what plays every 14100 ms, and stops with its owner', async () => {
    vi.useFakeTimers();
    const send = vi.fn(async (_message: unknown) => {});
    const deps: ProgressDeps = { post: vi.fn(async () => ({})), holder: { current: { send } as never } };
    const time = { current: 33.4 };
    const duration = { current: 150.2 };
    const { result, unmount } = renderHook(() => useProgressReports(choice(2), deps, time, duration));
    // The store names episode 2; the element still plays episode 1.
    act(() => {
      result.current.source.started(choice(1));
      result.current.source.durationReported(150.2);
    });
    await act(() => vi.advanceTimersByTimeAsync(14100));
    expect(deps.post).toHaveBeenCalledWith('episodes/saves/save', { anime_id: 5, number: 1, translation: 'AniDUB', time: 33, duration: 150 });
    expect(JSON.parse(send.mock.calls[0][0] as string).value.episode).toBe(1);
    unmount();
    await act(() => vi.advanceTimersByTimeAsync(14100 * 3));
    expect(deps.post).toHaveBeenCalledTimes(1);
    expect(send).toHaveBeenCalledTimes(1);
  });
});
