// Checks of the records the service and the cache files hand the UI, made
// where they enter it: a record that is not an object, or lacks what a page
// reads of it, is dropped there (and logged once), so no page meets it.
import type { Anime, Episode, UserInfo } from './types';

export const isObject = (value: unknown): value is Record<string, unknown> =>
  value !== null && typeof value === 'object' && !Array.isArray(value);

// Absent, null, or of the given type.
const optional = (value: unknown, type: 'string' | 'number'): boolean => value == null || typeof value === type;

// What the cards and the anime page read: a whole positive id, the Russian
// title, and the optional members in the types they are drawn as.
export function isAnime(value: unknown): value is Anime {
  if (!isObject(value)) return false;
  const { id, titles, description, poster, horizontal_poster, score, rating, season, genres } = value;
  return (
    Number.isSafeInteger(id) &&
    (id as number) > 0 &&
    isObject(titles) &&
    typeof titles.russian === 'string' &&
    [description, poster, horizontal_poster, rating, season].every((v) => optional(v, 'string')) &&
    optional(score, 'number') &&
    (genres == null || (Array.isArray(genres) && genres.every((g) => isObject(g) && optional(g.name, 'string'))))
  );
}

// An episode is listed and played by its number.
export function isEpisode(value: unknown): value is Episode {
  return (
    isObject(value) &&
    typeof value.number === 'number' &&
    Number.isFinite(value.number) &&
    (value.translations == null || Array.isArray(value.translations))
  );
}

// The signed-in user: the frame keys on the id and shows the name.
export function isUserRecord(value: unknown): value is UserInfo {
  return (
    isObject(value) &&
    typeof value.username === 'string' &&
    (typeof value.id === 'string' || (typeof value.id === 'number' && Number.isFinite(value.id)))
  );
}

// The records of a list that pass the check, in their order. Anything but a
// list is no records. One console line per list that held bad ones.
export function keepValid<T>(list: unknown, check: (value: unknown) => value is T, source: string): T[] {
  if (!Array.isArray(list)) return [];
  const kept = list.filter(check);
  const dropped = list.length - kept.length;
  if (dropped > 0) console.warn(`${source}: ${dropped} bad record(s) dropped`);
  return kept;
}
