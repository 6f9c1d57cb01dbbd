// The catalogue's pure rules: card columns, header colours, the regional
// restriction and the tags of a title card.
import type { Anime } from '../core/types';

export function columnsForWidth(width: number): number {
  if (width <= 500) return 1;
  if (width <= 900) return 2;
  if (width <= 1500) return 3;
  if (width <= 1900) return 4;
  return 5;
}

// "#rrggbb" made darker by a percentage of full scale, as an rgb() text;
// empty when there is nothing to darken yet.
export function darkenColor(color: string | null | undefined, percent: number | null | undefined): string {
  if (!color || percent == null || Number.isNaN(percent)) return '';
  const value = parseInt(color.slice(1), 16);
  const amount = Math.floor(2.55 * percent + 0.5);
  const channel = (c: number) => Math.max(0, c - amount);
  return `rgb(${channel(value >> 16)}, ${channel((value >> 8) & 255)}, ${channel(value & 255)})`;
}

export const restrictedCountries: readonly string[] = ['AZ', 'AM', 'BY', 'KZ', 'KG', 'MD', 'RU', 'UA', 'TJ', 'UZ'];

export function isRestrictedCountry(country: string | null | undefined): boolean {
  if (!country) return false;
  return restrictedCountries.includes(String(country).toUpperCase());
}

export interface CardTag {
  text: string;
  background: string;
  color?: string;
}

const AGE_TAGS: Record<string, string> = { pg: '13+', pg_13: '13+', r: '18+', r_plus: '18+', rx: '18+' };

// Tag texts dark enough on their colours to read (4.5:1): black on the
// score's green, #eee on the rating's grey.
export const SCORE_TEXT = '#000';

export function cardTags(anime: Pick<Anime, 'uhd' | 'score' | 'rating'>): CardTag[] {
  const tags: CardTag[] = [];
  if (anime.uhd === true) tags.push({ text: '4K', background: '#e80031' });
  if (typeof anime.score === 'number' && anime.score > 0) tags.push({ text: String(anime.score), background: '#05ad61', color: SCORE_TEXT });
  // A code with no age to show ("none", "g", one not known here) draws no
  // badge at all: an empty grey badge reads as a fault.
  if (typeof anime.rating === 'string' && Object.hasOwn(AGE_TAGS, anime.rating)) {
    tags.push({ text: AGE_TAGS[anime.rating], background: '#5f6270', color: '#eee' });
  }
  return tags;
}

// The proxy prefix takes the address without its scheme.
export function proxiedImage(proxyPrefix: string, url: string | undefined): string {
  if (!url) return '';
  return proxyPrefix + url.replace(/^https:\/\//, '');
}
