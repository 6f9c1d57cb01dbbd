import { afterEach, describe, expect, it, vi } from 'vitest';
import { beforeWindowClose, runCloseTasks } from './closing';

describe('runCloseTasks', () => {
  afterEach(() => vi.useRealTimers());

  it.each<[string, () => Promise<unknown>, number]>([
    ['a task that finishes at once', async () => {}, 0],
    ['a task that fails', async () => Promise.reject(new Error('away')), 0],
    ['a task that takes 300 ms', () => new Promise((ok) => setTimeout(ok, 300)), 300],
    ['a task that never settles: the grace ends it', () => new Promise(() => {}), 900],
  ])('%s', async (_name, task, ms) => {
    vi.useFakeTimers();
    const remove = beforeWindowClose(task);
    const started = Date.now();
    let done = false;
    void runCloseTasks(900).then(() => (done = true));
    await vi.advanceTimersByTimeAsync(ms);
    expect(done).toBe(true);
    expect(Date.now() - started).toBe(ms);
    remove();
  });

  it('runs every task and none after its removal', async () => {
    const a = vi.fn(async () => {});
    const b = vi.fn(async () => {});
    const removeA = beforeWindowClose(a);
    const removeB = beforeWindowClose(b);
    removeA();
    await runCloseTasks();
    expect(a).not.toHaveBeenCalled();
    expect(b).toHaveBeenCalledTimes(1);
    removeB();
  });
});
