import { beforeEach, describe, expect, it, vi } from 'vitest';
import { installBridge } from '../test/bridge';
import { GET_CURRENT_LINKS, subscribeDeepLinks } from './deepLinkSource';
import { DEEP_LINK_EVENT } from './deepLinks';

const L = ['velm://auth?access=A&refresh=R'];
const M = ['velm://anime?id=7'];

// The host side: the current links answer when the test says so; events are
// emitted to whoever listens.
function host() {
  const bridge = installBridge();
  let emit: ((payload: unknown) => void) | undefined;
  const listen = async (event: string, handler: (e: { event: string; payload: unknown }) => void) => {
    expect(event).toBe(DEEP_LINK_EVENT);
    emit = (payload) => handler({ event, payload });
    return () => void (emit = undefined);
  };
  bridge.listen.mockImplementation(listen as unknown as () => Promise<() => void>);
  let answer!: (links: unknown) => void;
  let fail!: (error: string) => void;
  const asked = new Promise<void>((ok) => {
    bridge.invoke.mockImplementation((name: string) => {
      expect(name).toBe(GET_CURRENT_LINKS);
      ok();
      return new Promise((resolve, reject) => ((answer = resolve), (fail = reject)));
    });
  });
  return {
    bridge,
    asked,
    emit: (payload: unknown) => emit?.(payload),
    answer: (links: unknown) => answer(links),
    fail: (error: string) => fail(error),
  };
}

function subscribe() {
  const routed: unknown[] = [];
  const subscription = subscribeDeepLinks((links) => routed.push(links));
  return { routed, ...subscription };
}

beforeEach(() => sessionStorage.clear());

describe('links reach the UI once, whichever way they came', () => {
  it.each([
    { name: 'a start link: only the current links hold it', steps: ['answer L'], routed: [L] },
    { name: 'the event first, then the same current links', steps: ['event L', 'answer L'], routed: [L] },
    { name: 'the current links first, then their own event', steps: ['answer L', 'event L'], routed: [L] },
    { name: 'an earlier event, then other current links', steps: ['event M', 'answer L'], routed: [M, L] },
    { name: 'the same link opened again after another one', steps: ['answer L', 'event M', 'event L'], routed: [L, M, L] },
    { name: 'the same link opened twice while listening', steps: ['answer null', 'event L', 'event L'], routed: [L, L] },
    { name: 'no current links', steps: ['answer null', 'event M'], routed: [M] },
    { name: 'an empty list of current links', steps: ['answer []'], routed: [] },
    { name: 'the current links cannot be read; events still come', steps: ['fail', 'event M'], routed: [M] },
  ])('$name', async ({ steps, routed }) => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const h = host();
    const s = subscribe();
    await h.asked;
    const links: Record<string, unknown> = { L, M, null: null, '[]': [] };
    for (const step of steps) {
      const [verb, arg] = step.split(' ');
      if (verb === 'answer') h.answer(links[arg]);
      else if (verb === 'event') h.emit(links[arg]);
      else h.fail('command plugin:deep-link|get_current not found');
      if (verb !== 'event') await s.current;
    }
    expect(s.routed).toEqual(routed);
    await s.stop();
  });

  it('a reloaded document does not route the current links it already routed, but routes new ones', async () => {
    // One document load: it asks for the current links and gets these.
    const load = async (current: unknown) => {
      const h = host();
      const s = subscribe();
      await h.asked;
      h.answer(current);
      await s.current;
      await s.stop();
      return s.routed;
    };
    expect(await load(L)).toEqual([L]);
    // The same run, the document loaded again: the start link is still current.
    expect(await load(L)).toEqual([]);
    // A link handed over while the page was being reloaded is new.
    expect(await load(M)).toEqual([M]);
    // What is kept names no token.
    expect(JSON.stringify(sessionStorage)).not.toMatch(/access|refresh|velm/);
  });

  it('stopped before the current links answer: nothing is routed', async () => {
    const h = host();
    const s = subscribe();
    await h.asked;
    await s.stop();
    h.answer(L);
    await s.current;
    h.emit(M);
    expect(s.routed).toEqual([]);
  });
});
