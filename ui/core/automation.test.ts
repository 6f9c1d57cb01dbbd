import { describe, expect, it, vi } from 'vitest';
import { hostConfig, installBridge } from '../test/bridge';
import { exposeStoreForAutomation } from './automation';
import { makeStore } from './store';

describe('store exposure for end-to-end tests', () => {
  it.each([
    { name: 'host started for automation', install: () => installBridge({ ...hostConfig, automation: true }), exposed: true },
    { name: 'normal host', install: () => installBridge(), exposed: false },
    { name: 'automation flag that is not a boolean', install: () => installBridge({ ...hostConfig, automation: 'true' as never }), exposed: false },
    { name: 'no bridge', install: () => {}, exposed: false },
  ])('$name', ({ install, exposed }) => {
    vi.stubGlobal('__velmoraStore', undefined);
    install();
    const store = makeStore();
    exposeStoreForAutomation(store);
    expect(window.__velmoraStore === store).toBe(exposed);
  });
});
