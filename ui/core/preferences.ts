// The stored preferences: text values in the web view's local storage,
// written by the settings page and read by presence updates and skip offers.
export const PRESENCE_DISABLED_KEY = 'discord_rich_presence_disabled';
export const SKIPS_CATEGORY_KEY = 'skips_category';
// "true" starts the next episode by itself at the end of one; anything else, off.
export const AUTOPLAY_NEXT_KEY = 'autoplay_next_episode';

export type SkipsCategory = 'none' | 'verified' | 'all';

export function readStored(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

// Whether the value was stored: an entry shows only what it could store.
export function writeStored(key: string, value: string): boolean {
  try {
    localStorage.setItem(key, value);
    return true;
  } catch {
    return false;
  }
}

// Zero or one character counts as absent.
export function meaningful(value: string | null): string | null {
  return value !== null && value.length > 1 ? value : null;
}

// A preference as every reader sees it: absent, unreadable and too short are one.
export function readPreference(key: string): string | null {
  return meaningful(readStored(key));
}

export const autoplayNextOn = (): boolean => readStored(AUTOPLAY_NEXT_KEY) === 'true';
