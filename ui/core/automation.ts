import { appConfig } from './native';
import type { AppStore } from './store';

declare global {
  interface Window {
    __velmoraStore?: AppStore;
  }
}

// End-to-end tests drive the store directly. Only a host started for
// automation says so; a normal run must not hand the session to page scripts.
export function exposeStoreForAutomation(store: AppStore): void {
  if (appConfig().automation === true) window.__velmoraStore = store;
}
