import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Skip } from '../core/types';
import { SkipsModule, type SkipsModuleProps } from './SkipsModule';
import { LAST_ACTIONS_KEY, lastActionsKey, skipCountdownMs } from './skips';

const opening: Skip = { id: 'op', from: 90, to: 120, momentType: 'opening' };
const ending: Skip = { id: 'ed', from: 1300, to: 1390, momentType: 'ending' };

function mount(lastActions?: string, change: Partial<SkipsModuleProps> = {}) {
  if (lastActions !== undefined) localStorage.setItem(LAST_ACTIONS_KEY, lastActions);
  const pausedRef = { current: false };
  let props: SkipsModuleProps = {
    uiOpacity: 10,
    skips: [opening, ending],
    time: 0,
    seek: vi.fn(),
    paused: false,
    duration: 1420,
    buff: false,
    pausedRef,
    ...change,
  };
  const view = render(<SkipsModule {...props} />);
  const update = (next: Partial<SkipsModuleProps>) => {
    props = { ...props, ...next };
    view.rerender(<SkipsModule {...props} />);
  };
  return { ...view, update, pausedRef, seek: props.seek as ReturnType<typeof vi.fn> };
}

const buttons = () => screen.queryAllByRole('button').map((b) => b.textContent);
const bar = (container: HTMLElement) => container.querySelector<HTMLElement>('.skips_module_button_overflow');
const advance = (ms: number) => act(() => vi.advanceTimersByTime(ms));

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, 'log').mockImplementation(() => {});
  localStorage.clear();
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  localStorage.clear();
});

describe('the offer', () => {
  it('appears 2 s before a moment, stays to its end, and is not made again', () => {
    const { update } = mount();
    const shownAt = (time: number) => {
      update({ time });
      return buttons().length > 0;
    };
    expect([87, 88, 90, 120, 121, 100].map(shownAt)).toEqual([false, true, true, true, false, false]);
    expect(shownAt(1298)).toBe(true);
    expect(buttons()).toEqual(['Смотреть заставку', 'Пропустить']);
  });

  it('is not looked for at position 0', () => {
    const { update } = mount(undefined, { skips: [{ id: 'start', from: 0, to: 20 }] });
    update({ time: 0 });
    expect(buttons()).toEqual([]);
    update({ time: 1 });
    expect(buttons()).toHaveLength(2);
  });

  it('"Пропустить" jumps to the end, remembers the choice, and stays shown until the position passes the end', () => {
    const { update, seek } = mount('skip,no_skip');
    update({ time: 88 });
    fireEvent.click(screen.getByText('Пропустить'));
    expect(seek).toHaveBeenCalledWith(120);
    expect(localStorage.getItem(LAST_ACTIONS_KEY)).toBe('skip,skip,no_skip');
    update({ time: 120 });
    expect(buttons()).toHaveLength(2);
    update({ time: 121 });
    expect(buttons()).toEqual([]);
  });

  it('"Смотреть заставку" remembers the choice and the offer goes at the next position', () => {
    const { update, seek } = mount('skip,skip,no_skip');
    update({ time: 89 });
    fireEvent.click(screen.getByText('Смотреть заставку'));
    expect(localStorage.getItem(LAST_ACTIONS_KEY)).toBe('no_skip,skip,skip');
    expect(buttons()).toHaveLength(2);
    update({ time: 90 });
    expect(buttons()).toEqual([]);
    advance(skipCountdownMs * 2);
    expect(seek).not.toHaveBeenCalled();
  });

  it('counts a choice made during the visit only from the next visit on', () => {
    const { update, seek } = mount('skip,no_skip');
    update({ time: 88 });
    fireEvent.click(screen.getByText('Пропустить'));
    update({ time: 1298 });
    fireEvent.click(screen.getByText('Пропустить'));
    // Both writes start from the list read at the start.
    expect(localStorage.getItem(LAST_ACTIONS_KEY)).toBe('skip,skip,no_skip');
    expect(seek.mock.calls).toEqual([[120], [1390]]);
  });

  it.each<[string, number, Record<string, string>]>([
    ['over visible controls: above them, opaque, clickable', 10, { bottom: '160px', opacity: '1', pointerEvents: 'auto', zIndex: '4' }],
    ['with the controls faded out: in the same place, dimmed, still above them and clickable', 0, { bottom: '160px', opacity: '0.5', pointerEvents: 'auto', zIndex: '4' }],
    ['while the controls fade', -0.04, { bottom: '160px', opacity: '0.5', pointerEvents: 'auto', zIndex: '4' }],
  ])('sits %s', (_name, uiOpacity, style) => {
    const { container } = mount(undefined, { uiOpacity });
    const module = container.querySelector<HTMLElement>('.skips_module')!;
    for (const [key, value] of Object.entries(style)) expect(module.style[key as 'bottom']).toBe(value);
  });
});

