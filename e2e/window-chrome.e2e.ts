// The title bar, the sidebar and the context-menu blocker in the real window,
// with real pointer input through the X server where GTK must see it.
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { By, until, type WebDriver } from 'selenium-webdriver';
import { ACCOUNTS } from '../devservice/accounts';
import { startDevService, type DevService } from '../devservice/service';
import { ARTIFACTS, invoke, launch, makeHome, screenshot, type App } from './harness';
import { presetCookies } from './session-helpers';
import { appWindow } from './windows';

const kira = ACCOUNTS[1];
let service: DevService;
let app: App | undefined;

beforeEach(async () => {
  service = await startDevService();
});
afterEach(async () => {
  await app?.quit();
  app = undefined;
  await service.close();
});

async function signedIn() {
  const home = makeHome();
  const { accessToken, refreshToken } = service.tokens.pair(kira.id);
  presetCookies(home, {
    access: { value: accessToken, maxAge: 43200 },
    refresh: { value: refreshToken, maxAge: 604800 },
    refreshTime: { value: String(Date.now()), maxAge: 518400 },
  });
  app = await launch({ home, env: { VELMORA_API_URL: service.url, VELMORA_MEDIA_URL: service.url } });
  await app.driver.wait(until.elementLocated(By.css('.page.fs .nav-user')), 60_000);
  return app.driver;
}

// The whole display, tooltips (windows of their own) included.
const displayShot = (name: string) =>
  execFileSync('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'x11grab', '-i', process.env.DISPLAY!, '-frames:v', '1', join(ARTIFACTS, `${name}.png`)], {
    timeout: 30_000,
  });

const xdotool = (...args: string[]) => execFileSync('xdotool', args, { env: process.env }).toString();
const query = async (driver: WebDriver, command: string) => (await invoke(driver, `plugin:window|${command}`)).ok;

const until2 = async (check: () => Promise<boolean> | boolean, ms = 5000) => {
  const end = Date.now() + ms;
  while (!(await check())) {
    if (Date.now() > end) return false;
    await new Promise((r) => setTimeout(r, 50));
  }
  return true;
};

// Top-level X windows that are on screen; a context menu is one of its own.
function viewableWindows(): Set<string> {
  // A window that goes while xdotool walks the tree fails the walk: walk again.
  for (let attempt = 0; ; attempt++) {
    try {
      const ids = [...xdotool('search', '--onlyvisible', '--name', '').matchAll(/\d+/g)].map((m) => m[0]);
      return new Set(ids);
    } catch (error) {
      if (attempt >= 20) throw error;
    }
  }
}

async function pointerTo(driver: WebDriver, x: number, y: number) {
  const origin = (await query(driver, 'inner_position')) as { x: number; y: number };
  xdotool('mousemove', String(origin.x + x), String(origin.y + y));
}

