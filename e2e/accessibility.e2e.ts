// The window as keyboard and screen-reader users meet it: axe-core's WCAG
// rules on each state of the app, and the focus visible and named in Russian.
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { By, Key, until, type WebDriver } from 'selenium-webdriver';
import { ACCOUNTS } from '../devservice/accounts';
import type { DevService } from '../devservice/service';
import { axeViolations, focused, press, problemsOf } from './a11y-helpers';
import { signInDemo, startDemoPlayback } from './demo-playback';
import { dispatch, launch, makeHome, openAnimePage, pointTo, screenshot, type App } from './harness';

const [demo, kira] = ACCOUNTS;
const WAIT = 30_000;

let service: DevService;
let app: App | undefined;
const homes: string[] = [];

beforeAll(() => startDemoPlayback().then((s) => void (service = s)), 900_000);
afterEach(async (context) => {
  if (context.task.result?.state === 'fail' && app) await screenshot(app.driver, `a11y-failed-${context.task.name.slice(0, 24)}`).catch(() => {});
});
afterAll(async () => {
  await app?.quit();
  await service?.close();
  for (const home of homes) rmSync(home, { recursive: true, force: true });
});

// One window per account, kept across the rows that use it.
let appAccount: string | undefined;
async function windowOf(account: (typeof ACCOUNTS)[number] | undefined): Promise<WebDriver> {
  const key = account?.username ?? 'signed out';
  if (app && appAccount === key) return app.driver;
  await app?.quit();
  const home = makeHome();
  homes.push(home);
  const env = signInDemo(service, home, account ?? demo);
  // Signed out: no session and no cached user.
  if (!account) rmSync(`${home}/data/net.velmora.papp`, { recursive: true, force: true });
  app = await launch({ home, env });
  appAccount = key;
  return app.driver;
}

const visible = (driver: WebDriver, css: string) => driver.wait(until.elementLocated(By.css(css)), WAIT).then((e) => driver.wait(until.elementIsVisible(e), WAIT));
const page = async (driver: WebDriver, id: string, props?: unknown) => {
  if (props !== undefined) await dispatch(driver, 'common/setPageProps', props);
  await dispatch(driver, 'common/setPage', id);
};
// Animations that grow or fade something in must be over: axe reads colours as drawn.
const settled = (driver: WebDriver) =>
  driver.wait(() => driver.executeScript('return document.getAnimations().every((a) => a.playState !== "running" || a.effect?.getTiming().iterations === Infinity)'), WAIT);

interface Row {
  name: string;
  account: (typeof ACCOUNTS)[number] | undefined;
  reach: (driver: WebDriver) => Promise<unknown>;
}

const ROWS: Row[] = [
  { name: 'login', account: undefined, reach: (d) => visible(d, '.auth_container_2 input[name="username"]') },
  { name: 'home', account: kira, reach: (d) => visible(d, '.index-block-content-element-info-title') },
  {
    name: 'anime page',
    account: kira,
    reach: async (d) => {
      await openAnimePage(d, 2);
      await visible(d, '.immersive-list-anime-page-episodes-episode');
    },
  },
  {
    name: 'search with results',
    account: kira,
    reach: async (d) => {
      await page(d, 'search');
      const field = await visible(d, '.search_input');
      await field.sendKeys('Клинок');
      await visible(d, '.index-block-content .index-block-content-element-info-title');
    },
  },
  {
    name: 'my list',
    account: kira,
    reach: async (d) => {
      await page(d, 'my');
      await visible(d, '.index-block-content .index-block-content-element-info-title');
    },
  },
  {
    name: 'player paused with the settings panel open',
    account: kira,
    reach: async (d) => {
      await page(d, 'player', { id: 2, watch_save: { animeId: 2, episode: 1, time: 0 } });
      await d.wait(() => d.executeScript('const v = document.querySelector(".video_container_video"); return v && v.readyState >= 3 && v.duration > 0'), 120_000);
      await d.executeScript('document.querySelector(".video_container_video").pause()');
      await pointTo(d, { x: 500, y: 300 });
      const settings = await visible(d, 'button[aria-label^="Настройки плеера"]');
      await settings.click();
      await visible(d, '.settings.video_obj');
    },
  },
  {
    name: 'player at the end of an episode with the up-next card',
    account: kira,
    reach: async (d) => {
      await d.executeScript("localStorage.setItem('autoplay_next_episode', 'true')");
      await page(d, 'player', { id: 2, watch_save: { animeId: 2, episode: 1, time: 0 } });
      await d.wait(() => d.executeScript('const v = document.querySelector(".video_container_video"); return v && v.readyState >= 3 && v.duration > 0'), 120_000);
      await d.executeScript('const v = document.querySelector(".video_container_video"); v.currentTime = v.duration - 0.5; v.play()');
      await visible(d, '.up_next[role="region"]');
    },
  },
  { name: 'Premium prompt', account: demo, reach: async (d) => {
      await page(d, 'player', { id: 2, watch_save: { animeId: 2, episode: 1, time: 0 } });
      await visible(d, '.premium_prompt [role="dialog"], .premium_prompt[role="dialog"]');
    } },
  {
    name: 'friends',
    account: kira,
    reach: async (d) => {
      await page(d, 'friends');
      await visible(d, '.friends-block-content .friends-block-element');
    },
  },
  {
    name: 'a profile',
    account: kira,
    reach: async (d) => {
      await page(d, 'profile', { username: 'hana' });
      await visible(d, '.friendship-button');
    },
  },
  {
    name: 'settings',
    account: kira,
    reach: async (d) => {
      await page(d, 'settings', { username: 'kira' });
      await visible(d, '.settings-page .settings-value-button');
    },
  },
];

