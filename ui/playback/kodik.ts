// Decisions of the Kodik page that need no DOM: which window messages count
// and what they change, which address may go into the frame, the save body.
import { progressSaveBody, type SaveBody } from './playerLogic';

export const KODIK_KEYS = {
  time: 'kodik_player_time_update',
  duration: 'kodik_player_duration_update',
  episode: 'kodik_player_current_episode',
} as const;

// What the saves name until the embedded player says otherwise.
export const DEFAULT_EPISODE = 1;
export const DEFAULT_TRANSLATION = 'Русский';

// Bounds on what the outside player and the service may hand us: a title or
// an address longer than these is not one.
export const MAX_TITLE_LENGTH = 200;
export const MAX_ADDRESS_LENGTH = 4096;
export const LINK_TIMEOUT_MS = 15_000;

export interface KodikProgress {
  time: number;
  duration: number;
  episode: number;
  translation: string;
}

export const initialKodikProgress = (): KodikProgress => ({
  time: 0,
  duration: 0,
  episode: DEFAULT_EPISODE,
  translation: DEFAULT_TRANSLATION,
});

// The frame's address and the origin its messages must come from.
export interface KodikFrame {
  src: string;
  origin: string;
}

// The fields of a window message event that decide whether it counts.
export interface MessageLike {
  source: unknown;
  origin: string;
  data: unknown;
}

// A number, or a text that reads as one; anything else is not a position.
function secondsOf(value: unknown): number | undefined {
  if (typeof value !== 'number' && (typeof value !== 'string' || value.trim() === '')) return undefined;
  const n = Number(value);
  return Number.isFinite(n) && n >= 0 ? n : undefined;
}

// An episode number is a whole number from 1 on, also when it comes as text.
function episodeNumberOf(value: unknown): number | undefined {
  const n = secondsOf(value);
  return n !== undefined && Number.isSafeInteger(n) && n >= 1 ? n : undefined;
}

function episodeOf(value: unknown): Pick<KodikProgress, 'episode' | 'translation'> | undefined {
  if (value === null || typeof value !== 'object') return undefined;
  const { episode, translation } = value as { episode?: unknown; translation?: unknown };
  const number = episodeNumberOf(episode);
  const title = translation !== null && typeof translation === 'object' ? (translation as { title?: unknown }).title : undefined;
  if (number === undefined || typeof title !== 'string' || title.length > MAX_TITLE_LENGTH) return undefined;
  return { episode: number, translation: title };
}

// What a window message changes, or undefined when it is not taken. Only the
// embedded player's own window, at the origin of its address, counts: any
// other frame, the app document itself or a page the frame navigated to could
// post the same keys.
export function kodikUpdate(event: MessageLike, frameWindow: unknown, frame: KodikFrame | undefined): Partial<KodikProgress> | undefined {
  if (!frame || frameWindow == null || event.source !== frameWindow || event.origin !== frame.origin) return undefined;
  const data = event.data;
  if (data === null || typeof data !== 'object') return undefined;
  const { key, value } = data as { key?: unknown; value?: unknown };
  switch (key) {
    case KODIK_KEYS.time: {
      const time = secondsOf(value);
      return time === undefined ? undefined : { time };
    }
    case KODIK_KEYS.duration: {
      const duration = secondsOf(value);
      return duration === undefined ? undefined : { duration };
    }
    case KODIK_KEYS.episode:
      return episodeOf(value);
    default:
      return undefined;
  }
}

// The service's answer as the frame's address. Only a web address may go
// into a frame of the app document: a javascript: address would run in the
// app's own origin, next to the bridge, and the app's scheme would load the
// app into itself. An address without a scheme ("//host/…", as embed links
// are often written) would resolve against the app's scheme, so it is https.
export function kodikFrame(answer: unknown): KodikFrame | undefined {
  if (typeof answer !== 'string') return undefined;
  const text = answer.trim();
  if (text === '' || text.length > MAX_ADDRESS_LENGTH) return undefined;
  const src = text.startsWith('//') ? `https:${text}` : text;
  let url: URL;
  try {
    url = new URL(src);
  } catch {
    return undefined;
  }
  if ((url.protocol !== 'http:' && url.protocol !== 'https:') || url.hostname === '') return undefined;
  return { src, origin: url.origin };
}

export function kodikSaveBody(animeId: number | undefined, progress: KodikProgress): SaveBody {
  return progressSaveBody(
    { anime: animeId === undefined ? undefined : { id: animeId }, episode: { number: progress.episode }, translation: { title: progress.translation } },
    progress.time,
    progress.duration,
  );
}
