// The manual page's FILES against what the program really makes: a signed-in
// run that fills every place it writes, then the folders' entries, both ways.
import { readdirSync, readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { afterEach, describe, expect, it } from 'vitest';
import { By, until } from 'selenium-webdriver';
import { ACCOUNTS } from '../devservice/accounts';
import { startDevService, type DevService } from '../devservice/service';
import { eventually, launch, makeHome, type App } from './harness';
import { presetSession } from './session-helpers';
import { appWindow, xdotool } from './windows';

const MANUAL = resolve(import.meta.dirname, '../packaging/velmora.1.in');

// The FILES section's folders ("$XDG_..._HOME/..." items) and the entries
// listed inside each (the items between .RS and .RE).
function manualFolders(page: string): Record<string, string[]> {
  const lines = page.split('\n');
  const start = lines.indexOf('.SH FILES');
  const end = lines.findIndex((l, i) => i > start && l.startsWith('.SH '));
  const folders: Record<string, string[]> = {};
  let folder: string | undefined;
  let inside = false;
  for (let i = start + 1; i < end; i++) {
    const line = lines[i];
    if (line === '.RS') inside = true;
    else if (line === '.RE') inside = false;
    else if (lines[i - 1] === '.TP' && line.startsWith('.I ')) {
      const name = line.slice(3).trim();
      if (!inside && name.startsWith('$XDG_')) folders[(folder = name)] = [];
      else if (inside && folder) folders[folder].push(name);
    }
  }
  return folders;
}

// A folder's entries as the manual writes them: folders end in "/".
const entries = (dir: string) =>
  readdirSync(dir, { withFileTypes: true })
    .map((e) => (e.isDirectory() ? `${e.name}/` : e.name))
    .sort();

let service: DevService;
let app: App | undefined;
afterEach(async () => {
  await app?.quit();
  app = undefined;
  await service?.close();
});

describe('the manual page', () => {
  it('reads its own FILES section: two folders with their entries', () => {
    const folders = manualFolders(readFileSync(MANUAL, 'utf8'));
    expect(Object.keys(folders)).toEqual(['$XDG_DATA_HOME/net.velmora.papp/', '$XDG_CACHE_HOME/net.velmora.papp/']);
    expect(Object.values(folders).every((list) => list.length > 0)).toBe(true);
  });

  it("names every file and folder the program makes in its data and cache folders, and no other", async () => {
    service = await startDevService();
    const home = makeHome();
    presetSession(home, service.tokens.pair(ACCOUNTS[1].id));
    const url = service.url;
    const cacheHome = join(home, 'cache-home');
    app = await launch({ home, env: { XDG_CACHE_HOME: cacheHome, VELMORA_API_URL: url, VELMORA_MEDIA_URL: url, VELMORA_SITE_URL: url } });
    const { driver } = app;
    // The home page writes its lists to the cache files.
    await driver.wait(until.elementLocated(By.css('.index-block-content .index-block-content-element')), 60_000);
    // A choice of the settings page goes to local storage.
    await driver.executeScript("localStorage.setItem('skips_category', 'all')");
    // A moved window is remembered.
    xdotool('windowmove', await appWindow(app), '40', '60');
    const dataDir = app.dataDir;
    expect(await eventually(() => entries(dataDir).includes('window.json'), 10_000)).toBe(true);
    await eventually(() => entries(join(dataDir, 'cache')).length > 0, 10_000);
    await app.quit();
    app = undefined;

    const folders = manualFolders(readFileSync(MANUAL, 'utf8'));
    const made: Record<string, string[]> = {
      '$XDG_DATA_HOME/net.velmora.papp/': entries(dataDir),
      '$XDG_CACHE_HOME/net.velmora.papp/': entries(join(cacheHome, 'net.velmora.papp')),
    };
    for (const [folder, listed] of Object.entries(folders)) expect({ folder, entries: made[folder] }).toEqual({ folder, entries: [...listed].sort() });
  });
});