describe('axe-core in the real window', () => {
  it.each(ROWS)('$name: no violation of the WCAG 2 A and AA rules', async ({ name, account, reach }) => {
    const driver = await windowOf(account);
    await reach(driver);
    await settled(driver);
    await screenshot(driver, `a11y-${name.replaceAll(' ', '-')}`);
    expect((await axeViolations(driver)).join('\n')).toBe('');
  });
});

describe('focus', () => {
  it('the login screen starts with the focus in its first field: typing signs in', async () => {
    const driver = await windowOf(undefined);
    await visible(driver, '.auth_container_2 input[name="username"]');
    expect(await focused(driver)).toMatchObject({ tag: 'input', name: 'Имя пользователя' });
    await press(driver, 'kira', Key.TAB, 'kira', Key.ENTER);
    await visible(driver, 'main .index-block-content-element-info-title');
    // The page that arrives has the focus, on its region named after it
    // (a screen reader says nothing for a focused heading).
    const f = await focused(driver);
    expect(problemsOf(f)).toEqual([]);
    expect(f).toMatchObject({ tag: 'div', name: 'Главная' });
    expect(await driver.getTitle()).toBe('Главная — Velmora');
  });
});

describe('less motion', () => {
  // GTK's own setting, as a desktop without a settings daemon keeps it; a
  // desktop's settings daemon hands the same setting over XSETTINGS.
  it.each([
    { name: 'animations off in GTK', enable: 'false', reduce: true },
    { name: 'animations on in GTK', enable: 'true', reduce: false },
  ])('$name: prefers-reduced-motion is $reduce, and the login screen moves accordingly', async ({ enable, reduce }) => {
    await app?.quit();
    app = undefined;
    appAccount = undefined;
    const home = makeHome();
    homes.push(home);
    mkdirSync(join(home, 'config', 'gtk-3.0'), { recursive: true });
    writeFileSync(join(home, 'config', 'gtk-3.0', 'settings.ini'), `[Settings]\ngtk-enable-animations=${enable}\n`);
    app = await launch({ home, env: { XDG_CONFIG_HOME: join(home, 'config'), VELMORA_API_URL: service.url } });
    const { driver } = app;
    await driver.wait(until.elementLocated(By.css('.auth_container .logo')), WAIT);
    const seen = (await driver.executeScript(`return {
      reduce: matchMedia('(prefers-reduced-motion: reduce)').matches,
      logo: getComputedStyle(document.querySelector('.auth_container .logo')).animationName,
      box: getComputedStyle(document.querySelector('.auth_container_2')).animationName,
    }`)) as { reduce: boolean; logo: string; box: string };
    expect(seen.reduce).toBe(reduce);
    expect(seen.logo === 'none').toBe(reduce);
    expect(seen.box === 'none').toBe(reduce);
    await screenshot(driver, `a11y-motion-${enable}`);
  });
});
