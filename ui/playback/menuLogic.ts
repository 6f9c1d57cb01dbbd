// Decisions of the player's settings panel that need no DOM: which panel
// shows what, its classes, and the availability badges of the two lists.
import type { Episode } from '../core/types';
import type { AvailabilityEntry } from './sources';

export type PanelState = 'menu' | 'speed' | 'quality' | 'other' | 'test' | 'episodes' | 'translations';

export const SPEEDS = [0.25, 0.5, 1, 1.25, 1.5, 2] as const;

// A speed as Russian writes it, with its unit: "1,25×".
export const speedLabel = (speed: number) => `${String(speed).replace('.', ',')}×`;

// An entry's name for a screen reader: its parts in the order they are
// drawn, each a phrase of its own.
export const entryName = (...parts: (string | false | undefined | null)[]) => parts.filter((p): p is string => typeof p === 'string' && p.trim() !== '').join(', ');

// The badges, as the entries draw them.
export const badgeWords = (badges: Badges) => [badges.uhd && '4K', badges.fullHd && '1080p'];

// The entries of the "menu" panel and the one entry of "other".
export const MENU_ENTRIES = [
  { text: 'Скорость воспроизведения', icon: 'slow_motion_video', to: 'speed' },
  { text: 'Качество', icon: 'high_quality', to: 'quality' },
  { text: 'Остальное', icon: 'more_horiz', to: 'other' },
] as const;
export const OTHER_ENTRIES = [{ text: 'Информация для разработчиков', icon: 'deployed_code_account', to: 'test' }] as const;

const PANEL_MODIFIER: Record<PanelState, string> = {
  menu: '',
  speed: 'speed',
  quality: 'quality',
  other: 'other',
  test: '',
  episodes: 'episodes',
  translations: 'translations',
};

const isPanel = (state: string): state is PanelState => Object.hasOwn(PANEL_MODIFIER, state);

// Classes of the panel for a state; undefined for a state that is no panel.
export function menuPanelClasses(state: string): string | undefined {
  if (!isPanel(state)) return undefined;
  const modifier = PANEL_MODIFIER[state];
  return modifier ? `settings video_obj ${modifier}` : 'settings video_obj';
}

export function menuContentClasses(state: string): string | undefined {
  if (!isPanel(state)) return undefined;
  return state === 'menu' ? 'video_obj_content menu' : 'video_obj_content';
}

// The two lists and the top menu have no way back; every other panel leads back to "menu".
export const hasBackEntry = (state: string) => isPanel(state) && state !== 'menu' && state !== 'episodes' && state !== 'translations';

// The panel is drawn with the controls' opacity, which counts down from 10.
export const panelOpacity = (uiOpacity: number) => Math.min(uiOpacity, 1);

export interface Badges {
  uhd: boolean; // "4K"
  fullHd: boolean; // "1080p"
}

// An episode's badges are for the translation being watched only.
export function episodeBadges(availability: readonly AvailabilityEntry[], episode: Pick<Episode, 'number' | 'anime_id'>, translationTitle: string | undefined): Badges {
  const has = (quality: number) =>
    availability.some((a) => a.translation === translationTitle && a.episode === episode.number && a.anime_id === episode.anime_id && a.quality === quality);
  return { uhd: has(2160), fullHd: has(1080) };
}

// A translation's badges count any episode of the anime.
export function translationBadges(availability: readonly AvailabilityEntry[], title: string): Badges {
  const has = (quality: number) => availability.some((a) => a.translation === title && a.quality === quality);
  return { uhd: has(2160), fullHd: has(1080) };
}

export const translationKind = (note: unknown) => (note === 'subtitles' ? 'Субтитры' : 'Озвучка');
