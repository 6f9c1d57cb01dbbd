// hls.js is close to half of the bundle and only the player uses it, so it
// comes in its own chunk, fetched the first time a player asks for it.
import type Hls from 'hls.js';

export type Engine = typeof Hls;

// One import for every caller; a failed one is not kept, so the next player
// tries again.
export function engineLoader(importer: () => Promise<{ default: Engine }>): () => Promise<Engine> {
  let pending: Promise<Engine> | undefined;
  return () =>
    (pending ??= importer().then(
      (module) => module.default,
      (error: unknown) => {
        pending = undefined;
        throw error;
      },
    ));
}

export const loadEngine = engineLoader(() => import('hls.js'));
