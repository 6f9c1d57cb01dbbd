import { existsSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { By, until, type WebDriver } from 'selenium-webdriver';
import { ACCOUNTS, publicRecord } from '../devservice/accounts';
import { CATALOGUE } from '../devservice/catalogue';
import { averageColor, drawPicture } from '../devservice/images';
import { startDevService, type DevService } from '../devservice/service';
import { presetCacheFile, presetSession, readCacheFile } from './session-helpers';
import { dispatch, launch, makeHome, screenshot } from './harness';

type App = Awaited<ReturnType<typeof launch>>;

const BLOCK_TITLES = ['Сейчас смотрят', 'Доступно в 4К', 'Онгоинги', 'Лучшее'];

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

function signedInHome(account = ACCOUNTS[0]) {
  const home = makeHome();
  presetSession(home, service.tokens.pair(account.id));
  return home;
}

// Every endpoint at the demo service, as scripts/run-demo sets them.
function start(home: string, url = service.url) {
  const origin = url.replace(/\/$/, '');
  return launch({
    home,
    env: {
      VELMORA_API_URL: url,
      VELMORA_EVENTS_URL: `ws://${origin.replace('http://', '')}/events/ws/connect`,
      VELMORA_VIDEO_HOST_URL: url,
      VELMORA_SITE_URL: url,
      VELMORA_SITE2_URL: origin,
      VELMORA_MEDIA_URL: url,
      VELMORA_IMAGE_PROXY_URL: `${url}proxy?url=`,
    },
  });
}

const cardCounts = (driver: WebDriver) =>
  driver.executeScript(
    `return [...document.querySelectorAll('.index-block-content')].map((b) => b.querySelectorAll('.index-block-content-element').length)`,
  ) as Promise<number[]>;
const blockTitles = (driver: WebDriver) =>
  driver.executeScript(
    `return [...document.querySelectorAll('.index-page-block-title.wl')].map((t) => t.textContent)`,
  ) as Promise<string[]>;
const spinnersShown = (driver: WebDriver) =>
  driver.executeScript(`return document.querySelectorAll('.index-page-block-title .loader').length`) as Promise<number>;
// The titles are clamped boxes, whose rendered text the driver reads as empty.
const cardTitles = (driver: WebDriver, blockIndex = 0) =>
  driver.executeScript(
    `return [...[...document.querySelectorAll('.index-block-content')][arguments[0]].querySelectorAll('.index-block-content-element-info-title')].map((t) => t.textContent)`,
    blockIndex,
  ) as Promise<string[]>;
const innerWidth = (driver: WebDriver) => driver.executeScript('return innerWidth') as Promise<number>;

async function homeFilled(driver: WebDriver, perBlock: number) {
  // Often the first screen after a start, with every picture of the page to load.
  await driver.wait(until.elementLocated(By.css('.index-block')), 60_000);
  await driver.wait(async () => (await cardCounts(driver)).join() === Array(4).fill(perBlock).join() && (await spinnersShown(driver)) === 0, 60_000);
}

// The web view's disk cache keeps one record file per answer, in folders named Resource.
const cachedAnswers = (dir: string): number =>
  existsSync(dir)
    ? readdirSync(dir, { recursive: true, withFileTypes: true }).filter((e) => e.isFile() && e.parentPath.endsWith('/Resource') && !e.name.endsWith('-blob')).length
    : 0;

// Whether every card's picture loads: each background image, fetched again
// by the page (from the web view's cache when the service is gone).
const picturesLoad = (driver: WebDriver) =>
  driver.executeAsyncScript(`
    const done = arguments[0];
    const urls = [...document.querySelectorAll('.index-block-content-element-image-img')]
      .map((el) => /url\\("(.*)"\\)/.exec(getComputedStyle(el).backgroundImage)?.[1])
      .filter(Boolean);
    Promise.all(urls.map((u) => new Promise((ok) => {
      const img = new Image();
      img.onload = () => ok(img.naturalWidth > 0);
      img.onerror = () => ok(false);
      img.src = u;
    }))).then((loaded) => done({ count: urls.length, loaded: loaded.filter(Boolean).length }));`) as Promise<{ count: number; loaded: number }>;

async function openCard(driver: WebDriver, blockIndex: number, cardIndex: number) {
  const blocks = await driver.findElements(By.css('.index-block-content'));
  const cards = await blocks[blockIndex].findElements(By.css('.index-block-content-element-info'));
  await cards[cardIndex].click();
  await driver.wait(until.elementLocated(By.css('.immersive-list .title-content-title')), 15_000);
}

// "rgb(r, g, b)" darkened as the header does it, from the poster's own pixels.
function expectedTint(id: number, percent: number): number[] {
  const hex = averageColor(drawPicture(id, 'poster'));
  const a = Math.round(2.55 * percent);
  return [1, 3, 5].map((i) => Math.max(0, parseInt(hex.slice(i, i + 2), 16) - a));
}

describe('the catalogue in the real window', () => {
  it('fills the four home blocks: three columns at 1024 px, five above 1900 px', async () => {
    app = await start(signedInHome());
    const { driver } = app;
    expect(await innerWidth(driver)).toBe(1024);
    await homeFilled(driver, 6);
    expect(await blockTitles(driver)).toEqual(BLOCK_TITLES);
    const first = CATALOGUE.filter((a) => a.in_rotate).slice(0, 6).map((a) => a.titles.russian);
    expect(await cardTitles(driver)).toEqual(first);
    // The pictures are real images: the first card's background has loaded and has a size.
    const loaded = (await driver.executeAsyncScript(`
      const done = arguments[0];
      const url = getComputedStyle(document.querySelector('.index-block-content-element-image-img')).backgroundImage.slice(5, -2);
      const img = new Image();
      img.onload = () => done([img.naturalWidth, img.naturalHeight]);
      img.onerror = () => done('error');
      img.src = url;
    `)) as unknown;
    expect(loaded).toEqual([480, 270]);
    await screenshot(driver, 'catalogue-home-1024');

    await driver.manage().window().setRect({ width: 1960, height: 900 });
    await driver.wait(async () => (await innerWidth(driver)) > 1900, 5000);
    await driver.wait(async () => (await cardCounts(driver)).join() === '10,10,10,10', 5000);
    await screenshot(driver, 'catalogue-home-1960');
  });

  it('opens a title from its card: the header takes the poster colour and WatchButton the saved position', async () => {
    app = await start(signedInHome());
    const { driver } = app;
    await homeFilled(driver, 6);
    // The second title of the rotation is the one the demo user stopped at 754 s of episode 5.
    await openCard(driver, 0, 1);
    expect(await driver.findElement(By.css('.title-content-title')).getText()).toBe(CATALOGUE[1].titles.russian);
    const button = await driver.findElement(By.css('.watch_button'));
    await driver.wait(async () => (await button.getText()) === '5 эп. (12:34)', 10_000);
    await driver.wait(async () => (await driver.findElements(By.css('.immersive-list-anime-page-episodes-episode'))).length > 0, 10_000);
    const rows = await driver.findElements(By.css('.immersive-list-anime-page-episodes-episode'));
    expect(rows).toHaveLength(CATALOGUE[1].episodes);
    expect(await rows[0].findElement(By.css('.immersive-list-anime-page-episodes-episode-title')).getText()).toBe('1 эпизод');

    const header = await driver.findElement(By.css('.immersive-list-anime-page-title-content'));
    await driver.wait(async () => (await header.getCssValue('background-image')).startsWith('linear-gradient'), 10_000);
    const gradient = await header.getCssValue('background-image');
    const colours = [...gradient.matchAll(/rgb\((\d+), (\d+), (\d+)\)/g)].map((m) => m.slice(1, 4).map(Number));
    const expected = [expectedTint(2, 30), expectedTint(2, 33)];
    // The extractor samples a scaled-down copy, so a few steps either way.
    colours.forEach((c, i) => c.forEach((v, k) => expect(Math.abs(v - expected[i][k])).toBeLessThanOrEqual(8)));
    expect(expected[0].some((v) => v > 0)).toBe(true);
    await screenshot(driver, 'catalogue-anime');

    // The poster opens full size and closes again.
    await driver.findElement(By.css('.immersive-list-anime-poster')).click();
    const layer = await driver.findElement(By.css('.immersive-list-anime-poster-full-view-cont'));
    expect(await layer.getAttribute('class')).not.toContain('hidden');
    await screenshot(driver, 'catalogue-anime-poster');
    expect(await layer.getAttribute('role')).toBe('dialog');
    await layer.click();
    await driver.wait(async () => (await driver.findElements(By.css('.immersive-list-anime-poster-full-view-cont'))).length === 0, 10_000, 'the poster closed');

    await button.click();
    await driver.wait(
      async () => (await driver.executeScript('return window.__velmoraStore.getState().common.common.currentPageLoading')) === 'player',
      5000,
    );
    expect(await driver.executeScript('return window.__velmoraStore.getState().common.common.pageProps')).toEqual({
      id: 2,
      watch_save: { animeId: 2, episode: 5, time: 754 },
    });
  });

  it('a drag selects no chrome, card or label text; a description can be selected, until the page changes', async () => {
    app = await start(signedInHome());
    const { driver } = app;
    await homeFilled(driver, 6);
    const selection = () => driver.executeScript('return getSelection().toString()') as Promise<string>;
    // Presses at one end of an element and lets go at the other, as a person drags.
    const dragAcross = async (css: string) => {
      const el = await driver.findElement(By.css(css));
      const { width } = await el.getRect();
      await driver.executeScript('getSelection().removeAllRanges()');
      await driver
        .actions()
        .move({ origin: el, x: -Math.floor(width / 2) + 2, y: 0 })
        .press()
        .move({ origin: el, x: Math.floor(width / 2) - 2, y: 0, duration: 200 })
        .release()
        .perform();
      return selection();
    };
    // Across a whole row of cards: pressed on the first, let go on the last, so no card is clicked.
    for (const css of ['.index-page-block-title.wl', '.index-block-content']) {
      expect(await dragAcross(css), css).toBe('');
    }
    // The chrome moves the window when pressed, so it is only looked at.
    const chrome = await driver.executeScript(
      `return ['.titlebar', '.navigation'].map((css) => getComputedStyle(document.querySelector(css)).webkitUserSelect)`,
    );
    expect(chrome).toEqual(['none', 'none']);

    await openCard(driver, 0, 1);
    expect(await dragAcross('.title-content-title')).toBe('');
    expect(await dragAcross('.watch_button2')).toBe('');
    const chosen = await dragAcross('.title-content-desc');
    expect(chosen.length).toBeGreaterThan(5);
    await screenshot(driver, 'selection-description');
    await dispatch(driver, 'common/setPage', 'index');
    await driver.wait(until.elementLocated(By.css('.index-block-content')), 10_000);
    expect(await selection()).toBe('');
  });

  it('shows the restriction notice instead of the buttons for a banned title in country "ru"', async () => {
    service.control.catalogue.country = 'ru';
    app = await start(signedInHome());
    const { driver } = app;
    await homeFilled(driver, 6);
    const banned = CATALOGUE.filter((a) => a.in_rotate).slice(0, 6).findIndex((a) => a.banned);
    expect(banned).toBeGreaterThanOrEqual(0);
    await openCard(driver, 0, banned);
    const notice = await driver.wait(until.elementLocated(By.css('.ban_alert')), 10_000);
    expect(await notice.getText()).toBe('Данное аниме недоступно для просмотра в России и странах СНГ');
    expect(await driver.findElements(By.css('.watch_button, .watch_button2'))).toHaveLength(0);
    await driver.wait(async () => (await driver.findElements(By.css('.immersive-list-anime-page-episodes-episode'))).length > 0, 10_000);
    await screenshot(driver, 'catalogue-anime-banned');
    // The episode list still starts the player, from the beginning.
    await driver.findElement(By.css('.immersive-list-anime-page-episodes-episode')).click();
    const props = (await driver.executeScript('return window.__velmoraStore.getState().common.common.pageProps')) as Record<string, unknown>;
    expect(props).toMatchObject({ watch_save: { episode: 1, time: 0 } });
  });

  it('finds a title by search and lists the recently watched ones', async () => {
    app = await start(signedInHome());
    const { driver } = app;
    await homeFilled(driver, 6);
    await dispatch(driver, 'common/setPage', 'search');
    const input = await driver.wait(until.elementLocated(By.css('.search_input')), 5000);
    await input.sendKeys('дракона');
    await driver.wait(until.elementLocated(By.css('.index-block-content-element')), 10_000);
    expect(await cardTitles(driver)).toEqual(['Песнь стального дракона']);
    expect(await driver.findElement(By.css('.search-page-block-title')).getText()).toBe('Поиск "дракона":');
    expect(service.control.requests.filter((r) => r.path === 'anime/search')).toHaveLength(1);
    await screenshot(driver, 'catalogue-search');

    await dispatch(driver, 'common/setPage', 'my');
    await driver.wait(async () => (await driver.findElements(By.css('.index-block-content-element'))).length === 4, 10_000);
    expect(await cardTitles(driver)).toEqual(
      [2, 9, 14, 4].map((id) => CATALOGUE[id - 1].titles.russian),
    );
    await screenshot(driver, 'catalogue-my-list');
  });

  it('shows the four cached blocks and their posters after a restart with the service stopped', async () => {
    const home = signedInHome();
    app = await start(home);
    await homeFilled(app.driver, 6);
    const online = await picturesLoad(app.driver);
    expect(online.count).toBe(24);
    expect(online.loaded).toBe(24);
    // The network process writes its cache a moment after the answers.
    const pictures = (await app.driver.executeScript(
      `return new Set([...document.querySelectorAll('.index-block-content-element-image-img')].map((el) => getComputedStyle(el).backgroundImage)).size`,
    )) as number;
    // In the cache folder ($XDG_CACHE_HOME, ~/.cache here), not the data folder.
    const cacheDir = join(home, '.cache', 'net.velmora.papp', 'webkit');
    await app.driver.wait(() => cachedAnswers(cacheDir) >= pictures, 60_000);
    expect(existsSync(join(home, 'data', 'net.velmora.papp', 'webkit-cache'))).toBe(false);
    await app.driver.wait(() => [0, 1, 2, 3].every((i) => readCacheFile(home, `home_${i}.json`) !== undefined), 5000);
    await app.quit();
    const url = service.url;
    await service.close();

    app = await start(home, url);
    const { driver } = app;
    await homeFilled(driver, 6);
    expect(await blockTitles(driver)).toEqual(BLOCK_TITLES);
    // The pictures come from the web view's disk cache in the cache folder.
    expect(await picturesLoad(driver)).toEqual({ count: 24, loaded: 24 });
    await screenshot(driver, 'catalogue-home-offline');
    service = await startDevService();
  });

  it('a home cache holding null, a bare id and a text beside good records still shows the sidebar and the good titles', async () => {
    const home = signedInHome();
    presetCacheFile(home, 'userinfo.json', publicRecord(ACCOUNTS[0]));
    const [first, second] = CATALOGUE;
    presetCacheFile(home, 'home_0.json', [null, first, { id: 999999 }, 'a text', second]);
    // The service away, so the cache is what the block shows.
    const url = service.url;
    await service.close();

    app = await start(home, url);
    const { driver } = app;
    const firstBlock = () =>
      driver.executeScript(
        `const block = document.querySelector('.index-block-content');
         return block ? [...block.querySelectorAll('.index-block-content-element-info-title')].map((t) => t.textContent) : [];`,
      ) as Promise<string[]>;
    await driver.wait(async () => (await firstBlock()).length === 2, 60_000, 'the cached titles');
    expect(await firstBlock()).toEqual([first.titles.russian, second.titles.russian]);
    expect(await driver.findElements(By.css('.titlebar'))).toHaveLength(1);
    expect(await driver.findElements(By.css('.page.fs > .navigation'))).toHaveLength(1);
    expect(await driver.findElements(By.css('.nav-user-exit:not(.nav-user-settings)'))).toHaveLength(1);
    expect(await driver.findElements(By.css('.page-fault'))).toHaveLength(0);
    expect(await blockTitles(driver)).toEqual(BLOCK_TITLES);
    await screenshot(driver, 'catalogue-home-bad-cache');
    service = await startDevService();
  });
});
