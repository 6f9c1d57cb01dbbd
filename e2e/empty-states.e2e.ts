// What the pages say when the service cannot be reached, and when it answers
// with nothing: in the real window, with the demo service gone (its port
// closed) and back; "Повторить" brings each page back without leaving it.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { By, until, type WebDriver } from 'selenium-webdriver';
import { ACCOUNTS, publicRecord } from '../devservice/accounts';
import { animeRecord, byAnimeId } from '../devservice/catalogue';
import { startDevService, type DevService } from '../devservice/service';
import { RETRY_TEXT, SERVICE_UNREACHABLE_TEXT } from '../ui/core/ServiceUnreachable';
import { NOTHING_FOUND_TEXT } from '../ui/catalogue/SearchPage';
import { dispatch, launch, makeHome, openAnimePage, pointTo, screenshot, type App } from './harness';
import { presetCacheFile, presetSession } from './session-helpers';

const [demo] = ACCOUNTS;
const TITLE_ID = 3;
const OTHER_TITLE_ID = 8;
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

// Signed in as demo from the cached record, so the frame shows without the service.
async function start(): Promise<WebDriver> {
  const home = makeHome();
  presetSession(home, service.tokens.pair(demo.id));
  presetCacheFile(home, 'userinfo.json', publicRecord(demo));
  presetCacheFile(home, 'animes.json', [animeRecord(byAnimeId(TITLE_ID)!, service.url.replace(/\/$/, ''))]);
  const url = service.url;
  // Away from the first moment: nothing of the service reached the web view.
  await service.goAway();
  app = await launch({ home, env: { VELMORA_API_URL: url, VELMORA_MEDIA_URL: url, VELMORA_SITE_URL: url } });
  await app.driver.wait(until.elementLocated(By.css('.page.fs .nav-user')), 60_000);
  return app.driver;
}

const byText = (text: string) => By.xpath(`//*[normalize-space(text())=${JSON.stringify(text)}]`);
const retryIn = (scope: string) => By.xpath(`//*[contains(@class, '${scope}')]//button[normalize-space(.)='${RETRY_TEXT}']`);

describe('a page without its service', () => {
  it('says that the service cannot be reached, offers "Повторить", and comes back with it', async () => {
    const driver = await start();

    // The sidebar's avatar cannot be had: the user's initial stands in its circle.
    await dispatch(driver, 'common/setPage', 'my');
    const initial = await driver.wait(until.elementLocated(By.css('.nav-user-avatar.avatar-missing .avatar-initial')), 30_000);
    expect(await driver.executeScript('return arguments[0].textContent', initial)).toBe('D');
    await pointTo(driver, { origin: await driver.findElement(By.css('.navigation')) });
    await driver.wait(until.elementLocated(By.css('.nav-user.hover')), 10_000);
    await driver.wait(
      () => driver.executeScript("return document.querySelector('.navigation').getAnimations({ subtree: true }).length === 0"),
      10_000,
    );
    await screenshot(driver, 'empty-sidebar-avatar-initial');
    await pointTo(driver, { origin: await driver.wait(until.elementLocated(By.css('.index-block')), 30_000) });
    await driver.wait(until.elementLocated(byText(SERVICE_UNREACHABLE_TEXT)), 30_000);
    await screenshot(driver, 'empty-my-list-service-away');
    await service.comeBack();
    await (await driver.findElement(retryIn('index-block'))).click();
    await driver.wait(async () => (await driver.findElements(byText(SERVICE_UNREACHABLE_TEXT))).length === 0, 30_000);
    // The titles demo watched.
    await driver.wait(until.elementLocated(By.css('.index-block-content .index-block-content-element')), 30_000);

    await service.goAway();
    await dispatch(driver, 'common/setPage', 'search');
    const field = await driver.wait(until.elementLocated(By.css('.search_input')), 30_000);
    await field.sendKeys('zzz');
    await driver.wait(until.elementLocated(byText(SERVICE_UNREACHABLE_TEXT)), 30_000);
    await screenshot(driver, 'empty-search-service-away');
    await service.comeBack();
    await (await driver.findElement(retryIn('index-block'))).click();
    await driver.wait(until.elementLocated(byText(NOTHING_FOUND_TEXT)), 30_000);
    expect(await driver.findElements(byText(SERVICE_UNREACHABLE_TEXT))).toHaveLength(0);
    await screenshot(driver, 'empty-search-nothing-found');

    await service.goAway();
    await dispatch(driver, 'common/setPage', 'friends');
    await driver.wait(async () => (await driver.findElements(retryIn('friends-block-content'))).length === 2, 30_000);
    const heading = await driver.findElement(By.css('.friends-block-content .index-page-block-title'));
    expect((await heading.getText()).trim()).toBe('Друзья');
    await screenshot(driver, 'empty-friends-service-away');
    await service.comeBack();
    await (await driver.findElement(retryIn('friends-block-content'))).click();
    await driver.wait(async () => /^Друзья \(\d+\)$/.test((await heading.getText()).trim()), 30_000);

    await service.goAway();
    await openAnimePage(driver, TITLE_ID);
    await driver.wait(until.elementLocated(byText(SERVICE_UNREACHABLE_TEXT)), 30_000);
    await screenshot(driver, 'empty-anime-service-away');
    await service.comeBack();
    await (await driver.findElement(retryIn('immersive-list-anime-page-episodes'))).click();
    await driver.wait(until.elementLocated(By.css('.immersive-list-anime-page-episodes-episode')), 30_000);
    expect(await driver.findElements(byText(SERVICE_UNREACHABLE_TEXT))).toHaveLength(0);

    // A title no cache knows (a link, say): the message instead of an endless spinner.
    await service.goAway();
    await openAnimePage(driver, OTHER_TITLE_ID);
    await driver.wait(until.elementLocated(byText(SERVICE_UNREACHABLE_TEXT)), 30_000);
    expect(await driver.findElements(By.css('.loading-page'))).toHaveLength(0);
    await screenshot(driver, 'empty-unknown-title-service-away');
    await service.comeBack();
    await (await driver.findElement(retryIn('index-block'))).click();
    const titleHeading = await driver.wait(until.elementLocated(By.css('h1.title-content-title')), 30_000);
    expect(await titleHeading.getText()).toBe(byAnimeId(OTHER_TITLE_ID)!.titles.russian);
  });
});
