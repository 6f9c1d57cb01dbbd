import { appConfig } from './native';
import type { AppStore } from './store';

declare global {
  interface Window {
    __velmoraStore?: AppStore;
    __velmoraCalls?: Record<string, (...args: never[]) => unknown>;
  }
}

// End-to-end tests drive the store directly. Only a host started for
// automation says so; a normal run must not hand the session to page scripts.
export function exposeStoreForAutomation(store: AppStore): void {
  if (appConfig().automation === true) window.__velmoraStore = store;
}

// UI functions that end-to-end tests call the way pages do, under the same
// condition as the store.
export function exposeCallsForAutomation(calls: Record<string, (...args: never[]) => unknown>): void {
  if (appConfig().automation === true) window.__velmoraCalls = { ...window.__velmoraCalls, ...calls };
}
