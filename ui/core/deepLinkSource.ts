// Where links reach the UI: the event "deep-link://new-url" for links
// delivered while the page listens, and the deep-link service's current links
// for a delivery that came before (the link the program was started with).
import { DEEP_LINK_EVENT } from './deepLinks';
import { invoke, listen } from './native';

export const GET_CURRENT_LINKS = 'plugin:deep-link|get_current';

// Fingerprints of deliveries routed by this web view, kept across reloads of
// the document (a web-process crash): the current links stay current for the
// whole run, and a reloaded page must not sign a user in again with the link
// the program was started with. Hashed, as a sign-in link carries tokens.
const ROUTED_KEY = 'routed-deep-links';

async function fingerprint(key: string): Promise<string | undefined> {
  try {
    const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(key));
    return Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, '0')).join('');
  } catch {
    return undefined;
  }
}

function routedBefore(): string[] {
  try {
    const list: unknown = JSON.parse(sessionStorage.getItem(ROUTED_KEY) ?? '[]');
    return Array.isArray(list) ? list.filter((x): x is string => typeof x === 'string') : [];
  } catch {
    return [];
  }
}

async function remember(key: string): Promise<void> {
  const print = await fingerprint(key);
  if (!print) return;
  try {
    // The newest few are enough: only the latest delivery is ever current.
    sessionStorage.setItem(ROUTED_KEY, JSON.stringify([...routedBefore().filter((p) => p !== print), print].slice(-8)));
  } catch {
    // Without session storage a reload may route the current links again.
  }
}

export interface DeepLinkSubscription {
  // Settles once what was routed has been written down.
  stop(): Promise<void>;
  // Settles once the current links have been asked for and handled.
  current: Promise<void>;
}

// Listens for links and asks once for the current ones; every delivery reaches
// `route` once, whichever way it came.
export function subscribeDeepLinks(route: (links: unknown) => void): DeepLinkSubscription {
  let stopped = false;
  let answered = false;
  // Deliveries routed from the event before the current links answered:
  // such a delivery is also the current one and is not routed again.
  const seen = new Set<string>();
  // The current links just routed, whose own event might still be on its
  // way. Any later event settles it: events arrive in delivery order.
  let echo: string | undefined;
  // Writes of fingerprints, one after the other.
  let writes = Promise.resolve();
  const note = (key: string) => (writes = writes.then(() => remember(key)));

  const unlisten = listen(DEEP_LINK_EVENT, (event) => {
    if (stopped) return;
    const key = JSON.stringify(event.payload);
    const isEcho = key === echo;
    echo = undefined;
    if (isEcho) return;
    if (!answered) seen.add(key);
    void note(key);
    route(event.payload);
  });

  const current = unlisten
    .then(() => invoke<unknown>(GET_CURRENT_LINKS))
    .then(async (links) => {
      answered = true;
      if (stopped || !Array.isArray(links) || links.length === 0) return;
      const key = JSON.stringify(links);
      if (seen.has(key)) return;
      const print = await fingerprint(key);
      if (stopped || (print !== undefined && routedBefore().includes(print))) return;
      echo = key;
      await note(key);
      route(links);
    })
    .catch((error: unknown) => {
      answered = true;
      console.error('Current deep links could not be read:', String(error));
    });

  return {
    stop: () => {
      stopped = true;
      void unlisten.then((stop) => stop());
      return writes;
    },
    current,
  };
}
