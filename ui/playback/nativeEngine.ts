// The native engine: the host's player service (libmpv in a process of its
// own) draws the picture beneath the page, which goes transparent over it.
import { invoke, listen, type BridgeEvent, type Unlisten } from '../core/native';
import { reloadDelay } from './engine';
import { END_MARGIN_S, MESSAGES, isProgressiveFile, resumePlace } from './playerLogic';
import { readStored } from '../core/preferences';
import {
  ChangeListeners,
  ENGINE_SETTING_KEY,
  NOT_OFFERED,
  engineSetting,
  parseAvailability,
  type EngineListener,
  type EngineState,
  type EngineVariant,
  type LoadOptions,
  type PlaybackEngine,
  type PlayerAvailability,
} from './playbackEngine';

// The host's player commands, argument keys exactly as the host reads them.
export interface PlayerCommands {
  available: { args: Record<string, never>; result: unknown };
  load: {
    args: { url: string; headers: Record<string, string>; start: number; paused: boolean; volume: number; speed: number };
    result: { load: number };
  };
  play: { args: { load: number }; result: null };
  pause: { args: { load: number }; result: null };
  seek: { args: { load: number; position: number }; result: null };
  set_volume: { args: { volume: number }; result: null };
  set_speed: { args: { speed: number }; result: null };
  select_variant: { args: { load: number; variant: number | null }; result: null };
  stop: { args: Record<string, never>; result: null };
  set_picture_in_picture: { args: { enabled: boolean }; result: null };
}

export const PLAYER_EVENT = 'player://event';

export type ErrorKind = 'network' | 'media' | 'refused' | 'crashed' | 'internal';

export type PlayerEvent = { load: number } & (
  | { kind: 'duration'; duration: number }
  | { kind: 'position'; position: number; buffered: number }
  | { kind: 'paused'; paused: boolean }
  | { kind: 'waiting'; waiting: boolean }
  | { kind: 'seeking'; seeking: boolean }
  | { kind: 'playing' }
  | { kind: 'variants'; variants: EngineVariant[]; current: number | null }
  | { kind: 'ended' }
  | { kind: 'error'; error: ErrorKind; text: string }
  | { kind: 'picture-in-picture'; enabled: boolean }
);

export interface PlayerBridge {
  call<K extends keyof PlayerCommands>(command: K, args: PlayerCommands[K]['args']): Promise<PlayerCommands[K]['result']>;
  listen(handler: (event: PlayerEvent) => void): Promise<Unlisten>;
}

const num = (value: unknown) => typeof value === 'number' && Number.isFinite(value);

// An event as the host sends it, or undefined for anything else.
export function parsePlayerEvent(payload: unknown): PlayerEvent | undefined {
  if (payload === null || typeof payload !== 'object') return undefined;
  const e = payload as Record<string, unknown>;
  if (!Number.isInteger(e.load) || typeof e.kind !== 'string') return undefined;
  const ok = (() => {
    switch (e.kind) {
      case 'duration':
        return num(e.duration);
      case 'position':
        return num(e.position) && num(e.buffered);
      case 'paused':
        return typeof e.paused === 'boolean';
      case 'waiting':
        return typeof e.waiting === 'boolean';
      case 'seeking':
        return typeof e.seeking === 'boolean';
      case 'playing':
      case 'ended':
        return true;
      case 'variants':
        return Array.isArray(e.variants) && (e.current === null || Number.isInteger(e.current));
      case 'error':
        return ['network', 'media', 'refused', 'crashed', 'internal'].includes(e.error as string) && typeof e.text === 'string';
      case 'picture-in-picture':
        return typeof e.enabled === 'boolean';
      default:
        return false;
    }
  })();
  return ok ? (e as unknown as PlayerEvent) : undefined;
}

export const hostPlayer: PlayerBridge = {
  call: <K extends keyof PlayerCommands>(command: K, args: PlayerCommands[K]['args']) =>
    invoke<PlayerCommands[K]['result']>(`plugin:player|${command}`, args),
  listen: (handler) =>
    listen(PLAYER_EVENT, (event: BridgeEvent) => {
      const parsed = parsePlayerEvent(event.payload);
      if (parsed) handler(parsed);
    }),
};

