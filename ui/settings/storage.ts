// The two stored preferences of the settings page, read by presence updates
// and by the player's skip offers.
export { PRESENCE_DISABLED_KEY } from '../playback/presence';
export const SKIPS_CATEGORY_KEY = 'skips_category';

export type SkipsCategory = 'none' | 'verified' | 'all';

export function readStored(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeStored(key: string, value: string): void {
  try {
    localStorage.setItem(key, value);
  } catch {
    // Storage unavailable: the entry keeps what it shows.
  }
}

// Zero or one character counts as absent.
export function meaningful(value: string | null): string | null {
  return value !== null && value.length > 1 ? value : null;
}
