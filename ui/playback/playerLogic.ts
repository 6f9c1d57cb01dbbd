// Decisions of the player page that need no DOM: seek bounds, messages, the
// progress reports, the keyboard table, the controls fade and the labels.
import type { HlsConfig } from 'hls.js';
import { readStored } from '../core/preferences';
import type { Anime, Episode, Skip, Translation } from '../core/types';
import { formatPlaybackTime } from '../core/text';

export const PROGRESS_INTERVAL_MS = 14100;
export const ALERT_MS = 10_000;
export const FADE_TICK_MS = 10;
export const FADE_STEP = 0.04;
export const UI_OPACITY_FULL = 10;
export const DURATION_UNKNOWN = 3599;
export const DEFAULT_VOLUME = 75;
export const VOLUME_KEY = 'volume';
export const SEEK_STEP_S = 10;
export const VOLUME_STEP = 5;
// The app has one window.
export const WINDOW_LABEL = 'main';

export const MESSAGES = {
  loading: 'Загрузка...',
  notFound: 'Видеоматериал не найден. Попробуйте сменить серию или озвучку.',
  onlySub: 'Видеоматериал доступен только для пользователей с Premium.',
  onlyAuth: 'Видеоматериал доступен только для зарегистрированных пользователей.',
  network: 'Произошла ошибка сети.',
  media: 'Произошла ошибка загрузки.',
} as const;

// The buffer stays bounded: 30 s ahead normally, at most 60 s and 60 MB,
// 60 s kept behind; everything else is the engine's default but one. By
// default the engine never drops media held ahead of a jump back (a seek
// back, or a loop to the start), so each such jump left up to 90 s more in
// the web process for good; a range more than 60 s ahead that the position
// is not in is dropped instead.
export const ENGINE_OPTIONS: Partial<HlsConfig> = {
  autoStartLoad: true,
  enableWorker: true,
  lowLatencyMode: false,
  progressive: true,
  startFragPrefetch: true,
  capLevelToPlayerSize: true,
  maxBufferLength: 30,
  maxMaxBufferLength: 60,
  maxBufferSize: 60_000_000,
  maxBufferHole: 0.5,
  backBufferLength: 60,
  frontBufferFlushThreshold: 60,
  // The engine's own retries, with its defaults (attempts, timeouts) but a
  // shorter longest wait between tries: once the service is back, the next
  // try comes within 4 s, not 8 s. What follows a try that failed for good
  // is the page's (see EngineErrors).
  fragLoadPolicy: {
    default: {
      maxTimeToFirstByteMs: 10_000,
      maxLoadTimeMs: 120_000,
      timeoutRetry: { maxNumRetry: 4, retryDelayMs: 0, maxRetryDelayMs: 0 },
      errorRetry: { maxNumRetry: 6, retryDelayMs: 1000, maxRetryDelayMs: 4000 },
    },
  },
  playlistLoadPolicy: {
    default: {
      maxTimeToFirstByteMs: 10_000,
      maxLoadTimeMs: 20_000,
      timeoutRetry: { maxNumRetry: 2, retryDelayMs: 0, maxRetryDelayMs: 0 },
      errorRetry: { maxNumRetry: 2, retryDelayMs: 1000, maxRetryDelayMs: 4000 },
    },
  },
};

// A saved place this close to the end (or past it) starts the episode over:
// resuming there would show the last frame and nothing more. The user picked
// this episode; the next one starts only when the user picks it.
export const END_MARGIN_S = 5;

// Where a saved place resumes, given the episode's length (unknown: as saved).
export function resumePlace(saved: number, duration: number): number {
  if (!Number.isFinite(saved) || !(saved > 0)) return 0;
  if (!Number.isFinite(duration) || !(duration > 0)) return saved;
  return saved >= duration - END_MARGIN_S ? 0 : saved;
}

// The message for an address that cannot be played, or undefined for one that can.
export function unplayableMessage(src: string | undefined): string | undefined {
  if (!src) return MESSAGES.notFound;
  if (src === 'only_sub') return MESSAGES.onlySub;
  if (src === 'only_auth') return MESSAGES.onlyAuth;
  return undefined;
}

// Files are played by the element itself, even where the engine could.
export const isProgressiveFile = (src: string) => src.endsWith('mp4');

// undefined means the seek is ignored.
export function seekTarget(seconds: unknown, duration: number): number | undefined {
  if (typeof seconds !== 'number' || Number.isNaN(seconds)) return undefined;
  return Math.min(Math.max(Math.round(seconds), 0), duration);
}

export const clampVolume = (value: number) => Math.min(Math.max(value, 0), 100);

export function storedVolume(): number {
  const text = readStored(VOLUME_KEY);
  const value = text === null || text === '' ? NaN : Number(text);
  return Number.isFinite(value) ? value : DEFAULT_VOLUME;
}

export interface ProgressContext {
  anime: Pick<Anime, 'id' | 'titles'> | undefined;
  episode: Pick<Episode, 'number'> | undefined;
  translation: Pick<Translation, 'title'> | undefined;
}