describe('window chrome', () => {
  it('right-clicking opens no context menu, and the developer keys do nothing', async () => {
    const driver = await signedIn();
    const before = viewableWindows();
    for (const [x, y] of [
      [500, 300], // the page
      [25, 300], // the sidebar
      [500, 14], // the title bar
    ]) {
      await pointerTo(driver, x, y);
      xdotool('click', '3');
    }
    xdotool('key', 'ctrl+shift+i', 'F12');
    await new Promise((r) => setTimeout(r, 800));
    expect([...viewableWindows()].filter((id) => !before.has(id))).toEqual([]);
    expect(await driver.getCurrentUrl()).toBe('velmora://localhost/');
  });

  it('the title bar maximizes and restores the window', async () => {
    const driver = await signedIn();
    const stop = await driver.findElement(By.css('.titlebar-right .titlebar-button:nth-child(2)'));
    expect(await stop.getText()).toBe('stop');
    expect(await query(driver, 'is_maximized')).toBe(false);
    await stop.click();
    expect(await until2(async () => (await query(driver, 'is_maximized')) === true)).toBe(true);
    await screenshot(driver, 'chrome-maximized');
    await stop.click();
    expect(await until2(async () => (await query(driver, 'is_maximized')) === false)).toBe(true);
    // The window manager reports the state before the size follows.
    const restored = async () => {
      const { width, height } = (await query(driver, 'inner_size')) as { width: number; height: number };
      return width === 1024 && height === 650;
    };
    expect(await until2(restored)).toBe(true);
  });

  it("the window's title, as the desktop reads it, names the page shown", async () => {
    const driver = await signedIn();
    const id = await appWindow(app!);
    // What task bars and window lists show: the EWMH name, and the old one.
    const names = () =>
      ['_NET_WM_NAME', 'WM_NAME'].map((atom) => {
        const out = execFileSync('xprop', ['-id', id, atom], { env: process.env, encoding: 'utf8' });
        return /= "(.*)"\s*$/.exec(out)?.[1];
      });
    expect(await until2(() => names()[0] === 'Главная — Velmora', 10_000)).toBe(true);
    await driver.findElement(By.xpath('//button[contains(@class, "navigation-button")][contains(., "Поиск")]')).click();
    expect(await until2(() => names()[0] === 'Поиск — Velmora', 10_000)).toBe(true);
    expect(names()[1]).toBe('Поиск — Velmora');
    expect(await driver.getTitle()).toBe('Поиск — Velmora');
  });

  it('a tooltip goes when the window changes state or the page changes under a still pointer, and comes back with the pointer', async () => {
    const driver = await signedIn();
    // GTK's tooltip is a window of its own on the display, of the tooltip type.
    const tooltips = () =>
      [...viewableWindows()].filter((id) => {
        try {
          return execFileSync('xprop', ['-id', id, '_NET_WM_WINDOW_TYPE'], { env: process.env, encoding: 'utf8' }).includes('TOOLTIP');
        } catch {
          return false; // gone meanwhile
        }
      });
    const button = await driver.findElement(By.css('.titlebar-right .titlebar-button:nth-child(2)'));
    expect(await button.getAttribute('title')).toBe('Развернуть или восстановить');
    // Onto the button, then a step on it: GTK asks for a tooltip on motion.
    const hover = async () => {
      const r = await button.getRect();
      const [x, y] = [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)];
      for (const dx of [-3, -1, 0]) {
        await pointerTo(driver, x + dx, y);
        await new Promise((done) => setTimeout(done, 300));
      }
    };
    const rest = () => new Promise((r) => setTimeout(r, 1500));

    // The home page has arrived (and named the window).
    expect(await until2(async () => (await driver.getTitle()) === 'Главная — Velmora', 10_000)).toBe(true);
    await hover();
    expect(await until2(() => tooltips().length === 1, 10_000)).toBe(true);
    displayShot('chrome-tooltip');
    // Maximized by a key or a script, the pointer still: the button moved away from under it.
    await query(driver, 'toggle_maximize');
    expect(await until2(async () => (await query(driver, 'is_maximized')) === true)).toBe(true);
    expect(await until2(() => tooltips().length === 0, 5000)).toBe(true);
    await rest();
    expect(tooltips()).toEqual([]);
    displayShot('chrome-maximized-no-tooltip');
    await query(driver, 'toggle_maximize');
    expect(await until2(async () => (await query(driver, 'is_maximized')) === false)).toBe(true);
    // The window manager reports the state before the frame follows: wait for the frame to settle.
    let last = '';
    expect(
      await until2(async () => {
        const now = JSON.stringify([await query(driver, 'inner_size'), await query(driver, 'inner_position')]);
        const settled = now === last && now.includes('"width":1024');
        last = now;
        await new Promise((r) => setTimeout(r, 200));
        return settled;
      }, 10_000),
    ).toBe(true);

    // The pointer moves again: tooltips work as before.
    await hover();
    expect(await until2(() => tooltips().length === 1, 10_000)).toBe(true);
    // Another page, the pointer still.
    await driver.executeScript("window.__velmoraStore.dispatch({ type: 'common/setPage', payload: 'search' })");
    expect(await until2(async () => (await driver.getTitle()) === 'Поиск — Velmora', 10_000)).toBe(true);
    expect(await until2(() => tooltips().length === 0, 5000)).toBe(true);
    await rest();
    expect(tooltips()).toEqual([]);
  });

  it('the sidebar widens under the pointer and shows the user box', async () => {
    const driver = await signedIn();
    const width = () => driver.executeScript("return document.querySelector('.navigation').getBoundingClientRect().width");
    expect(await width()).toBe(50);
    await pointerTo(driver, 25, 300);
    expect(await until2(async () => (await width()) === 255)).toBe(true);
    // Let the labels and the user box finish growing in.
    await driver.wait(
      () => driver.executeScript("return document.querySelector('.navigation').getAnimations({ subtree: true }).length === 0"),
      5000,
    );
    expect(await driver.findElements(By.css('.navigation-content-group.hover .navigation-button'))).toHaveLength(4);
    expect(await driver.findElement(By.css('.nav-user.hover .nav-subscription-premium')).getText()).toBe('PREMIUM');
    await screenshot(driver, 'chrome-sidebar-widened');
    expect(await driver.executeScript("return document.querySelector('.nav-user-info-username').textContent")).toBe(kira.username);

    await pointerTo(driver, 600, 300);
    expect(await until2(async () => (await width()) === 50)).toBe(true);
  });
});
