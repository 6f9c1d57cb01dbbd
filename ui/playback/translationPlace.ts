// Another recording of the same episode goes on where the former one was, as
// another quality does; another episode (or title) starts at its own place.
import type { ProgressContext } from './playerLogic';

export function placeAcrossTranslations(before: ProgressContext, after: ProgressContext, position: number): number | undefined {
  if (!before.anime || !before.episode || !before.translation || !after.anime || !after.episode || !after.translation) return undefined;
  if (before.anime.id !== after.anime.id || before.episode.number !== after.episode.number) return undefined;
  if (before.translation.title === after.translation.title) return undefined;
  return Number.isFinite(position) && position > 0 ? position : undefined;
}
