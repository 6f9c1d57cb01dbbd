// Signing in the three ways against the demo service, in the real window.
import { spawnSync } from 'node:child_process';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { By, Key, until, type WebDriver } from 'selenium-webdriver';
import { ACCOUNTS, publicRecord } from '../devservice/accounts';
import { GOAPP_PATH } from '../devservice/routes/site';
import { startDevService, type DevService } from '../devservice/service';
import { homeWithRecordingBrowser } from './recording-browser';
import { CATALOGUE } from '../devservice/catalogue';
import { appOutput, presetSession, recordIssuedTokens, useOutputKeepingBinary } from './session-helpers';

// Before the harness reads VELMORA_BIN: the app's output must be kept.
useOutputKeepingBinary();
const { BIN, launch, makeHome, screenshot } = await import('./harness');
type App = Awaited<ReturnType<typeof launch>>;

const [demo, kira] = ACCOUNTS;
let service: DevService;
let app: App | undefined;
let issued: string[];

beforeEach(async () => {
  service = await startDevService();
  issued = [];
  recordIssuedTokens(service, issued);
});
afterEach(async () => {
  await app?.quit();
  app = undefined;
  await service.close();
});

const start = (home = makeHome(), env: Record<string, string> = {}, args: string[] = []) =>
  launch({
    home,
    env: { VELMORA_API_URL: service.url, VELMORA_SITE_URL: service.url, VELMORA_MEDIA_URL: service.url, VELMORA_CONSOLE: '1', ...env },
    args,
  });
const userInfo = (driver: WebDriver) =>
  driver.executeScript('return window.__velmoraStore.getState().common.common.userInfo') as Promise<unknown>;

// The form grows in 1.5 s after the screen shows; typing waits for it.
async function loginForm(driver: WebDriver) {
  // Often the first screen after a start: the bundle's first run on a cold machine.
  const box = await driver.wait(until.elementLocated(By.css('.auth_container_2')), 60_000);
  await driver.wait(
    () => driver.executeScript("return arguments[0].getAnimations().every((a) => a.playState === 'finished')", box),
    10_000,
  );
}

async function type(driver: WebDriver, name: string, text: string) {
  const input = await driver.findElement(By.css(`input[name="${name}"]`));
  await input.clear();
  await input.sendKeys(text);
}

// Waits for the button: a change of form may still be on its way to the screen.
const press = async (driver: WebDriver, text: string) =>
  (await driver.wait(until.elementLocated(By.xpath(`//button[normalize-space(.)="${text}"]`)), 10_000)).click();

async function waitForFrame(driver: WebDriver, account = demo) {
  await driver.wait(until.elementLocated(By.css('.page.fs .navigation')), 15_000);
  await driver.wait(async () => ((await userInfo(driver)) as { level?: number } | null)?.level === account.level, 10_000);
  expect(await userInfo(driver)).toEqual(publicRecord(account));
  expect(await driver.findElements(By.css('.auth_container'))).toHaveLength(0);
  const cookies = (await driver.executeScript('return document.cookie')) as string;
  expect(cookies.split('; ').map((c) => c.split('=')[0]).sort()).toEqual(['access', 'refresh', 'refreshTime']);
}

// The question a sign-in link nobody asked for here raises, and its answer.
const DIALOG = By.css('[role="dialog"][aria-modal="true"]');
async function signInQuestion(driver: WebDriver) {
  const dialog = await driver.wait(until.elementLocated(DIALOG), 30_000);
  await driver.wait(until.elementIsVisible(dialog), 10_000);
  return dialog;
}
const answer = async (driver: WebDriver, text: 'Войти' | 'Отмена') =>
  (await (await signInQuestion(driver)).findElement(By.xpath(`.//button[normalize-space(.)="${text}"]`))).click();

function expectNoTokenIn(output: string) {
  expect(issued.length).toBeGreaterThanOrEqual(2);
  for (const token of issued) for (const part of token.split('.')) expect(output).not.toContain(part);
}