export interface SaveBody {
  anime_id: number;
  number: number;
  translation?: string;
  time: number;
  duration: number;
}

export function progressSaveBody({ anime, episode, translation }: ProgressContext, time: number, duration: number): SaveBody {
  return {
    anime_id: anime?.id ?? 0,
    number: episode?.number ?? 0,
    ...(translation ? { translation: translation.title } : {}),
    time: Math.round(time),
    duration: Math.round(duration),
  };
}

export function watchReport(context: ProgressContext, time: number) {
  const { anime_id, number, translation, time: rounded } = progressSaveBody(context, time, 0);
  return {
    key: 'send_watch_data',
    value: {
      anime_id,
      episode: number,
      ...(translation !== undefined ? { translation } : {}),
      time: rounded,
      agent: 'Desktop App',
      anime_title: context.anime?.titles?.russian ?? '???',
    },
  };
}

export type KeyAction = 'fullscreen' | 'playOrPause' | 'back' | 'forward' | 'volumeUp' | 'volumeDown' | 'mute' | 'leave';

// What a screen reader says for the player's icon-only controls.
export const CONTROL_NAMES = {
  pause: 'Пауза',
  back: 'Назад на 10 секунд',
  forward: 'Вперёд на 10 секунд',
  mute: 'Без звука',
  volume: 'Громкость',
  timeline: 'Время просмотра',
  settings: 'Настройки плеера',
  pictureInPicture: 'Картинка в картинке',
  fullscreen: 'Во весь экран',
  leave: 'Выйти из плеера',
} as const;

// Key names compared in lower case; "а" is the Cyrillic letter on the F key
// and "ь" the one on the M key. Backspace leaves the player.
export function keyAction(key: string, fullscreen: boolean): KeyAction | undefined {
  switch (key.toLowerCase()) {
    case 'f':
    case 'а':
      return 'fullscreen';
    case 'escape':
      return fullscreen ? 'fullscreen' : undefined;
    case ' ':
      return 'playOrPause';
    case 'arrowleft':
      return 'back';
    case 'arrowright':
      return 'forward';
    case 'arrowup':
      return 'volumeUp';
    case 'arrowdown':
      return 'volumeDown';
    case 'm':
    case 'ь':
      return 'mute';
    case 'backspace':
      return 'leave';
    default:
      return undefined;
  }
}

// One tick of the controls fade: the next value, or undefined when nothing
// changes (playing and already faded out).
export function fadeTick(opacity: number, paused: boolean): number | undefined {
  if (paused) return UI_OPACITY_FULL;
  // Kept to hundredths, so 250 steps reach exactly 0 instead of drifting past.
  return opacity > 0 ? Math.round((opacity - FADE_STEP) * 100) / 100 : undefined;
}

export function findSkipAt(time: number, skips: readonly Skip[] | undefined, lead = 0): Skip | undefined {
  return (skips ?? []).find((s) => s.from - lead <= time && time <= s.to);
}

export function timelineCursorLabel(seconds: number, skips: readonly Skip[] | undefined): string {
  const text = formatPlaybackTime(seconds);
  const skip = findSkipAt(seconds, skips);
  return skip ? `${text} (${skip.momentType})` : text;
}

// What the timeline says of a place: "01:05 из 24:00".
export const timelineValueText = (seconds: number, duration: number) => `${formatPlaybackTime(Math.round(seconds))} из ${formatPlaybackTime(Math.round(duration))}`;

// A share of the duration as a CSS percentage, 0 for an unknown duration.
export function shareOf(value: number, duration: number): string {
  if (!(duration > 0) || !Number.isFinite(value)) return '0%';
  return `${Math.min(Math.max(value / duration, 0), 1) * 100}%`;
}

export function qualityBadge(quality: number | undefined): string | undefined {
  if (quality === 720 || quality === 1080) return 'HD';
  if (quality === 2160) return '4K';
  return undefined;
}

// A key that the focused element handles itself is not also a player key:
// Space and Enter press a button or pick a menu entry, arrows move a slider
// or in a menu, a field takes every key.
const BUTTON_KEYS = new Set([' ', 'enter']);
const MOVE_KEYS = new Set(['arrowleft', 'arrowright', 'arrowup', 'arrowdown', 'home', 'end', 'pageup', 'pagedown']);

export function focusedControlTakes(target: EventTarget | null, key: string): boolean {
  if (!(target instanceof Element)) return false;
  const k = key.toLowerCase();
  if (target.closest('input, textarea, select, [contenteditable=""], [contenteditable="true"]')) return true;
  const role = target.getAttribute('role') ?? '';
  if (role === 'slider') return MOVE_KEYS.has(k) || BUTTON_KEYS.has(k);
  if (target.closest('[role="menu"]')) return MOVE_KEYS.has(k) || BUTTON_KEYS.has(k) || k === 'escape';
  if (target.closest('button, a[href], [role="button"], [role^="menuitem"]')) return BUTTON_KEYS.has(k);
  return false;
}
