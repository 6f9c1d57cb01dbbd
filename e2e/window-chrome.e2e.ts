// The title bar, the sidebar and the context-menu blocker in the real window,
// with real pointer input through the X server where GTK must see it.
import { execFileSync } from 'node:child_process';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { By, until, type WebDriver } from 'selenium-webdriver';
import { ACCOUNTS } from '../devservice/accounts';
import { startDevService, type DevService } from '../devservice/service';
import { invoke, launch, makeHome, screenshot, type App } from './harness';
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
  const ids = [...xdotool('search', '--onlyvisible', '--name', '').matchAll(/\d+/g)].map((m) => m[0]);
  return new Set(ids);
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
