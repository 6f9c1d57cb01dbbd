// Friends and profiles in the real web view against the demo service: two
// demo users befriend each other, one's watch reports reach the other's
// friends page, and profile picture uploads change what the media host serves.
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { By, until, type WebDriver } from 'selenium-webdriver';
import WebSocket from 'ws';
import { ACCOUNTS, publicRecord } from '../devservice/accounts';
import { byAnimeId } from '../devservice/catalogue';
import { encodePng } from '../devservice/images';
import { startDevService, type DevService } from '../devservice/service';
import { BIN, launch, makeHome, openAnimePage, pointTo, screenshot, type App } from './harness';
import { presetCacheFile, presetSession } from './session-helpers';

const [demo, kira] = ACCOUNTS;

let service: DevService;
let app: App | undefined;
// A second window, for a test in which two users are online at once.
let other: App | undefined;
let files: string | undefined;
let reporter: WebSocket | undefined;
let reporting: ReturnType<typeof setInterval> | undefined;

beforeEach(async () => {
  service = await startDevService();
});
afterEach(async (context) => {
  // What the window showed when a test failed.
  if (context.task.result?.state === 'fail') {
    const name = `social-failed-${context.task.name.slice(0, 20)}`;
    if (app) await screenshot(app.driver, name).catch(() => {});
    if (other) await screenshot(other.driver, `${name}-other`).catch(() => {});
  }
  clearInterval(reporting);
  reporter?.terminate();
  reporter = undefined;
  await other?.quit();
  other = undefined;
  await app?.quit();
  app = undefined;
  if (files) rmSync(files, { recursive: true, force: true });
  files = undefined;
  await service.close();
});

function signedInHome(account: (typeof ACCOUNTS)[number]) {
  const home = makeHome();
  presetSession(home, service.tokens.pair(account.id));
  return home;
}

function start(home: string) {
  const url = service.url;
  return launch({
    home,
    env: {
      VELMORA_API_URL: url,
      VELMORA_EVENTS_URL: service.eventsUrl,
      VELMORA_VIDEO_HOST_URL: url,
      VELMORA_SITE_URL: url,
      VELMORA_MEDIA_URL: url,
    },
  });
}

const WAIT = 20_000;

// The sidebar widens over the page while the pointer is on it.
async function leaveSidebar(driver: WebDriver) {
  await pointTo(driver, { x: 800, y: 500 });
  await driver.wait(async () => (await driver.findElements(By.css('nav .nav-user.hover'))).length === 0, WAIT);
}

async function openFriends(driver: WebDriver) {
  await driver.wait(until.elementLocated(By.css('nav .navigation-button[aria-label="Друзья"]')), WAIT);
  await driver.findElement(By.css('nav .navigation-button[aria-label="Друзья"]')).click();
  await leaveSidebar(driver);
  await driver.wait(until.elementLocated(By.css('.friends-block .search_input')), WAIT);
}

// The user box shows only while the pointer is over the sidebar.
async function openOwnProfile(driver: WebDriver) {
  const nav = await driver.wait(until.elementLocated(By.css('nav.navigation')), WAIT);
  await driver.actions().move({ origin: nav }).perform();
  const box = await driver.wait(until.elementLocated(By.css('nav .nav-user.hover')), WAIT);
  await driver.wait(until.elementIsVisible(box), WAIT);
  await box.findElement(By.css('.nav-user-avatar')).click();
  await leaveSidebar(driver);
  await driver.wait(until.elementLocated(By.css('.profile-block .hint')), WAIT);
}

const rowTexts = (driver: WebDriver, half: number) =>
  driver.executeScript(
    `const half = document.querySelectorAll('.friends-block-split-page > .friends-block-content')[arguments[0]];
     return half ? [...half.querySelectorAll('.friends-block-element')].map((r) => r.innerText.replace(/\\s+/g, ' ').trim()) : [];`,
    half,
  ) as Promise<string[]>;

async function waitForText(driver: WebDriver, selector: string, text: string) {
  const found = await driver.wait(async () => {
    const elements = await driver.findElements(By.css(selector));
    for (const e of elements) if ((await e.getText()) === text) return e;
    return false;
  }, WAIT);
  return found as import('selenium-webdriver').WebElement;
}

// What the media host serves now, read as a client of its own would.
async function served(path: string) {
  const res = await fetch(service.url + path);
  return { type: res.headers.get('content-type'), data: Buffer.from(await res.arrayBuffer()) };
}
const pngSize = (data: Buffer) => ({ width: data.readUInt32BE(16), height: data.readUInt32BE(20) });

