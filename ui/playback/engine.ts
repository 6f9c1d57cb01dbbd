// The player's HLS engine: its code, fetched when first needed, and the
// reactions to its errors. hls.js is close to half of the bundle and only the
// player uses it, so it comes in its own chunk, fetched the first time a
// player asks for it.
import type Hls from 'hls.js';
import type { ErrorData } from 'hls.js';
import { MESSAGES } from './playerLogic';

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

// What the engine's error handling needs from the page.
export interface EngineHooks {
  // The page's playback message (the alert at the top).
  showMessage: (text: string) => void;
  // Whether this engine is still the page's one.
  isCurrent: (engine: Hls) => boolean;
  // The engine was destroyed; the next source start makes a new one.
  dropped: (engine: Hls) => void;
  play: () => void;
}

export const BUFFER_CLEAR_DELAY_MS = 500;
// Recoveries from fatal media errors per source: a stream that never decodes
// would otherwise be downloaded again and again.
export const MEDIA_RECOVERIES = 3;
// Never more removals than this, whatever the buffer reports.
const MAX_BUFFER_REMOVALS = 64;
// After the engine gave up on the network (it stops loading then), the page
// starts it again from the position: first after 1 s, then 2 s, then every
// 4 s (each ±20 %), for as long as the page shows this source. Each start
// runs the engine's own retries again (see ENGINE_OPTIONS).
export const RELOAD_FIRST_MS = 1000;
export const RELOAD_MAX_MS = 4000;

export function reloadDelay(attempt: number, random: () => number = Math.random): number {
  const base = Math.min(RELOAD_FIRST_MS * 2 ** Math.min(attempt, 10), RELOAD_MAX_MS);
  return Math.round(base * (0.8 + 0.4 * random()));
}

// The engine's MediaSource. hls.js keeps it to itself; this reaches it the one
// way there is, and says so loudly when an update moved it.
export function engineMediaSource(engine: Hls): MediaSource | null {
  const controller = (engine as unknown as { bufferController?: unknown }).bufferController;
  if (controller === null || typeof controller !== 'object' || !('mediaSource' in controller)) {
    throw new Error('hls.js no longer has bufferController.mediaSource');
  }
  const source = (controller as { mediaSource: unknown }).mediaSource;
  return source == null ? null : (source as MediaSource);
}

// Reactions to the engine's errors, for one engine of the page.
export class EngineErrors {
  #clearTimer: ReturnType<typeof setTimeout> | undefined;
  #reloadTimer: ReturnType<typeof setTimeout> | undefined;
  #reloads = 0;
  #recoveries = 0;

  constructor(
    private readonly kind: Pick<Engine, 'ErrorTypes' | 'ErrorDetails'>,
    private readonly hooks: EngineHooks,
  ) {}

  handle(engine: Hls, data: Pick<ErrorData, 'type' | 'details' | 'fatal'>) {
    console.error('hls error', data.type, data.details, data.fatal);
    const { ErrorTypes, ErrorDetails } = this.kind;
    if (data.fatal) {
      if (data.type === ErrorTypes.NETWORK_ERROR) {
        this.hooks.showMessage(MESSAGES.network);
        console.log('Network error');
        this.reload(engine, data.details === ErrorDetails.MANIFEST_LOAD_ERROR || data.details === ErrorDetails.MANIFEST_LOAD_TIMEOUT);
      } else if (data.type === ErrorTypes.MEDIA_ERROR) {
        this.hooks.showMessage(MESSAGES.media);
        console.log('Media error');
        if (this.#recoveries < MEDIA_RECOVERIES) {
          this.#recoveries++;
          engine.recoverMediaError();
        } else {
          console.warn('media error recovery gave up after', MEDIA_RECOVERIES, 'tries');
          this.drop(engine);
        }
      } else {
        this.drop(engine);
      }
    } else if (data.details === ErrorDetails.BUFFER_FULL_ERROR) {
      console.warn('Buffer full error encountered, attempting to recover');
      this.clearBuffer(engine);
    }
  }

  // Empties the buffer behind the element and loads again from the position.
  clearBuffer(engine: Hls) {
    if (!engine.media) return;
    engine.stopLoad();
    clearTimeout(this.#clearTimer);
    this.#clearTimer = setTimeout(async () => {
      if (!this.hooks.isCurrent(engine) || !engine.media) return;
      try {
        const buffer = engineMediaSource(engine)?.sourceBuffers[0];
        if (!buffer) throw new Error('no source buffer');
        buffer.abort();
        for (let i = 0; buffer.buffered.length > 0 && i < MAX_BUFFER_REMOVALS; i++) {
          const updated = new Promise((ok) => buffer.addEventListener('updateend', ok, { once: true }));
          buffer.remove(buffer.buffered.start(0), buffer.buffered.end(0));
          await updated;
        }
        console.log('Buffer successfully cleared');
      } catch (error) {
        console.error('Error clearing buffer: ', error);
      }
      if (!this.hooks.isCurrent(engine)) return;
      engine.startLoad();
      this.hooks.play();
    }, BUFFER_CLEAR_DELAY_MS);
  }

  // Starts loading again after the engine gave up on the network; without a
  // manifest yet, the source itself is loaded again.
  reload(engine: Hls, manifest: boolean) {
    if (this.#reloadTimer !== undefined) return;
    const delay = reloadDelay(this.#reloads++);
    console.log(`loading again in ${delay} ms`);
    this.#reloadTimer = setTimeout(() => {
      this.#reloadTimer = undefined;
      if (!this.hooks.isCurrent(engine) || !engine.media) return;
      if (manifest && engine.url) engine.loadSource(engine.url);
      else engine.startLoad(engine.media.currentTime);
    }, delay);
  }

  // Media came in: the next outage starts its waits from the first again.
  loaded() {
    this.#reloads = 0;
  }

  // A new source went into the engine: it gets its own recoveries.
  sourceStarted() {
    this.#recoveries = 0;
    this.#reloads = 0;
    clearTimeout(this.#reloadTimer);
    this.#reloadTimer = undefined;
  }

  // The engine goes: no recovery of it runs later.
  stop() {
    clearTimeout(this.#clearTimer);
    this.#clearTimer = undefined;
    clearTimeout(this.#reloadTimer);
    this.#reloadTimer = undefined;
  }

  private drop(engine: Hls) {
    this.stop();
    engine.destroy();
    this.hooks.dropped(engine);
  }
}