export function playerAvailability(player: PlayerBridge = hostPlayer): Promise<PlayerAvailability> {
  return player.call('available', {}).then(parseAvailability, () => NOT_OFFERED);
}

// A title's page asks early: the host starts its player while an episode is
// picked, and the process's start (most of the wait for a first frame) is
// over by the click. An idle player ends by itself.
export function warmPlayer(player: PlayerBridge = hostPlayer): void {
  if (engineSetting(readStored(ENGINE_SETTING_KEY)) === 'web') return;
  void playerAvailability(player);
}

// Set on the document while the picture beneath shows: the player page's
// styles turn transparent only then.
export const NATIVE_VIDEO_CLASS = 'native-video';

// A picture that should move and has not for this long is waiting for data,
// whether or not the player said so; after the longer one the stream is
// loaded again from there (the player's own reader may hang on a dead
// connection for far longer).
export const STALL_WAIT_MS = 3000;
export const STALL_RELOAD_MS = 8000;
const STALL_TICK_MS = 1000;

// Events of a load whose answer is still on its way; more than this many
// before the answer means something is wrong, and the rest are dropped.
const EARLY_EVENTS = 64;

export class NativeEngine implements PlaybackEngine {
  readonly kind = 'native';
  // The host's number of the current load; events of any other are dropped.
  #load: number | undefined;
  // The latest load asked for: an answer to an older one is dropped.
  #asked = 0;
  // Events that came before the answer to the load in flight.
  #early: PlayerEvent[] = [];
  #latestSeen = 0;
  #src = '';
  #options: LoadOptions | undefined;
  #time = 0;
  #duration = NaN;
  #paused = true;
  #waiting = false;
  #volume = 1;
  #speed = 1;
  #pending: number | undefined;
  // A picture of the current load shows beneath the page.
  #shown = false;
  // The start of a resume, until the length says whether it is past the end.
  #endCheck: number | undefined;
  #reloadTimer: ReturnType<typeof setTimeout> | undefined;
  #reloads = 0;
  // When the position last moved, and whether the page was told of a stall.
  #movedAt = 0;
  #stalled = false;
  #stallTimer: ReturnType<typeof setInterval> | undefined;
  #disposed = false;
  #changes = new ChangeListeners();
  #unlisten: Promise<Unlisten>;

  constructor(
    private readonly player: PlayerBridge,
    private readonly listener: EngineListener,
    private readonly host: PlayerAvailability,
  ) {
    this.#unlisten = player.listen((event) => this.#event(event));
  }

  get canPictureInPicture(): boolean {
    return this.host.pictureInPicture;
  }