describe('signing in', () => {
  it('with a password: a wrong one shows the error line, the right one the page frame', async () => {
    app = await start();
    const { driver, home } = app;
    await loginForm(driver);
    await screenshot(driver, 'login-screen');

    await type(driver, 'username', 'demo');
    await type(driver, 'password', 'wrong');
    await press(driver, 'Войти');
    await driver.wait(until.elementLocated(By.xpath('//p[.="Ошибка авторизации. Проверьте данные"]')), 10_000);
    // The name stays; the password is emptied and takes the keys.
    expect(await (await driver.findElement(By.css('input[name="username"]'))).getAttribute('value')).toBe('demo');
    expect(await (await driver.findElement(By.css('input[name="password"]'))).getAttribute('value')).toBe('');
    expect(await driver.executeScript('return document.activeElement.name')).toBe('password');
    await screenshot(driver, 'login-error');

    await driver.switchTo().activeElement().sendKeys('demo', Key.ENTER);
    await waitForFrame(driver);
    expect(await driver.findElement(By.css('.navigation-button.active')).getText()).toContain('home');
    await screenshot(driver, 'login-signed-in');
    await app.quit();
    app = undefined;
    expectNoTokenIn(appOutput(home));
  });

  it('with a code sent by e-mail, typed with the letters the code check drops', async () => {
    app = await start();
    const { driver } = app;
    await loginForm(driver);
    await press(driver, 'Вы также можете использовать другие методы авторизации');
    await press(driver, 'с Email');
    await type(driver, 'email', kira.email);
    await press(driver, 'Продолжить');
    const codeField = await driver.wait(until.elementLocated(By.css('input[name="password"]')), 10_000);
    expect(service.control.mails.map((m) => m.to)).toEqual([kira.email]);
    const { code, link } = service.control.mails[0];
    expect(link).toBe(`${service.url}auth/email?code=${code}`);
    await codeField.sendKeys(`L${code}r`);
    await press(driver, 'Продолжить');
    await waitForFrame(driver, kira);
  });

  it('in the browser: the web site page, then its velm: link handed over by a second start', async () => {
    const browser = homeWithRecordingBrowser(makeHome());
    app = await start(browser.home, { XDG_CONFIG_HOME: browser.configHome });
    const { driver, env, home } = app;
    await loginForm(driver);
    await press(driver, 'Вы также можете использовать другие методы авторизации');
    await press(driver, 'через браузер');
    await press(driver, 'Авторизоваться через браузер');
    await driver.wait(() => browser.opened().length === 1, 10_000);
    const page = browser.opened()[0];
    expect(page).toBe(`${service.url}${GOAPP_PATH}`);

    // What the browser does: the page's form, then the link its answer opens.
    expect((await fetch(page)).status).toBe(200);
    const answer = await fetch(page, {
      method: 'POST',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
      body: new URLSearchParams({ username: 'demo', password: 'demo' }).toString(),
    });
    const link = /id="app-link" href="([^"]+)"/.exec(await answer.text())![1].replaceAll('&amp;', '&');
    expect(link).toMatch(/^velm:\/\/auth\?access=[^&]+&refresh=[^&]+$/);

    const second = spawnSync(BIN, [link], { env, timeout: 60_000 });
    expect(second.status).toBe(0);
    // The user asked for it here: signed in at once, nothing asked.
    await waitForFrame(driver);
    expect(await driver.findElements(DIALOG)).toHaveLength(0);
    expect(await driver.getCurrentUrl()).toBe('velmora://localhost/');
    await app.quit();
    app = undefined;

    const output = appOutput(home);
    expect(output).toContain('A new app instance was opened with');
    expect(output).toContain('Deep link opened: velm://auth');
    expectNoTokenIn(output);
  });
});

