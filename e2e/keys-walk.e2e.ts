// A walk through the app with the keyboard alone: WebDriver sends keys and
// nothing else. At every stop the focused element is one a person can see
// (drawn whole, inside the window) and a screen reader names in Russian.
import { rmSync } from 'node:fs';
import { afterAll, describe, expect, it } from 'vitest';
import { By, Key, until, type WebDriver } from 'selenium-webdriver';
import { ACCOUNTS } from '../devservice/accounts';
import type { DevService } from '../devservice/service';
import { focused, press, problemsOf, tabTo, type Focused } from './a11y-helpers';
import { signInDemo, startDemoPlayback } from './demo-playback';
import { launch, makeHome, screenshot, type App } from './harness';

const kira = ACCOUNTS[1];
const WAIT = 30_000;

let service: DevService | undefined;
let app: App | undefined;
let home: string | undefined;

afterAll(async () => {
  await app?.quit();
  await service?.close();
  if (home) rmSync(home, { recursive: true, force: true });
});

const state = (driver: WebDriver) => driver.executeScript('return window.__velmoraStore.getState().common.common') as Promise<Record<string, any>>;
const pageIs = (driver: WebDriver, page: string) => driver.wait(async () => (await state(driver)).currentPage === page, WAIT, `page ${page}`);

// One stop of the walk: the focus is visible and named; a screenshot of it.
const stops: string[] = [];
async function stop(driver: WebDriver, label: string, name?: RegExp): Promise<Focused> {
  const f = await driver.wait<Focused>(async () => {
    const now = await focused(driver);
    return now && problemsOf(now).length === 0 && (!name || name.test(now.name)) ? now : (undefined as unknown as Focused);
  }, 10_000).catch(async () => {
    const now = await focused(driver);
    throw new Error(`stop "${label}": ${JSON.stringify(now)}: ${problemsOf(now).join(', ') || `name does not match ${name}`}`);
  });
  stops.push(`${label}: <${f.tag}> "${f.name}"`);
  await screenshot(driver, `keys-${String(stops.length).padStart(2, '0')}-${label.replaceAll(' ', '-')}`);
  return f;
}

describe('keys only', () => {
  it('home, a title, episode 2 paused at 480p, search, a friend, oneself, settings, sign-out', async () => {
    service = await startDemoPlayback();
    home = makeHome();
    app = await launch({ home, env: signInDemo(service, home, kira) });
    const { driver } = app;

    // Home: the page arrives with the focus on its region, named after it.
    await driver.wait(until.elementLocated(By.css('.index-block-content-element-info-title')), WAIT);
    await stop(driver, 'home', /^Главная$/);
    const title = await tabTo(driver, /./);
    await stop(driver, 'first card', new RegExp(title.name));
    await press(driver, Key.ENTER);

    // The anime page: its heading, then its episodes.
    await pageIs(driver, 'anime');
    await stop(driver, 'anime page', new RegExp(title.name));
    // A row's name starts with the number it shows.
    await tabTo(driver, /^2, 2 эпизод/);
    await stop(driver, 'episode 2', /^2, 2 эпизод/);
    await press(driver, Key.ENTER);

    // The player: episode 2 plays; Space pauses it.
    await pageIs(driver, 'player');
    await driver.wait(() => driver.executeScript('const v = document.querySelector(".video_container_video"); return !!v && !v.paused && v.currentTime > 0.5'), 120_000);
    expect((await state(driver)).currentEpisode?.number).toBe(2);
    await press(driver, ' ');
    await driver.wait(() => driver.executeScript('return document.querySelector(".video_container_video").paused'), WAIT);
    await tabTo(driver, /^Настройки плеера/);
    await stop(driver, 'player settings button', /^Настройки плеера/);
    // The panel is a menu: it takes the focus, arrows move in it.
    await press(driver, Key.ENTER);
    await stop(driver, 'settings menu', /Скорость|Качество/);
    for (let i = 0; i < 6 && !/Качество/.test((await focused(driver))?.name ?? ''); i++) await press(driver, Key.ARROW_DOWN);
    await stop(driver, 'quality entry', /Качество/);
    await press(driver, Key.ENTER);
    for (let i = 0; i < 6 && !/^480p/.test((await focused(driver))?.name ?? ''); i++) await press(driver, Key.ARROW_DOWN);
    await stop(driver, '480p', /^480p/);
    await press(driver, Key.ENTER);
    await driver.wait(async () => (await state(driver)).currentQuality?.quality === 480, WAIT, '480p chosen');
    // The panel closed and gave the focus back to the button that opened it.
    await stop(driver, 'back on the settings button', /^Настройки плеера/);
    await tabTo(driver, /Выйти из плеера/);
    await stop(driver, 'leave the player', /Выйти из плеера/);
    await press(driver, Key.ENTER);

    // Search from the sidebar, then a result.
    await pageIs(driver, 'anime');
    await tabTo(driver, /^Поиск$/, { back: true });
    await stop(driver, 'sidebar search', /^Поиск$/);
    await press(driver, Key.ENTER);
    await pageIs(driver, 'search');
    await stop(driver, 'search field', /Название аниме/);
    // The romaji name finds it too; the driver types Latin letters only.
    await press(driver, 'Sekai no Hate');
    await driver
      .wait(async () => (await driver.findElements(By.xpath("//button[contains(@class, 'index-block-content-element-info-title')][contains(., 'Кофейня')]"))).length > 0, WAIT)
      .catch(async (e) => {
        await screenshot(driver, 'keys-failed-search');
        throw e;
      });
    await tabTo(driver, /Кофейня на краю света/);
    await stop(driver, 'search result', /Кофейня на краю света/);
    await press(driver, Key.ENTER);
    await pageIs(driver, 'anime');
    await stop(driver, 'found title', /Кофейня на краю света/);

    // A friend's profile.
    await tabTo(driver, /^Друзья$/, { back: true });
    await press(driver, Key.ENTER);
    await pageIs(driver, 'friends');
    await driver.wait(until.elementLocated(By.css('.friends-block-content .friends-block-element')), WAIT);
    const friend = await tabTo(driver, /, профиль$/);
    await stop(driver, 'a friend', /, профиль$/);
    await press(driver, Key.ENTER);
    await pageIs(driver, 'profile');
    const friendName = friend.name.replace(/, профиль$/, '');
    await stop(driver, 'friend profile', new RegExp(`Профиль @${friendName}`));

    // One's own profile, through the sidebar's user box.
    await tabTo(driver, /^Мой профиль: kira$/, { back: true });
    await stop(driver, 'user box', /^Мой профиль: kira$/);
    await press(driver, Key.ENTER);
    await pageIs(driver, 'profile');
    await stop(driver, 'own profile', /Профиль @kira/);

    // Settings, then sign-out.
    await tabTo(driver, /^Настройки$/, { back: true });
    await stop(driver, 'settings button', /^Настройки$/);
    await press(driver, Key.ENTER);
    await pageIs(driver, 'settings');
    await stop(driver, 'settings page');
    expect(await driver.getTitle()).toBe('Настройки — Velmora');
    await tabTo(driver, /^Выйти из аккаунта$/, { back: true });
    await stop(driver, 'sign-out', /^Выйти из аккаунта$/);
    await press(driver, Key.ENTER);
    await driver.wait(until.elementLocated(By.css('.auth_container_2 input[name="username"]')), WAIT);
    await stop(driver, 'login', /Имя пользователя/);
    console.log(`keys-only walk, ${stops.length} stops:\n  ${stops.join('\n  ')}`);
  });
});
