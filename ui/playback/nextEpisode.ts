// The episode after the current one, for the next button, the media keys and
// the up-next card: in the current translation when it has one, else in the
// next episode's own default translation, so only the true last episode has
// none.
import type { AppDispatch } from '../core/store';
import { setCurrentEpisode, setCurrentTranslation } from '../core/store';
import type { Episode, Translation } from '../core/types';
import { defaultTranslation, findNextEpisode } from './sources';

export interface NextEpisode {
  episode: Episode;
  translation: Translation | undefined;
  // The translation differs from the current one, and the user is told so.
  switched: boolean;
}

export function nextEpisodeChoice(
  current: Episode | undefined,
  episodes: Episode[] | undefined,
  translation: Pick<Translation, 'title'> | undefined,
  aniLibriaTitle?: string,
): NextEpisode | undefined {
  const same = findNextEpisode(current, episodes, translation?.title);
  if (same) return { episode: same, translation: undefined, switched: false };
  const number = (current?.number ?? 0) + 1;
  const other = (episodes ?? []).find((e) => e.number === number);
  if (!other) return undefined;
  const fallback = defaultTranslation(other, aniLibriaTitle);
  return { episode: other, translation: fallback, switched: fallback !== undefined };
}

export const nextEpisodeLabel = (next: NextEpisode): string =>
  next.switched && next.translation ? `${next.episode.number} серия, ${next.translation.title}` : `${next.episode.number} серия`;

// One step: the episode and, where it changes, the translation together, so
// the sources are asked for once.
export function goToNextEpisode(dispatch: AppDispatch, next: NextEpisode): void {
  dispatch(setCurrentEpisode(next.episode));
  if (next.switched) dispatch(setCurrentTranslation(next.translation));
}
