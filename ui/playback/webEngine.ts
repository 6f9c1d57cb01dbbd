// The web engine: hls.js on the page's video element (its code and error
// handling are in engine.ts); a progressive file, or a playlist where the
// code cannot run, is played by the element itself.
import type Hls from 'hls.js';
import { EngineErrors, type Engine } from './engine';
import { ChangeListeners, type EngineListener, type EngineState, type LoadOptions, type PlaybackEngine } from './playbackEngine';
import { isProgressiveFile, resumePlace, seekTarget } from './playerLogic';

export interface WebEngineDeps {
  loadEngine: () => Promise<Engine>;
  engineSupported: (engine: Engine) => boolean;
  createEngine: (engine: Engine) => Hls;
}

const SEEK_STALL_TICK_MS = 1000;
const SEEK_STALL_TICKS = 3;

// Element events after which the media panel's view may be out of date.
const CHANGE_EVENTS = ['play', 'pause', 'playing', 'waiting', 'seeked', 'ratechange', 'durationchange', 'loadedmetadata', 'emptied', 'volumechange', 'ended'] as const;

function isBuffered(video: HTMLMediaElement, time: number): boolean {
  for (let i = 0; i < video.buffered.length; i++) {
    if (video.buffered.start(i) <= time && time < video.buffered.end(i)) return true;
  }
  return false;
}

export class WebEngine implements PlaybackEngine {
  readonly kind = 'web';
  #hls: Hls | null = null;
  #errors: EngineErrors | null = null;
  // Bumped by every load and stop: a load still waiting for the engine's code is dropped.
  #loads = 0;
  #disposed = false;
  // Where the latest load goes on; `byElement`: the element moves there once
  // it has the new source's metadata.
  #pending: { time: number; byElement: boolean } | undefined;
  #changes = new ChangeListeners();
  #stall: ReturnType<typeof setInterval>;
  #detach: () => void;

