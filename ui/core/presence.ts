import { invoke } from './native';
import { PRESENCE_DISABLED_KEY, readPreference, writeStored } from './preferences';

// The asset key of the Discord application's large image.
export const PRESENCE_LARGE_IMAGE = 'eeiw_dgmjo_lvw';

// The settings page stores "true" to switch presence off and "" to switch it
// back on; anything longer than one character counts as off.
export function presenceDisabled(): boolean {
  return readPreference(PRESENCE_DISABLED_KEY) !== null;
}

// The switch is also kept in a cache file of ours (written whole by the
// host), because the web view's storage can be lost, and a lost opt-out
// would silently show the user's activity again. Off in either place is off.
export const PRESENCE_CHOICE_FILE = 'presence.json';

interface PresenceChoice {
  disabled: boolean;
}

// Read once per document; the settings page keeps it current.
let fileChoice: Promise<boolean> | undefined;

async function readFileChoice(): Promise<boolean> {
  try {
    const text = await invoke('read_json', { filename: PRESENCE_CHOICE_FILE });
    const value = JSON.parse(text) as unknown;
    return typeof value === 'object' && value !== null && (value as PresenceChoice).disabled === true;
  } catch {
    return false; // never written: the storage alone decides
  }
}

export async function presenceSwitchedOff(): Promise<boolean> {
  fileChoice ??= readFileChoice();
  const fromFile = await fileChoice;
  // A storage that lost the opt-out gets it back.
  if (fromFile && !presenceDisabled()) writeStored(PRESENCE_DISABLED_KEY, 'true');
  return fromFile || presenceDisabled();
}

// Both places, the file first; false when either could not be written.
export async function storePresenceSwitch(disabled: boolean): Promise<boolean> {
  const choice: PresenceChoice = { disabled };
  try {
    await invoke('write_json', { filename: PRESENCE_CHOICE_FILE, data: JSON.stringify(choice) });
  } catch (error) {
    console.error('The presence switch could not be saved:', error);
    return false;
  }
  fileChoice = Promise.resolve(disabled);
  return writeStored(PRESENCE_DISABLED_KEY, disabled ? 'true' : '');
}

// For tests: the next check reads the file again.
export function forgetPresenceChoice(): void {
  fileChoice = undefined;
}

// Shows what the user does on their Discord profile. Never fails towards the
// caller: a missing Discord only produces a console line.
export async function updatePresence(details: string, stateText: string): Promise<void> {
  if (await presenceSwitchedOff()) return;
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
