// The window at rest: endless decorative animations stop while it is
// minimized or another window has the focus, and run again when it comes
// back; a playing video goes on meanwhile.
import { execFileSync, type ChildProcess } from 'node:child_process';
import { mkdirSync, rmSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { By, until, type WebDriver } from 'selenium-webdriver';
import { ACCOUNTS, publicRecord } from '../devservice/accounts';
import { startDevService, type DevService } from '../devservice/service';
import { ARTIFACTS, eventually, invoke, launch, makeHome, openAnimePage, screenshot, type App } from './harness';
import { presetCacheFile, presetSession } from './session-helpers';
import { focusAnotherWindow, focusApp } from './windows';

let app: App | undefined;
let other: ChildProcess | undefined;
const homes: string[] = [];

afterEach(async () => {
  other?.kill();
  other = undefined;
  await app?.quit();
  app = undefined;
});

afterAll(() => {
  for (const home of homes) rmSync(home, { recursive: true, force: true });
});

function displayShot(name: string) {
  mkdirSync(ARTIFACTS, { recursive: true });
  execFileSync('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'x11grab', '-i', process.env.DISPLAY!, '-frames:v', '1', join(ARTIFACTS, `${name}.png`)], { timeout: 30_000 });
}

async function comeBack(app: App) {
  other?.kill();
  other = undefined;
  await focusApp(app);
}

// The play state of each running animation of the elements, and whether the
// first one's clock moves.
const animations = (driver: WebDriver, selector: string) =>
  driver.executeAsyncScript(
    `const [selector, done] = arguments;
     const list = [...document.querySelectorAll(selector)].flatMap((e) => e.getAnimations());
     const t0 = list[0]?.currentTime;
     setTimeout(() => done({ states: list.map((a) => a.playState), moving: list[0]?.currentTime !== t0 }), 300);`,
    selector,
  ) as Promise<{ states: string[]; moving: boolean }>;

const LOGO = '.auth_container .logo';

const runs = async (driver: WebDriver, selector: string) => {
  const a = await animations(driver, selector);
  return a.states.length > 0 && a.states.every((s) => s === 'running') && a.moving;
};
const rests = async (driver: WebDriver, selector: string) => {
  const a = await animations(driver, selector);
  return a.states.length > 0 && a.states.every((s) => s === 'paused') && !a.moving;
};

describe('the window at rest', () => {
  it.each([
    {
      name: 'minimized',
      away: async (a: App) => {
        await invoke(a.driver, 'plugin:window|minimize', { label: 'main' });
        expect(await eventually(async () => (await invoke(a.driver, 'plugin:window|is_minimized')).ok === true, 30_000)).toBe(true);
      },
    },
    { name: 'behind another focused window', away: async () => void (other = await focusAnotherWindow()) },
  ])('the login logo stops pulsing while the window is $name and pulses again when it is back', async ({ name, away }) => {
    app = await launch();
    const { driver } = app;
    await driver.wait(until.elementLocated(By.css(LOGO)), 60_000);
    expect(await eventually(() => runs(driver, LOGO), 30_000)).toBe(true);
    // The form's one-off entrance is over, so the picture shows the whole screen.
    const entered = () => driver.executeScript(`return document.querySelector('.auth_container_2').getAnimations().every((a) => a.playState === 'finished')`) as Promise<boolean>;
    expect(await eventually(entered, 30_000)).toBe(true);

    await away(app);
    expect(await eventually(() => rests(driver, LOGO), 30_000)).toBe(true);
    if (name !== 'minimized') {
      // The display as a person sees it; WebDriver's own picture waits for a
      // frame that an unfocused window may not draw.
      displayShot('rest-login-unfocused');
      // Only the endless animation rests: the page itself stays as it was.
      expect(await driver.findElement(By.css('.auth_container_2')).isDisplayed()).toBe(true);
    }

    await comeBack(app);
    expect(await eventually(() => runs(driver, LOGO), 30_000)).toBe(true);
    expect(await driver.executeScript('return document.documentElement.hasAttribute("data-resting")')).toBe(false);
  });
});

describe('playback at rest', () => {
  let service: DevService;

  beforeAll(() => {
    // Made once per machine, then cached.
    const media = execFileSync(resolve(import.meta.dirname, '../scripts/demo-media'), { encoding: 'utf8', timeout: 900_000 }).trim();
    return startDevService({ mediaDir: media }).then((s) => void (service = s));
  }, 900_000);

  afterAll(() => service?.close());

  it('a playing video keeps advancing while the window is unfocused and while it is minimized', async () => {
    const home = makeHome();
    homes.push(home);
    const [, kira] = ACCOUNTS; // Premium: no prompt over the video
    presetSession(home, service.tokens.pair(kira.id));
    presetCacheFile(home, 'userinfo.json', publicRecord(kira));
    const url = service.url;
    app = await launch({
      home,
      // The web view's own video element: the native player's rest is the host's to test.
      env: { VELMORA_API_URL: url, VELMORA_EVENTS_URL: service.eventsUrl, VELMORA_VIDEO_HOST_URL: url, VELMORA_SITE_URL: url, VELMORA_MEDIA_URL: url, VELMORA_PLAYER: 'web' },
    });
    const { driver } = app;
    await driver.wait(until.elementLocated(By.css('.page.fs')), 60_000);
    await openAnimePage(driver, 1);
    await driver.wait(until.elementLocated(By.css('.immersive-list-anime-page-episodes-episode')), 60_000);
    await driver.findElement(By.css('.immersive-list-anime-page-episodes-episode')).click();
    const time = () => driver.executeScript(`const v = document.querySelector('.video_container_video'); return v && !v.paused ? v.currentTime : -1`) as Promise<number>;
    expect(await eventually(async () => (await time()) > 0.5, 120_000)).toBe(true);

    for (const away of [async () => void (other = await focusAnotherWindow()), () => invoke(driver, 'plugin:window|minimize', { label: 'main' })]) {
      await away();
      expect(await eventually(() => driver.executeScript('return document.documentElement.hasAttribute("data-resting")') as Promise<boolean>, 30_000)).toBe(true);
      const before = await time();
      // Media time moves on by at least two seconds while the window rests.
      expect(await eventually(async () => (await time()) > before + 2, 60_000)).toBe(true);
      await comeBack(app);
    }
    await screenshot(driver, 'rest-player-back');
  });
});