describe('friends and profiles', () => {
  it('two users befriend each other, and one sees what the other watches', async () => {
    // demo finds kira and asks her to be friends.
    const demoHome = signedInHome(demo);
    app = await start(demoHome);
    let { driver } = app;
    await openFriends(driver);
    await driver.findElement(By.css('.friends-block .search_input')).sendKeys('kir');
    (await waitForText(driver, '.index-block-content .friends-block-element-main-info-username', 'kira')).click();
    const add = await waitForText(driver, '.profile-avatar-block-info-buttons button', 'Добавить в друзья');
    await screenshot(driver, 'social-profile-of-kira');
    await add.click();
    await waitForText(driver, '.profile-avatar-block-info-buttons button', 'Заявка отправлена');
    expect(service.control.social.status('demo', 'kira')).toBe('sended');
    await app.quit();

    // kira accepts it on her friends page.
    app = await start(signedInHome(kira));
    driver = app.driver;
    await openFriends(driver);
    await driver.wait(async () => (await rowTexts(driver, 1)).some((r) => r.startsWith('demo 3 уровень')), WAIT);
    const demoRow = await driver.wait(async () => {
      for (const row of await driver.findElements(By.css('.friends-block-split-page > .friends-block-content:last-child .friends-block-element'))) {
        if ((await row.findElement(By.css('.friends-block-element-main-info-username')).getText()) === 'demo') return row;
      }
      return false;
    }, WAIT);
    await (demoRow as import('selenium-webdriver').WebElement).findElement(By.css('.friend-requests-buttons button')).click();
    await waitForText(driver, '.friend-requests-buttons button', 'Заявка принята');
    expect(await driver.findElements(By.css('.friends-block-split-page'))).toHaveLength(1);
    await screenshot(driver, 'social-request-accepted');
    expect(service.control.social.status('kira', 'demo')).toBe('friend');
    await app.quit();

    // kira watches: her client reports every few seconds on the events channel.
    const report = JSON.stringify({
      key: 'send_watch_data',
      value: { anime_id: 3, episode: 4, translation: 'AniLibria', time: 3909, agent: 'Desktop App', anime_title: 'Демо' },
    });
    reporter = new WebSocket(service.eventsUrl, { headers: { Authorization: `Bearer ${service.tokens.issue('access', kira.id)}` } });
    await new Promise((ok, fail) => (reporter!.once('open', ok), reporter!.once('error', fail)));
    reporter.send(report);
    reporting = setInterval(() => reporter?.send(report), 5000);

    // demo sees her, and what she watches.
    app = await start(demoHome);
    driver = app.driver;
    await openFriends(driver);
    const watching = 'kira смотрит Демо, 4 серия, AniLibria, 01:05:09';
    await driver.wait(async () => (await rowTexts(driver, 0)).includes(watching), WAIT);
    expect(await driver.findElement(By.css('.friends-block-content .index-page-block-title')).getText()).toContain('Друзья (1)');
    const colour = await driver.executeScript(
      "return getComputedStyle(document.querySelector('.friends-block-element-main-info-plays')).color",
    );
    expect(colour).toBe('rgb(115, 194, 145)');
    await screenshot(driver, 'social-friend-watching');
  });

  it('a friend playing an episode in the player shows on the friends page as watching it', async () => {
    // The demo streams, made once per machine and then cached.
    const media = execFileSync(resolve(import.meta.dirname, '../scripts/demo-media'), { encoding: 'utf8', timeout: 900_000 }).trim();
    await service.close();
    service = await startDevService({ mediaDir: media });
    service.control.social.request('demo', 'kira');
    service.control.social.request('kira', 'demo');

    // demo resumes episode 1 of a title in the player, as the player's own test does.
    other = await start(signedInHome(demo));
    const player = other.driver;
    await player.wait(until.elementLocated(By.css('.page.fs')), WAIT);
    await openAnimePage(player, 14);
    const watch = await player.wait(until.elementLocated(By.css('.watch_button')), 30_000);
    await player.wait(async () => (await watch.getText()).startsWith('1 эп.'), 30_000);
    await watch.click();
    // Without Premium a prompt shows over the playing video.
    (await player.wait(until.elementLocated(By.xpath("//button[text()='Закрыть']")), 30_000)).click();
    await player.wait(() => service.control.events.reports.some((r) => r.user === 'demo'), 60_000, 'a watch report of demo');

    // kira sees it on the last page of her twelve friends; the player reports
    // every 14.1 s, so the record stays fresh while it plays.
    app = await start(signedInHome(kira));
    const { driver } = app;
    const watching = `demo смотрит ${byAnimeId(14)!.titles.russian}, 1 серия, AniDUB, `;
    const lastPage = async () => {
      await openFriends(driver);
      const button = await driver.wait(until.elementLocated(By.xpath("//button[contains(@class, 'pages-list-page') and text()='3']")), WAIT);
      await button.click();
      await driver.wait(async () => (await rowTexts(driver, 0)).some((r) => r.startsWith('demo ')), WAIT);
    };
    await lastPage();
    await driver.wait(async () => {
      const rows = await rowTexts(driver, 0);
      if (rows.some((r) => r.startsWith(watching))) return true;
      // Presence is asked once per page shown: one asked too early is asked again.
      await lastPage();
      return false;
    }, 60_000, 'demo watching on the friends page');
    await screenshot(driver, 'social-friend-in-player');
  });

  it('a profile link shows a user seen before from the cache, then as the service has it', async () => {
    const home = signedInHome(demo);
    presetCacheFile(home, 'users.json', [{ ...publicRecord(kira), level: 5 }]);
    service.control.addFault({ path: 'users/info/kira', hold: true, times: 1 });
    app = await start(home);
    const { driver } = app;
    await driver.wait(until.elementLocated(By.css('.page.fs')), WAIT);

    // A second start hands the link to the running window.
    const second = spawnSync(BIN, ['velm://profile/kira'], { env: app.env, timeout: 60_000 });
    expect(second.status, String(second.stderr)).toBe(0);
    const level = () => driver.findElement(By.css('.profile-card.level .profile-card-row:last-child')).getText();
    await driver.wait(async () => service.control.heldCount('users/info/kira') === 1 && (await driver.findElements(By.css('.profile-card.level'))).length === 1, WAIT);
    expect(await level()).toBe('Уровень5');
    service.control.release('users/info/kira');
    await driver.wait(async () => (await level()) === 'Уровень12', WAIT);
    await screenshot(driver, 'social-profile-from-link');
  });

  it('uploads from the own profile change the pictures the media host serves', async () => {
    files = mkdtempSync(join(tmpdir(), 'velmora-pictures-'));
    const picture = (name: string, data: Buffer) => {
      writeFileSync(join(files!, name), data);
      return join(files!, name);
    };
    const wide = (w: number, h: number) => {
      const rgb = new Uint8Array(w * h * 3);
      for (let i = 0; i < w * h; i++) rgb.set([(i % w) * 255 / w, 90, 200], i * 3);
      return encodePng(w, h, rgb);
    };
    const avatarPng = picture('avatar.png', wide(1000, 500));
    const gifBytes = Buffer.from('R0lGODlhAQABAIAAAP///wAAACH5BAEAAAAALAAAAAABAAEAAAICRAEAOw==', 'base64');
    const avatarGif = picture('avatar.gif', gifBytes);
    const bannerBytes = wide(4000, 1000);
    const banner = picture('banner.png', bannerBytes);

    app = await start(signedInHome(demo));
    const { driver } = app;
    await openOwnProfile(driver);
    expect(await driver.findElements(By.css('.profile-avatar-block-info-buttons'))).toHaveLength(0);
    expect((await served('media/user/demo/60')).type).toBe('image/svg+xml');

    await driver.findElement(By.css('.avatar-file-input')).sendKeys(avatarGif);
    await driver.wait(async () => (await served('media/user/demo/60')).type === 'image/gif', WAIT);
    expect((await served('media/user/demo/60')).data.equals(gifBytes)).toBe(true);

    await driver.findElement(By.css('.avatar-file-input')).sendKeys(avatarPng);
    const redrawn = await driver.wait(async () => {
      const now = await served('media/user/demo/60');
      return now.type === 'image/png' ? now : false;
    }, WAIT);
    expect(pngSize((redrawn as { data: Buffer }).data)).toEqual({ width: 250, height: 250 });

    await driver.findElement(By.css('.banner-file-input')).sendKeys(banner);
    await driver.wait(async () => (await served('media/userbanner/demo')).type === 'image/png', WAIT);
    expect((await served('media/userbanner/demo')).data.equals(bannerBytes)).toBe(true);

    // Opened anew, the page shows what the media host serves now.
    await openOwnProfile(driver);
    // Both pictures are loaded once an image of the same addresses has loaded.
    const loaded = await driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      const urls = ['.profile-avatar-avatar-image', '.profile-banner-image'].map((s) =>
        getComputedStyle(document.querySelector(s)).backgroundImage.slice(5, -2));
      Promise.all(urls.map((u) => new Promise((ok) => { const i = new Image(); i.onload = () => ok(i.naturalWidth); i.onerror = () => ok(0); i.src = u; })))
        .then(done);`);
    expect(loaded).toEqual([250, 4000]);
    await screenshot(driver, 'social-own-profile-after-upload');
  });
});
