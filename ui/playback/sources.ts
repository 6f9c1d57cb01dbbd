// The data side of playback: episodes, translations and the playable sources
// of one episode in one translation, asked of three providers in a fixed order.
import type { AxiosInstance } from 'axios';
import { ServiceUnreachable, apiClient, describeError, noAnswer } from '../core/api';
import { appConfig } from '../core/native';
import type { Episode, Translation, VideoSource } from '../core/types';

const QUALITY_WORDS: Record<number, string> = {
  240: 'Низкое',
  360: 'Низкое',
  480: 'Среднее',
  576: 'Хорошее',
  720: 'Хорошее',
  1080: 'Высокое',
  1440: 'Ультра',
  2160: 'Ультра-эпическое',
};

export function qualityLabel(quality: number): string {
  return Object.hasOwn(QUALITY_WORDS, quality) ? QUALITY_WORDS[quality] : String(quality);
}

export const qualityShortName = (quality: number): string => `${quality}p`;

// These three are upscaled by the service.
const AI_QUALITIES = new Set([576, 1440, 2160]);
export const aiQualityTags = (quality: number): string[] => (AI_QUALITIES.has(quality) ? ['AI'] : []);

export const preferredTranslationTitles = (aniLibriaTitle: string): ReadonlySet<string> =>
  new Set([aniLibriaTitle, 'Studio Band', 'ТО Дубляжная', 'AniDUB']);

export const REPORT_CLASSIFICATION = 'v3_get_sources;';
export const FALLBACK_IP = '1.1.1.1';

// What the provider steps need; tests hand in their own client and settings.
export interface SourceDeps {
  http: Pick<AxiosInstance, 'get' | 'post'>;
  videoHost: string;
  aniLibriaTitle: string;
  random: () => number; // [0, 1)
}

export const defaultSourceDeps = (): SourceDeps => ({
  http: apiClient,
  videoHost: appConfig().videoHost,
  aniLibriaTitle: appConfig().anilibriaTitle,
  random: Math.random,
});

// Fire and forget: neither the answer nor a failure is looked at.
export function reportError(classification: string, error: string | string[], deps: Pick<SourceDeps, 'http' | 'videoHost'> = defaultSourceDeps()): void {
  const text = Array.isArray(error) ? error.join('; ') : error;
  try {
    deps.http.post(`${deps.videoHost}reports/catch/`, { classification, error: text }).catch(() => {});
  } catch {
    // A request that cannot even start is ignored the same way.
  }
}

class NotAList extends Error {
  constructor() {
    super('the answer is not a list');
  }
}

async function getList(http: SourceDeps['http'], url: string): Promise<Record<string, unknown>[]> {
  const answer = await http.get<unknown>(url);
  if (!Array.isArray(answer.data)) throw new NotAList();
  return answer.data.filter((e): e is Record<string, unknown> => e !== null && typeof e === 'object');
}

const messageOf = (error: unknown): string => (error instanceof NotAList ? error.message : error instanceof Error ? error.message : describeError(error));

const path = (...parts: Array<string | number>) => parts.map((p) => encodeURIComponent(String(p))).join('/');

function outsideRecord(element: Record<string, unknown>): VideoSource {
  const quality = Number(element.quality);
  const srcName = typeof element.srcName === 'string' ? element.srcName : '';
  return {
    quality,
    src: typeof element.src === 'string' ? element.src : undefined,
    srcName,
    tags: [qualityLabel(quality), `Источник: ${srcName}`],
  };
}

function ownRecord(element: Record<string, unknown>): VideoSource {
  const quality = Number(element.quality);
  return {
    ...element,
    quality,
    srcName: 'velmora',
    tags: [
      `Загрузил: ${String(element.uploader ?? '')}`,
      qualityLabel(quality),
      typeof element.translation === 'string' ? element.translation : '',
      ...aiQualityTags(quality),
    ],
  };
}

const hasQuality = (list: VideoSource[], qualities: number[]) => list.some((s) => qualities.includes(s.quality));

// Lowest quality first; Array.prototype.sort is stable, so equal qualities
// keep the provider order and the order received.
const lowestFirst = (list: VideoSource[]) => [...list].sort((a, b) => a.quality - b.quality);