  async load(src: string, options: LoadOptions): Promise<boolean> {
    const asked = ++this.#asked;
    this.#clearReload();
    this.#src = src;
    this.#options = options;
    this.#load = undefined;
    this.#early = [];
    this.#time = options.start;
    this.#duration = NaN;
    this.#paused = options.paused;
    this.#waiting = false;
    this.#stalled = false;
    this.#movedAt = Date.now();
    this.#volume = options.volume;
    this.#speed = options.speed;
    this.#pending = options.start > 0 ? options.start : undefined;
    this.#endCheck = options.start > 0 ? options.start : undefined;
    // The host's player demuxes HLS alone: a file is the web engine's, from the same place.
    if (isProgressiveFile(src)) {
      this.#fail('the native player plays HLS streams only', false);
      return false;
    }
    await this.#unlisten;
    let answer: { load: number };
    try {
      answer = await this.player.call('load', {
        url: src,
        headers: options.headers,
        start: Math.max(options.start, 0),
        paused: options.paused,
        volume: options.volume,
        speed: options.speed,
      });
    } catch (error) {
      if (asked !== this.#asked || this.#disposed) return false;
      this.#fail(`the native player could not load: ${String(error)}`);
      return false;
    }
    if (asked !== this.#asked || this.#disposed) return false;
    this.#load = answer.load;
    this.#latestSeen = Math.max(this.#latestSeen, answer.load);
    const early = this.#early.filter((event) => event.load === answer.load);
    this.#early = [];
    early.forEach((event) => this.#event(event));
    this.#changes.notify();
    return true;
  }

  play(): Promise<void> {
    if (this.#load === undefined) return Promise.resolve();
    return this.player.call('play', { load: this.#load }).then(
      () => {},
      (error: unknown) => console.warn('player play:', String(error)),
    );
  }

  pause() {
    if (this.#load === undefined) return;
    this.#paused = true;
    this.player.call('pause', { load: this.#load }).catch((error: unknown) => console.warn('player pause:', String(error)));
  }

  seek(seconds: number) {
    this.#time = seconds;
    if (this.#load === undefined) return;
    this.player.call('seek', { load: this.#load, position: seconds }).catch((error: unknown) => console.warn('player seek:', String(error)));
  }

  setVolume(volume: number) {
    if (volume === this.#volume) return;
    this.#volume = volume;
    if (this.#options) this.#options.volume = volume;
    this.player.call('set_volume', { volume }).catch((error: unknown) => console.warn('player volume:', String(error)));
    this.#changes.notify();
  }

  setSpeed(speed: number) {
    if (speed === this.#speed) return;
    this.#speed = speed;
    if (this.#options) this.#options.speed = speed;
    this.player.call('set_speed', { speed }).catch((error: unknown) => console.warn('player speed:', String(error)));
    this.#changes.notify();
  }

  selectVariant(variant: number | null) {
    if (this.#load === undefined) return;
    this.player.call('select_variant', { load: this.#load, variant }).catch((error: unknown) => console.warn('player variant:', String(error)));
  }

  setPictureInPicture(enabled: boolean) {
    if (!this.canPictureInPicture) return;
    this.player.call('set_picture_in_picture', { enabled }).catch((error: unknown) => console.warn('picture-in-picture:', String(error)));
  }

  position(): number | undefined {
    return this.#load === undefined ? undefined : this.#time;
  }

  pendingStart(): number | undefined {
    return this.#pending;
  }

  state(): EngineState {
    return {
      hasMedia: this.#load !== undefined,
      paused: this.#paused,
      buffering: (this.#waiting || this.#stalled) && !this.#paused,
      time: this.#time,
      duration: this.#duration,
      rate: this.#speed,
      volume: this.#volume,
    };
  }

  onChange(listener: () => void) {
    return this.#changes.add(listener);
  }

  stop() {
    const hadLoad = this.#options !== undefined;
    this.#asked++;
    this.#load = undefined;
    this.#early = [];
    this.#pending = undefined;
    this.#endCheck = undefined;
    this.#options = undefined;
    this.#clearReload();
    this.#clearStalls();
    this.#show(false);
    if (hadLoad) this.player.call('stop', {}).catch((error: unknown) => console.warn('player stop:', String(error)));
    this.#changes.notify();
  }

  dispose() {
    this.stop();
    this.#disposed = true;
    this.#changes.clear();
    void this.#unlisten.then((unlisten) => unlisten());
  }

  #event(event: PlayerEvent) {
    if (this.#disposed) return;
    if (event.kind === 'picture-in-picture') return this.listener.pictureInPicture(event.enabled);
    if (this.#load === undefined) {
      // The answer to a load is on its way: its events wait for it.
      if (this.#asked > 0 && this.#options && event.load > this.#latestSeen && this.#early.length < EARLY_EVENTS) this.#early.push(event);
      return;
    }
    if (event.load !== this.#load) return;
    this.#latestSeen = Math.max(this.#latestSeen, event.load);
    const l = this.listener;
    switch (event.kind) {
      case 'duration': {
        this.#duration = event.duration;
        l.duration(event.duration);
        const start = this.#endCheck;
        this.#endCheck = undefined;
        if (start !== undefined && resumePlace(start, event.duration) === 0 && this.#options) {
          // Loaded afresh from 0: a player that began past the end has nothing to show there.
          console.log('the saved place is at the end: from the start');
          l.position(0);
          void this.load(this.#src, { ...this.#options, start: 0, switching: false });
          return;
        }
        break;
      }
      case 'position':
        if (event.position !== this.#time) this.#moved();
        this.#time = event.position;
        l.position(event.position);
        l.buffered(event.buffered);
        return;
      case 'paused':
        this.#paused = event.paused;
        this.#moved();
        l.paused(event.paused);
        break;
      case 'waiting':
        this.#waiting = event.waiting;
        l.waiting(event.waiting);
        break;
      case 'seeking':
        this.#moved();
        l.seeking(event.seeking);
        if (!event.seeking) break;
        return;
      case 'playing':
        this.#pending = undefined;
        this.#reloads = 0;
        this.#waiting = false;
        this.#show(true);
        this.#watchStalls();
        l.playing();
        break;
      case 'variants':
        l.variants(event.variants, event.current);
        return;
      case 'ended':
        // An end well before the stream's length is a stream cut off (the
        // network went while the player read ahead): loaded again from there.
        if (Number.isFinite(this.#duration) && this.#time < this.#duration - END_MARGIN_S) return this.#error('network', 'the stream ended early');
        l.ended();
        break;
      case 'error':
        return this.#error(event.error, event.text);
    }
    this.#changes.notify();
  }

  #error(kind: ErrorKind, text: string) {
    console.error('native player:', kind, text);
    switch (kind) {
      case 'network':
        this.listener.message(MESSAGES.network);
        this.#waiting = true;
        this.listener.waiting(true);
        return this.#reload();
      // The player could not start, or its process died: the page goes on without it.
      case 'internal':
        return this.#fail(`the native player could not start: ${text}`);
      case 'crashed':
        return this.#fail(`the native player stopped: ${text}`);
      default:
        this.listener.message(MESSAGES.media);
    }
  }

  // The address could not be read: loaded again from where it was, first
  // after 1 s, then 2 s, then every 4 s, while it stays the current one.
  #reload() {
    if (this.#reloadTimer !== undefined || !this.#options) return;
    const delay = reloadDelay(this.#reloads++);
    console.log(`loading again in ${delay} ms`);
    const asked = this.#asked;
    this.#reloadTimer = setTimeout(() => {
      this.#reloadTimer = undefined;
      if (asked !== this.#asked || !this.#options) return;
      void this.load(this.#src, { ...this.#options, start: this.#time, switching: true, paused: this.#paused });
    }, delay);
  }

  #moved() {
    this.#movedAt = Date.now();
    if (!this.#stalled) return;
    this.#stalled = false;
    if (!this.#waiting) this.listener.waiting(false);
  }

  // From the first frame until the stop: one tick a second while it should play.
  #watchStalls() {
    this.#movedAt = Date.now();
    this.#stallTimer ??= setInterval(() => {
      if (this.#load === undefined || this.#paused || this.#reloadTimer !== undefined) return void (this.#movedAt = Date.now());
      const still = Date.now() - this.#movedAt;
      if (still >= STALL_WAIT_MS && !this.#stalled) {
        this.#stalled = true;
        this.listener.waiting(true);
        this.#changes.notify();
      }
      if (still >= STALL_RELOAD_MS) {
        console.warn(`the picture stood still for ${Math.round(still / 1000)} s: loading again`);
        this.#movedAt = Date.now();
        this.#reload();
      }
    }, STALL_TICK_MS);
  }

  #show(shown: boolean) {
    this.#shown = shown;
    if (typeof document !== 'undefined') document.documentElement.classList.toggle(NATIVE_VIDEO_CLASS, shown);
  }

  #clearStalls() {
    clearInterval(this.#stallTimer);
    this.#stallTimer = undefined;
    this.#stalled = false;
  }

  #clearReload() {
    clearTimeout(this.#reloadTimer);
    this.#reloadTimer = undefined;
  }

  #fail(reason: string, stopped = this.#shown) {
    const at = this.#time;
    this.#load = undefined;
    this.#asked++;
    this.#clearReload();
    this.#clearStalls();
    this.#show(false);
    this.listener.failed(reason, at, stopped);
  }
}

// What the web view sends with the stream's requests, so the host's player
// asks for it the same way.
export function streamHeaders(): Record<string, string> {
  const headers: Record<string, string> = {};
  if (typeof navigator !== 'undefined' && navigator.userAgent) headers['User-Agent'] = navigator.userAgent;
  if (typeof location !== 'undefined' && location.origin && location.origin !== 'null') headers.Origin = location.origin;
  return headers;
}