describe('a sign-in link nobody asked for here', () => {
  it('while signed in changes nothing until the user confirms it; then it is a sign-out and a sign-in', async () => {
    const home = makeHome();
    presetSession(home, service.tokens.pair(kira.id));
    app = await start(home);
    const { driver, env } = app;
    await waitForFrame(driver, kira);
    const cookiesBefore = (await driver.executeScript('return document.cookie')) as string;

    // What any web page could open: a link with tokens of its own account.
    const { accessToken, refreshToken } = service.tokens.pair(demo.id);
    const second = spawnSync(BIN, [`velm://auth?access=${accessToken}&refresh=${refreshToken}`], { env, timeout: 60_000 });
    expect(second.status).toBe(0);
    const dialog = await signInQuestion(driver);
    expect(await dialog.getText()).toContain('Войти в аккаунт demo?');
    expect(await dialog.getText()).toContain('Текущий аккаунт будет закрыт.');
    // The keyboard is in the dialog, on "Отмена".
    expect(await driver.executeScript('return document.activeElement.textContent')).toBe('Отмена');
    await screenshot(driver, 'sign-in-link-question');
    expect(await userInfo(driver)).toEqual(publicRecord(kira));
    expect(await driver.executeScript('return document.cookie')).toBe(cookiesBefore);

    // "Отмена" keeps kira; the same link again, and "Войти", signs demo in.
    await answer(driver, 'Отмена');
    await driver.wait(async () => (await driver.findElements(DIALOG)).length === 0, 10_000);
    expect(await userInfo(driver)).toEqual(publicRecord(kira));
    expect(spawnSync(BIN, [`velm://auth?access=${accessToken}&refresh=${refreshToken}`], { env, timeout: 60_000 }).status).toBe(0);
    await answer(driver, 'Войти');
    await waitForFrame(driver, demo);
    expect(await driver.executeScript('return document.cookie')).toContain(`refresh=${refreshToken}`);
    await app.quit();
    app = undefined;
    expectNoTokenIn(appOutput(home));
  });
});

// A link opened while the program is closed starts it with the link as its
// argument; the page asks for it once it listens.
describe('a link the program was started with', () => {
  // The page's console lines, as WebKit writes them ("CONSOLE LOG …").
  const routedLines = (output: string, start: string) =>
    output
      .split('\n')
      .filter((l) => l.includes(`Deep link opened: ${start}`))
      .map((l) => l.slice(l.indexOf('Deep link opened:')).trim());

  it('a sign-in link signs the user in, once, after the user says so', async () => {
    const { accessToken, refreshToken } = service.tokens.pair(demo.id);
    const home = makeHome();
    app = await start(home, {}, [`velm://auth?access=${accessToken}&refresh=${refreshToken}`]);
    // No browser sign-in of this copy's: it asks first.
    const dialog = await signInQuestion(app.driver);
    expect(await dialog.getText()).toContain('Войти в аккаунт demo?');
    await answer(app.driver, 'Войти');
    await waitForFrame(app.driver);
    await screenshot(app.driver, 'start-link-signed-in');
    await app.quit();
    app = undefined;

    const output = appOutput(home);
    expect(routedLines(output, 'velm://auth')).toEqual(['Deep link opened: velm://auth']);
    expectNoTokenIn(output);
  });

  it('a title link opens the title', async () => {
    const home = makeHome();
    presetSession(home, service.tokens.pair(kira.id));
    const title = CATALOGUE[2];
    app = await start(home, { VELMORA_IMAGE_PROXY_URL: `${service.url}proxy?url=` }, [`velm://anime?id=${title.id}`]);
    const { driver } = app;
    await driver.wait(
      async () =>
        (await driver.executeScript(`return document.querySelector('.immersive-list .title-content-title')?.textContent ?? null`)) ===
        title.titles.russian,
      20_000,
    );
    await screenshot(driver, 'start-link-title');
    await app.quit();
    app = undefined;
    expect(routedLines(appOutput(home), 'velm://anime')).toEqual([`Deep link opened: velm://anime?id=${title.id}`]);
  });
});