  constructor(
    private readonly video: HTMLVideoElement,
    private readonly deps: WebEngineDeps,
    private readonly listener: EngineListener,
  ) {
    const on: Array<[string, () => void]> = [
      ['timeupdate', () => this.#follow()],
      ['durationchange', () => this.#follow()],
      ['loadedmetadata', () => this.#metadata()],
      ['waiting', () => listener.waiting(true)],
      ['playing', () => listener.playing()],
      ['pause', () => listener.paused(true)],
      ['seeking', () => listener.seeking(true)],
      ['seeked', () => listener.seeking(false)],
      ['ended', () => listener.ended()],
      ...CHANGE_EVENTS.map((name): [string, () => void] => [name, () => this.#changes.notify()]),
    ];
    on.forEach(([name, handler]) => video.addEventListener(name, handler));
    this.#detach = () => on.forEach(([name, handler]) => video.removeEventListener(name, handler));
    // WebKit's media pipeline can stay in a seek whose target is already
    // buffered (seen when a resume lands while the first fragment is
    // appended); asking for the same position again lets it finish.
    let stuck = 0;
    this.#stall = setInterval(() => {
      if (!video.seeking || !isBuffered(video, video.currentTime)) return void (stuck = 0);
      if (++stuck < SEEK_STALL_TICKS) return;
      stuck = 0;
      console.warn('seek stalled, asking again');
      video.currentTime = video.currentTime;
    }, SEEK_STALL_TICK_MS);
  }

  // WebKitGTK offers the element no small window.
  get canPictureInPicture(): boolean {
    return document.pictureInPictureEnabled === true;
  }

  async load(src: string, options: LoadOptions): Promise<boolean> {
    const load = ++this.#loads;
    // The first load waits for the engine's code.
    const kind = await this.deps.loadEngine().catch((error: unknown) => {
      console.error('the HLS engine could not be loaded:', error);
      return undefined;
    });
    if (load !== this.#loads || this.#disposed) return false;
    const video = this.video;
    const progressive = isProgressiveFile(src);
    this.#pending = options.start > 0 ? { time: options.start, byElement: options.switching || progressive } : undefined;
    if (kind && this.deps.engineSupported(kind)) {
      this.#hls ??= this.#create(kind);
      const engine = this.#hls;
      if (progressive) {
        engine.detachMedia();
        video.src = src;
      } else {
        this.#errors?.sourceStarted();
        engine.loadSource(src);
        if (engine.media !== video) engine.attachMedia(video);
      }
    } else if (video.canPlayType('application/vnd.apple.mpegurl')) {
      video.src = src;
    }
    this.setVolume(options.volume);
    this.setSpeed(options.speed);
    return true;
  }

  play(): Promise<void> {
    return this.video.play().then(
      () => this.listener.paused(false),
      () => {},
    );
  }

  pause() {
    this.video.pause();
  }

  seek(seconds: number) {
    this.video.currentTime = seconds;
  }

  setVolume(volume: number) {
    this.video.volume = volume;
  }

  // Loading a new source resets the element's rate to its default, so that is set too.
  setSpeed(speed: number) {
    this.video.defaultPlaybackRate = speed;
    this.video.playbackRate = speed;
  }

  selectVariant(variant: number | null) {
    if (this.#hls) this.#hls.currentLevel = variant ?? -1;
  }

  setPictureInPicture(enabled: boolean) {
    if (!enabled && document.pictureInPictureElement) {
      void document.exitPictureInPicture().catch((error: unknown) => console.error(error));
    } else if (enabled && this.canPictureInPicture) {
      void this.video.requestPictureInPicture().catch((error: unknown) => console.error(error));
    }
  }

  position(): number | undefined {
    const video = this.video;
    return video.readyState > 0 && Number.isFinite(video.currentTime) ? video.currentTime : undefined;
  }

  pendingStart(): number | undefined {
    return this.#pending?.time;
  }

  state(): EngineState {
    const video = this.video;
    return {
      hasMedia: video.currentSrc !== '' || video.getAttribute('src') !== null,
      paused: video.paused,
      buffering: video.readyState < HTMLMediaElement.HAVE_FUTURE_DATA && !video.paused,
      time: video.currentTime,
      duration: video.duration,
      rate: video.playbackRate,
      volume: video.volume,
    };
  }

  onChange(listener: () => void) {
    return this.#changes.add(listener);
  }

  stop() {
    this.#loads++;
    this.#pending = undefined;
    this.#errors?.stop();
    this.#hls?.destroy();
    this.#hls = null;
    const video = this.video;
    if (video.getAttribute('src') !== null || video.currentSrc) {
      video.pause();
      video.removeAttribute('src');
      video.load();
    }
  }

  dispose() {
    this.#disposed = true;
    this.stop();
    clearInterval(this.#stall);
    this.#detach();
    this.#changes.clear();
  }

  #follow() {
    const video = this.video;
    this.listener.position(video.currentTime);
    this.listener.duration(video.duration);
    this.listener.paused(video.paused);
  }

  #metadata() {
    this.#follow();
    // A start the engine did not take (a switch, a file, no engine) is the element's.
    const pending = this.#pending;
    if (!pending) return;
    this.#pending = undefined;
    const length = this.video.duration;
    const target = seekTarget(resumePlace(pending.time, length), Number.isFinite(length) && length > 0 ? length : Infinity);
    if (target === undefined) return;
    this.video.currentTime = target;
    this.listener.position(target);
  }

  #create(kind: Engine): Hls {
    const engine = this.deps.createEngine(kind);
    const errors = new EngineErrors(kind, {
      showMessage: (text) => this.listener.message(text),
      isCurrent: (candidate) => this.#hls === candidate,
      dropped: (destroyed) => {
        if (this.#hls === destroyed) this.#hls = null;
      },
      play: () => void this.play(),
    });
    this.#errors = errors;
    engine.on(kind.Events.MEDIA_ATTACHED, () => void this.play());
    engine.on(kind.Events.ERROR, (_event, data) => errors.handle(engine, data));
    // The saved place that the engine was started at, until the episode's
    // length is known: a place at or past the end starts over instead.
    let startedAt: number | undefined;
    engine.on(kind.Events.MANIFEST_PARSED, (_event, data) => {
      console.log(`manifest loaded, found ${data.levels.length} quality level`);
      this.listener.variants(
        data.levels.map((level, id) => ({ id, height: level.height ?? 0, bitrate: level.bitrate ?? 0, name: level.name ?? '' })),
        null,
      );
      // A resume loads from the saved position, and the engine moves the element
      // there once it has data: loading from 0 and seeking away meanwhile can
      // leave WebKit's media pipeline waiting at the seek.
      const pending = this.#pending;
      startedAt = undefined;
      if (pending && !pending.byElement) {
        this.#pending = undefined;
        startedAt = Math.round(pending.time);
        engine.startLoad(startedAt);
      }
    });
    engine.on(kind.Events.LEVEL_LOADED, (_event, data) => {
      if (startedAt === undefined) return;
      const place = resumePlace(startedAt, data.details.totalduration);
      startedAt = undefined;
      if (place === 0) {
        console.log('the saved place is at the end: from the start');
        engine.stopLoad();
        engine.startLoad(0);
        this.video.currentTime = 0;
        this.listener.position(0);
      }
    });
    engine.on(kind.Events.FRAG_LOADED, () => errors.loaded());
    engine.on(kind.Events.FRAG_LOADING, (_event, data) => {
      console.log('FRAG_LOADING');
      this.listener.buffered(data.targetBufferTime ?? 0);
    });
    return engine;
  }
}