describe('whose habit', () => {
  const kira = 'string:kira-id';
  const demo = 'string:demo-id';

  it.each<[string, string | undefined, boolean]>([
    ['the user who skipped twice gets the skip by itself', kira, true],
    ['another account on the same computer is only offered it', demo, false],
    ['nobody signed in: only the shared choices count', undefined, false],
  ])('%s', (_name, user, skipsByItself) => {
    localStorage.setItem(lastActionsKey(kira), 'skip,skip');
    const { update, seek } = mount(undefined, { user });
    update({ time: 88 });
    advance(skipCountdownMs);
    expect(seek.mock.calls).toEqual(skipsByItself ? [[120]] : []);
    expect(buttons()).toEqual(['Смотреть заставку', 'Пропустить']);
  });

  it('a choice is stored for the signed-in user only', () => {
    localStorage.setItem(lastActionsKey(kira), 'skip,skip');
    const { update } = mount(undefined, { user: demo });
    update({ time: 88 });
    fireEvent.click(screen.getByText('Смотреть заставку'));
    expect(localStorage.getItem(lastActionsKey(demo))).toBe('no_skip');
    expect(localStorage.getItem(lastActionsKey(kira))).toBe('skip,skip');
    expect(localStorage.getItem(LAST_ACTIONS_KEY)).toBeNull();
  });
});

describe('the automatic action', () => {
  it('skips after 5 s of playback with a shrinking bar on "Пропустить", and remembers it', () => {
    const { container, update, seek } = mount('skip,skip,no_skip');
    update({ time: 88 });
    const skipButton = screen.getByText('Пропустить').closest('button')!;
    expect(skipButton.querySelector('.skips_module_button_overflow')?.getAttribute('style')).toContain('width: 100%');
    advance(2500);
    expect(bar(container)?.style.width).toBe('50%');
    advance(2490);
    expect(seek).not.toHaveBeenCalled();
    advance(10);
    expect(seek).toHaveBeenCalledExactlyOnceWith(120);
    expect(localStorage.getItem(LAST_ACTIONS_KEY)).toBe('skip,skip,skip');
    expect(bar(container)).toBeNull();
    advance(skipCountdownMs);
    expect(seek).toHaveBeenCalledTimes(1);
  });

  it('dismisses the offer after 5 s with the bar on "Смотреть заставку" when the user watched twice', () => {
    const { container, update, seek } = mount('no_skip,no_skip');
    update({ time: 88 });
    expect(screen.getByText('Смотреть заставку').closest('button')!.contains(bar(container))).toBe(true);
    advance(skipCountdownMs);
    expect(localStorage.getItem(LAST_ACTIONS_KEY)).toBe('no_skip,no_skip,no_skip');
    update({ time: 89 });
    expect(buttons()).toEqual([]);
    expect(seek).not.toHaveBeenCalled();
  });

  it.each<[string, Partial<SkipsModuleProps>, boolean]>([
    ['while paused', {}, true],
    ['while buffering', { buff: true }, false],
    ['without a duration', { duration: 0 }, false],
  ])('holds %s and goes on afterwards', (_name, hold, usePausedRef) => {
    const { update, seek, pausedRef } = mount('skip,skip');
    update({ time: 88 });
    advance(1000);
    if (usePausedRef) pausedRef.current = true;
    update(hold);
    advance(skipCountdownMs * 3);
    expect(seek).not.toHaveBeenCalled();
    pausedRef.current = false;
    update({ buff: false, duration: 1420 });
    advance(3990);
    expect(seek).not.toHaveBeenCalled();
    advance(10);
    expect(seek).toHaveBeenCalledExactlyOnceWith(120);
  });

  it.each([
    ['one of each', 'skip,no_skip'],
    ['nothing stored', undefined],
  ])('does nothing by itself after %s', (_name, stored) => {
    const { container, update, seek } = mount(stored);
    update({ time: 88 });
    expect(bar(container)).toBeNull();
    advance(skipCountdownMs * 2);
    expect(seek).not.toHaveBeenCalled();
    expect(buttons()).toHaveLength(2);
  });

  it.each<[string, (view: ReturnType<typeof mount>) => void]>([
    ['"Смотреть заставку" is pressed', () => fireEvent.click(screen.getByText('Смотреть заставку'))],
    ['the position leaves the moment', (view) => view.update({ time: 300 })],
    ['the page goes', (view) => view.unmount()],
  ])('does not skip once %s during the countdown', (_name, interrupt) => {
    const view = mount('skip,skip');
    view.update({ time: 89 });
    advance(2000);
    interrupt(view);
    advance(skipCountdownMs * 2);
    expect(view.seek).not.toHaveBeenCalled();
  });

  it('starts afresh for the next moment of the visit', () => {
    const { update, seek } = mount('skip,skip');
    update({ time: 88 });
    advance(skipCountdownMs);
    update({ time: 1298 });
    advance(skipCountdownMs);
    expect(seek.mock.calls).toEqual([[120], [1390]]);
  });
});
