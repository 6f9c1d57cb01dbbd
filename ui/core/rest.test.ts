import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { isResting, watchRest } from './rest';

const uiDir = join(import.meta.dirname, '..');

// A document whose visibility and focus the test sets.
function fakeWindow() {
  let visibility: DocumentVisibilityState = 'visible';
  let focused = true;
  vi.spyOn(document, 'visibilityState', 'get').mockImplementation(() => visibility);
  vi.spyOn(document, 'hasFocus').mockImplementation(() => focused);
  return {
    set(v: DocumentVisibilityState, f: boolean) {
      visibility = v;
      focused = f;
    },
    fire(event: 'visibilitychange' | 'focus' | 'blur') {
      (event === 'visibilitychange' ? document : window).dispatchEvent(new Event(event));
    },
  };
}

const resting = () => document.documentElement.hasAttribute('data-resting');

afterEach(() => {
  vi.restoreAllMocks();
  vi.useRealTimers();
  delete document.documentElement.dataset.resting;
});

describe('isResting', () => {
  it.each([
    { name: 'shown and focused', visibility: 'visible', focus: true, expected: false },
    { name: 'shown, another window focused', visibility: 'visible', focus: false, expected: true },
    { name: 'minimized or hidden', visibility: 'hidden', focus: false, expected: true },
    { name: 'hidden while still holding focus', visibility: 'hidden', focus: true, expected: true },
  ] as const)('$name', ({ visibility, focus, expected }) => {
    const w = fakeWindow();
    w.set(visibility, focus);
    expect(isResting(document)).toBe(expected);
  });
});

describe('watchRest', () => {
  it.each([
    { name: 'the window loses focus', event: 'blur', visibility: 'visible', focus: false },
    { name: 'the window is minimized', event: 'visibilitychange', visibility: 'hidden', focus: false },
  ] as const)('rests when $name and runs again when it comes back', async ({ event, visibility, focus }) => {
    vi.useFakeTimers();
    const w = fakeWindow();
    const seen: boolean[] = [];
    const stop = watchRest(window, (r) => seen.push(r));
    expect(resting()).toBe(false);
    w.set(visibility, focus);
    w.fire(event);
    await vi.runAllTimersAsync();
    expect(resting()).toBe(true);
    w.set('visible', true);
    w.fire(event === 'blur' ? 'focus' : 'visibilitychange');
    await vi.runAllTimersAsync();
    expect(resting()).toBe(false);
    expect(seen).toEqual([false, true, false]);
    stop();
  });

  it('starts resting when the page opens behind another window', () => {
    const w = fakeWindow();
    w.set('visible', false);
    const stop = watchRest(window);
    expect(resting()).toBe(true);
    stop();
    expect(resting()).toBe(false);
  });

  it('does not rest when focus only moved into a frame of the page', async () => {
    vi.useFakeTimers();
    const w = fakeWindow();
    const stop = watchRest(window);
    // The window blurs, but the document still holds focus (in its frame).
    w.fire('blur');
    await vi.runAllTimersAsync();
    expect(resting()).toBe(false);
    stop();
  });

  it('a blur checked after it stopped watching changes nothing', async () => {
    vi.useFakeTimers();
    const w = fakeWindow();
    const onChange = vi.fn();
    const stop = watchRest(window, onChange);
    w.set('visible', false);
    w.fire('blur');
    stop();
    await vi.runAllTimersAsync();
    expect(resting()).toBe(false);
    expect(onChange).toHaveBeenCalledTimes(1); // the first state only
  });
});

// Every endless animation of the bundle's stylesheets must take its play
// state from --endless-play, or it would go on in the background.
function stylesheets(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    if (e.name === 'node_modules' || e.name.startsWith('.')) return [];
    const path = join(dir, e.name);
    return e.isDirectory() ? stylesheets(path) : e.name.endsWith('.css') ? [path] : [];
  });
}

describe('stylesheets', () => {
  const rules = stylesheets(uiDir).flatMap((file) =>
    // Flat rules are enough: the UI's stylesheets nest nothing but @keyframes steps.
    [...readFileSync(file, 'utf8').replace(/\/\*[\s\S]*?\*\//g, '').matchAll(/([^{}]+)\{([^{}]*)\}/g)].map((m) => ({
      file: file.slice(uiDir.length + 1),
      selector: m[1].trim(),
      body: m[2],
    })),
  );

  it('finds the endless animations it guards', () => {
    const endless = rules.filter((r) => /animation(-iteration-count)?\s*:[^;]*infinite/.test(r.body));
    expect(endless.map((r) => r.selector)).toEqual(expect.arrayContaining(['.auth_container .logo', '.loader_circle']));
    for (const r of endless) expect(r.body, `${r.file}: ${r.selector}`).toMatch(/animation-play-state:\s*var\(--endless-play\)/);
  });

  it('pauses them while the page rests', () => {
    const root = rules.find((r) => r.selector === ':root[data-resting]');
    expect(root?.body).toMatch(/--endless-play:\s*paused/);
    expect(rules.find((r) => r.selector === ':root')?.body).toMatch(/--endless-play:\s*running/);
  });
});