export async function loadVideoSources(
  animeId: number,
  episodeNumber: number,
  translationTitle: string,
  clientAddress: string,
  deps: SourceDeps = defaultSourceDeps(),
): Promise<VideoSource[]> {
  const { http, videoHost } = deps;
  // Whether every provider asked went unanswered: then nothing was found
  // because the service is away, which the player says in other words.
  let asked = 0;
  let unanswered = 0;
  const failed = (error: unknown) => {
    if (noAnswer(error)) unanswered++;
  };

  let own: VideoSource[] = [];
  const ownUrl = `${videoHost}kodik/additional/${path(animeId, episodeNumber)}?translation=${encodeURIComponent(translationTitle)}`;
  try {
    asked++;
    own = (await getList(http, ownUrl)).map(ownRecord);
  } catch (error) {
    failed(error);
    reportError(REPORT_CLASSIFICATION, ['velmora', messageOf(error), ownUrl], deps);
  }

  // A new rnd per request keeps every cache on the way from answering.
  const outsideUrl = (source: string) =>
    `${videoHost}videos/sources/${path(animeId, episodeNumber)}` +
    `?translation=${encodeURIComponent(translationTitle)}` +
    `&source=${encodeURIComponent(source)}` +
    `&ip=${encodeURIComponent(clientAddress !== '' ? clientAddress : FALLBACK_IP)}` +
    `&rnd=${Math.floor(deps.random() * 1000)}`;
  const outside = async (source: string, reportName: string): Promise<VideoSource[]> => {
    try {
      asked++;
      return (await getList(http, outsideUrl(source))).map(outsideRecord);
    } catch (error) {
      failed(error);
      reportError(REPORT_CLASSIFICATION, [reportName, messageOf(error)], deps);
      return [];
    }
  };

  const aniLibria = deps.aniLibriaTitle.toLowerCase();
  let libria: VideoSource[] = [];
  if (translationTitle.toLowerCase() === aniLibria && !hasQuality(own, [720, 1080])) {
    libria = await outside(aniLibria, 'anilibria');
  }

  let kodik: VideoSource[] = [];
  if (!hasQuality([...own, ...libria], [720, 1080, 576])) {
    kodik = await outside('kodik', 'kodik');
  }

  const found = [...own, ...libria, ...kodik];
  if (found.length === 0 && asked > 0 && unanswered === asked) throw new ServiceUnreachable();
  return lowestFirst(found);
}

// Highest first, equal qualities in the order given; the first is the default.
export const qualityOrder = (list: VideoSource[]): VideoSource[] => [...list].sort((a, b) => b.quality - a.quality);

export function sortTranslations<T extends Pick<Translation, 'title'>>(list: T[], aniLibriaTitle: string = appConfig().anilibriaTitle): T[] {
  const preferred = preferredTranslationTitles(aniLibriaTitle);
  return [...list.filter((t) => preferred.has(t.title)), ...list.filter((t) => !preferred.has(t.title))];
}

export const translationsOf = (episode: Episode | undefined): Translation[] =>
  (episode?.translations ?? []).map((t) => t?.translation).filter((t): t is Translation => t != null && typeof t === 'object');

export function defaultTranslation(episode: Episode | undefined, aniLibriaTitle?: string): Translation | undefined {
  return sortTranslations(translationsOf(episode), aniLibriaTitle)[0];
}

export function findNextEpisode(
  current: Episode | undefined,
  episodes: Episode[] | undefined,
  translationTitle: string | undefined,
): Episode | undefined {
  const next = (current?.number ?? 0) + 1;
  return (episodes ?? []).find((e) => e.number === next && translationsOf(e).some((t) => t.title === translationTitle));
}

// The episode the page starts with: the one named by the save for this
// anime, else the first; undefined keeps what the store holds.
export function chooseEpisode(
  episodes: Episode[],
  animeId: number,
  save: { animeId: number; episode: number } | undefined,
): Episode | undefined {
  if (save && save.animeId === animeId) {
    return episodes.find((e) => e.number === save.episode && e.anime_id === animeId);
  }
  return episodes[0];
}

export async function loadEpisodes(animeId: number, http: Pick<AxiosInstance, 'get'> = apiClient): Promise<Episode[]> {
  const answer = await http.get<unknown>(`episodes/anime/${path(animeId)}`);
  if (!Array.isArray(answer.data)) throw new NotAList();
  return answer.data as Episode[];
}

export interface AvailabilityEntry {
  translation: string;
  episode: number;
  anime_id: number;
  quality: number;
}

// The list is read from the outside under fixed bounds: a few thousand
// entries fit well within them, and an answer beyond any of them counts as a
// failure instead of filling the page's memory.
export const AVAILABILITY_LIMITS = { maxBytes: 2 * 1024 * 1024, maxEntries: 20_000, timeoutMs: 15_000 };

const isAvailabilityEntry = (e: unknown): e is AvailabilityEntry =>
  e !== null && typeof e === 'object' && typeof (e as AvailabilityEntry).translation === 'string';

// Only badges depend on it, so a failure (or an abort through `signal`) just
// leaves the list empty.
export async function loadAvailability(
  animeId: number,
  http: Pick<AxiosInstance, 'get'> = apiClient,
  signal?: AbortSignal,
  limits = AVAILABILITY_LIMITS,
): Promise<AvailabilityEntry[]> {
  const abort = new AbortController();
  const stop = () => abort.abort();
  signal?.addEventListener('abort', stop, { once: true });
  const timer = setTimeout(stop, limits.timeoutMs);
  try {
    if (signal?.aborted) return [];
    const answer = await http.get<string>(`kodik/velmora/list/${path(animeId)}`, {
      signal: abort.signal,
      responseType: 'text',
      transformResponse: (text: unknown) => text,
      // Stops the download as soon as it passes the bound.
      onDownloadProgress: (event) => {
        if (event.loaded > limits.maxBytes) stop();
      },
    });
    const text = answer.data;
    if (typeof text !== 'string' || text.length > limits.maxBytes) return [];
    const list: unknown = JSON.parse(text);
    if (!Array.isArray(list) || list.length > limits.maxEntries) return [];
    return list.filter(isAvailabilityEntry);
  } catch {
    return [];
  } finally {
    clearTimeout(timer);
    signal?.removeEventListener('abort', stop);
  }
}
