// What plays the player page's video: the web engine (hls.js on the page's
// video element) or the native one (the host's player, drawn beneath the
// page). The page speaks to either through this interface only.

// What an engine tells the page. Times in seconds of the stream.
export interface EngineListener {
  position(time: number): void;
  // The end of what is buffered ahead, for the timeline.
  buffered(end: number): void;
  duration(duration: number): void;
  paused(paused: boolean): void;
  waiting(waiting: boolean): void;
  seeking(seeking: boolean): void;
  // The picture moves: the first frame of a load, or again after a wait.
  playing(): void;
  ended(): void;
  // The engine's own words for a failure the user should see.
  message(text: string): void;
  // The stream's own variants (within one address) and the choice, null for automatic.
  variants(variants: EngineVariant[], current: number | null): void;
  // The host's small window opened or closed.
  pictureInPicture(enabled: boolean): void;
  // The engine cannot go on (the native player could not start, or its
  // process died): the page goes on with another one from `at`. `stopped`:
  // a picture had shown, so the user saw it stop.
  failed(reason: string, at: number, stopped: boolean): void;
}

export interface EngineVariant {
  id: number;
  height: number;
  bitrate: number;
  name: string;
}

export interface LoadOptions {
  // Where to start. A start at or past the end starts from 0.
  start: number;
  // A switch of quality within one choice: the start is where the former
  // stream was, not a saved place.
  switching: boolean;
  // Request headers the web path would send for this address.
  headers: Record<string, string>;
  paused: boolean;
  volume: number; // 0 to 1
  speed: number;
}

// The engine's side of what the desktop's media panel shows.
export interface EngineState {
  hasMedia: boolean; // a source is loaded
  paused: boolean;
  buffering: boolean;
  time: number;
  duration: number; // NaN or Infinity until known
  rate: number;
  volume: number; // 0 to 1
}

export type EngineKind = 'web' | 'native';

export interface PlaybackEngine {
  readonly kind: EngineKind;
  // Whether the picture can go into a small window of its own.
  readonly canPictureInPicture: boolean;
  // Resolves true once the source is on its way, false when a newer load,
  // a stop or the engine's failure came first.
  load(src: string, options: LoadOptions): Promise<boolean>;
  play(): Promise<void>;
  pause(): void;
  seek(seconds: number): void;
  setVolume(volume: number): void;
  setSpeed(speed: number): void;
  selectVariant(variant: number | null): void;
  setPictureInPicture(enabled: boolean): void;
  // Where playback is now, undefined without media.
  position(): number | undefined;
  // The start of the latest load while the engine has not got there yet.
  pendingStart(): number | undefined;
  state(): EngineState;
  // Called after each change the media panel may show (not for every position).
  onChange(listener: () => void): () => void;
  // Stops what plays and lets go of the downloads; the next load starts afresh.
  stop(): void;
  // The page goes: nothing of this engine acts afterwards.
  dispose(): void;
}

// The setting on the settings page: which engine plays.
export const ENGINE_SETTING_KEY = 'player_engine';
export type EngineSetting = 'auto' | 'web';

export function engineSetting(stored: string | null): EngineSetting {
  return stored === 'web' ? 'web' : 'auto';
}

// What the host says of its player.
export interface PlayerAvailability {
  available: boolean;
  reason: string;
  pictureInPicture: boolean;
}

export const NOT_OFFERED: PlayerAvailability = { available: false, reason: 'the host offers no player', pictureInPicture: false };

// The host's answer, taken only in its exact shape: an older host (or none)
// answers something else, and the web engine plays then.
export function parseAvailability(answer: unknown): PlayerAvailability {
  if (answer === null || typeof answer !== 'object') return NOT_OFFERED;
  const { available, reason, pictureInPicture } = answer as Record<string, unknown>;
  if (typeof available !== 'boolean') return NOT_OFFERED;
  return {
    available,
    reason: typeof reason === 'string' ? reason : '',
    pictureInPicture: available && pictureInPicture === true,
  };
}

export function chooseEngine(setting: EngineSetting, host: PlayerAvailability): EngineKind {
  return setting === 'auto' && host.available ? 'native' : 'web';
}

// A set of listeners for onChange.
export class ChangeListeners {
  #listeners = new Set<() => void>();
  add(listener: () => void): () => void {
    this.#listeners.add(listener);
    return () => this.#listeners.delete(listener);
  }
  notify() {
    this.#listeners.forEach((listener) => listener());
  }
  clear() {
    this.#listeners.clear();
  }
}
