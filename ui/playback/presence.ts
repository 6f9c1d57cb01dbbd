import { invoke } from '../core/native';

// The asset key of the Discord application's large image.
export const PRESENCE_LARGE_IMAGE = 'eeiw_dgmjo_lvw';
export const PRESENCE_DISABLED_KEY = 'discord_rich_presence_disabled';

// The settings page stores "true" to switch presence off and "" to switch it
// back on; anything longer than one character counts as off.
export function presenceDisabled(): boolean {
  let stored: string | null = null;
  try {
    stored = localStorage.getItem(PRESENCE_DISABLED_KEY);
  } catch {
    // Storage unavailable: presence stays on, as with a missing key.
  }
  return (stored ?? '').length > 1;
}

// Shows what the user does on their Discord profile. Never fails towards the
// caller: a missing Discord only produces a console line.
export async function updatePresence(details: string, stateText: string): Promise<void> {
  if (presenceDisabled()) return;
  try {
    const answer = await invoke('update_rich_presence', {
      details,
      stateText,
      largeImage: PRESENCE_LARGE_IMAGE,
    });
    console.log(answer);
  } catch (error) {
    console.error('Ошибка обновления Rich Presence:', error);
  }
}

// "4К" is written with the Cyrillic letter К.
const UHD_SUFFIX = ' в 4К';

export function homePresenceTexts(siteUrl: string): [details: string, stateText: string] {
  let domain = '';
  try {
    domain = new URL(siteUrl).hostname;
  } catch {
    domain = siteUrl;
  }
  return ['Смотрит аниме в 4К', `на ${domain}`];
}

interface PresenceAnime {
  titles?: { russian?: string | null } | null;
  uhd?: boolean | null;
}

export function playerPresenceTexts(
  anime: PresenceAnime | undefined,
  episodeNumber: number | string,
  translationTitle: string,
): [details: string, stateText: string] {
  // Whole characters, so a title is never cut inside a surrogate pair.
  const title = Array.from(anime?.titles?.russian ?? '')
    .slice(0, 32)
    .join('');
  const details = `Смотрит ${title}${anime?.uhd === true ? UHD_SUFFIX : ''}`;
  return [details, `${episodeNumber} серия (${translationTitle})`];
}
