import { invoke } from './native';
import { PRESENCE_DISABLED_KEY, readPreference } from './preferences';

// The asset key of the Discord application's large image.
export const PRESENCE_LARGE_IMAGE = 'eeiw_dgmjo_lvw';

// The settings page stores "true" to switch presence off and "" to switch it
// back on; anything longer than one character counts as off.
export function presenceDisabled(): boolean {
  return readPreference(PRESENCE_DISABLED_KEY) !== null;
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

// The home page's activity: the fixed line and the web site's domain.
export function homePresenceTexts(siteUrl: string): [details: string, stateText: string] {
  let domain = '';
  try {
    domain = new URL(siteUrl).hostname;
  } catch {
    domain = siteUrl;
  }
  return ['Смотрит аниме в 4К', `на ${domain}`];
}
