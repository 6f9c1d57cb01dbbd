import { spawnSync } from 'node:child_process';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterEach, describe, expect, it } from 'vitest';
import { By, until, type WebDriver } from 'selenium-webdriver';
import { ACCOUNTS, publicRecord, type Account } from '../devservice/accounts';
import { startDevService, type DevService } from '../devservice/service';
import { appOutput, presetCacheFile, presetSession, recordIssuedTokens, useOutputKeepingBinary } from './session-helpers';

// Before the harness reads VELMORA_BIN: the app's console must be kept.
useOutputKeepingBinary();
const { BIN, launch, makeHome, pointTo, screenshot } = await import('./harness');
type App = Awaited<ReturnType<typeof launch>>;

const [demo, kira] = ACCOUNTS;
const report = { anime_id: 21, episode: 3, translation: 610, time: 42, agent: 'Desktop App', anime_title: 'Ван-Пис' };

let service: DevService;
let app: App | undefined;
// Every token the services hand out, to look for in the app's output.
const issued: string[] = [];

async function startService(options: { port?: number; keyFile?: string } = {}) {
  const s = await startDevService(options);
  recordIssuedTokens(s, issued);
  return s;
}

afterEach(async () => {
  await app?.quit();
  app = undefined;
  await service?.close();
  issued.length = 0;
});

const start = (home: string) =>
  launch({ home, env: { VELMORA_API_URL: service.url, VELMORA_EVENTS_URL: service.eventsUrl, VELMORA_CONSOLE: '1' } });

function signedInHome(account: Account) {
  const home = makeHome();
  presetSession(home, service.tokens.pair(account.id));
  presetCacheFile(home, 'userinfo.json', publicRecord(account));
  return home;
}

const events = () => service.control.events;
const accepted = () => events().handshakes.filter((h) => h.status === 101);
const openAs = (driver: WebDriver, users: string[], timeout = 60_000) =>
  driver.wait(() => JSON.stringify(events().open()) === JSON.stringify(users), timeout, `open connections: ${users}`);
const sendReport = (driver: WebDriver) =>
  driver.executeScript(
    'window.__velmoraCalls.sendEventsMessage(JSON.stringify({ key: "send_watch_data", value: arguments[0] }))',
    report,
  );
// The service sees a new connection a moment before the page holds it, so a
// report sent in that moment goes to the old one: send until one arrives.
const reportUntilReceived = (driver: WebDriver) =>
  driver.wait(async () => {
    await sendReport(driver);
    const end = Date.now() + 1000;
    while (Date.now() < end && events().reports.length === 0) await new Promise((ok) => setTimeout(ok, 50));
    return events().reports.length > 0;
  }, 60_000);
const occurrences = (text: string, part: string) => text.split(part).length - 1;

function expectNoTokenIn(output: string) {
  expect(issued.length).toBeGreaterThan(0);
  for (const token of issued) for (const part of token.split('.')) expect(output).not.toContain(part);
}

// The waits between tries: 3 s, then 6 s and 12 s with their jitter; the
// upper ends leave room for a slow handshake.
const BACK_OFF_MS = [
  [2900, 6000],
  [4700, 10_200],
  [9500, 17_400],
];
function expectBackOff(gaps: number[]) {
  gaps.forEach((gap, i) => {
    expect(gap).toBeGreaterThanOrEqual(BACK_OFF_MS[i][0]);
    expect(gap).toBeLessThan(BACK_OFF_MS[i][1]);
  });
}

describe('the live events channel', () => {
  it('opens with the user token, carries reports, logs service messages, comes back after a cut and a service restart', async () => {
    const keyFile = join(mkdtempSync(join(tmpdir(), 'events-key-')), 'signing.key');
    service = await startService({ keyFile });
    const home = signedInHome(demo);
    app = await start(home);
    const { driver } = app;

    await openAs(driver, ['demo']);
    expect(events().handshakes.map((h) => [h.user, h.status])).toEqual([['demo', 101]]);
    await reportUntilReceived(driver);
    expect(events().reports[0]).toEqual({ user: 'demo', value: report });
    expect(events().reports.every((r) => r.user === 'demo')).toBe(true);
    events().broadcast('{"type":"friend_online","data":{"name":"kira"}}');

    // A cut without a close frame reaches the UI as an error text: it reconnects after 3 s.
    const cut = Date.now();
    expect(events().drop('terminate')).toBe(1);
    await openAs(driver, ['demo']);
    expect(accepted()).toHaveLength(2);
    expect(accepted()[1].at - cut).toBeGreaterThanOrEqual(2900);

    // The service goes away and comes back on the same port with the same key.
    const port = Number(new URL(service.url).port);
    await service.close();
    service = await startService({ port, keyFile });
    await openAs(driver, ['demo'], 60_000);
    await reportUntilReceived(driver);
    expect(events().reports.every((r) => r.user === 'demo')).toBe(true);
    await screenshot(driver, 'events-reconnected');

    await app.quit();
    app = undefined;
    const output = appOutput(home);
    expect(occurrences(output, '✅ WebSocket подключен')).toBe(3);
    expect(output).toContain('📩 Сообщение от сервера:');
    expect(output).toContain('friend_online');
    expect(occurrences(output, '🔄 Повторное подключение...')).toBeGreaterThanOrEqual(2);
    expectNoTokenIn(output);
  });

  it('comes back after the service closes it (going away, then an internal error); the wait grows while connections do not last', async () => {
    service = await startService();
    const home = signedInHome(demo);
    app = await start(home);
    const { driver } = app;
    await openAs(driver, ['demo']);

    // A deploy: the service says it is going away. Back after 3 s.
    const away = Date.now();
    expect(events().drop('close', 1001, 'Server going away')).toBe(1);
    await openAs(driver, ['demo']);
    expect(accepted()).toHaveLength(2);
    const firstGap = accepted()[1].at - away;
    expect(firstGap).toBeGreaterThanOrEqual(2900);
    expect(firstGap).toBeLessThan(6000);

    // At once an internal error ends that one too: it had not stayed up 30 s,
    // so the wait is the next step of the back-off, 6 s with its jitter.
    const broken = Date.now();
    expect(events().drop('close', 1011, 'Internal error')).toBe(1);
    await openAs(driver, ['demo']);
    expect(accepted()).toHaveLength(3);
    const secondGap = accepted()[2].at - broken;
    expect(secondGap).toBeGreaterThanOrEqual(4700);
    expect(secondGap).toBeLessThan(10_200);

    // Reports travel on the newest connection; nothing shows on screen.
    events().reports.length = 0;
    await reportUntilReceived(driver);
    expect(events().reports.every((r) => r.user === 'demo')).toBe(true);
    expect(await driver.findElements(By.css('.page.fs'))).toHaveLength(1);
    await screenshot(driver, 'events-after-server-closes');

    await app.quit();
    app = undefined;
    const output = appOutput(home);
    // The two close frames arrive as items of type Close: logged, then a reconnect.
    expect(output.match(/📩 Сообщение от сервера: .* Close /g)).toHaveLength(2);
    expect(occurrences(output, '🔄 Повторное подключение...')).toBe(2);
    expect(occurrences(output, '✅ WebSocket подключен')).toBe(3);
    expectNoTokenIn(output);
  });

  it('a service that accepts and cuts at once is retried after waits that double, not every 3 s', async () => {
    service = await startService();
    events().cutRightAfterOpen(3);
    const home = signedInHome(kira);
    app = await start(home);
    const { driver } = app;

    // Three connections cut right after their handshake, then one that stays.
    await openAs(driver, ['kira']);
    const times = accepted().map((h) => h.at);
    expect(times).toHaveLength(4);
    const gaps = times.slice(1).map((t, i) => t - times[i]);
    expectBackOff(gaps);
    await reportUntilReceived(driver);
    expect(events().reports.every((r) => r.user === 'kira')).toBe(true);

    await app.quit();
    app = undefined;
    const output = appOutput(home);
    expect(occurrences(output, '✅ WebSocket подключен')).toBe(4);
    expect(occurrences(output, '🔄 Повторное подключение...')).toBe(3);
    expectNoTokenIn(output);
  });

  it('refused handshakes are retried after 3 s, then after waits that double (±20 %), until the service accepts', async () => {
    service = await startService();
    events().refuseHandshakes(503);
    const home = signedInHome(kira);
    app = await start(home);
    const { driver } = app;

    await driver.wait(() => events().handshakes.length >= 3, 60_000);
    events().acceptHandshakes();
    await openAs(driver, ['kira']);
    const times = events().handshakes.map((h) => h.at);
    const gaps = times.slice(1).map((t, i) => t - times[i]);
    // Three refusals, then the one that opens.
    expect(gaps).toHaveLength(3);
    expectBackOff(gaps);
    expect(events().handshakes.slice(0, 3).map((h) => [h.user, h.status])).toEqual([
      ['kira', 503],
      ['kira', 503],
      ['kira', 503],
    ]);
    // No failure of the channel shows: the page frame is on screen as usual.
    expect(await driver.findElements(By.css('.page.fs'))).toHaveLength(1);
    await screenshot(driver, 'events-after-refusals');

    await app.quit();
    app = undefined;
    const output = appOutput(home);
    expect(occurrences(output, '❌ Ошибка при подключении:')).toBe(gaps.length);
    expect(occurrences(output, '🔄 Повторное подключение...')).toBe(gaps.length);
    expect(output).toContain('✅ WebSocket подключен');
    expectNoTokenIn(output);
  });

  it('signing out and in as another user opens a channel with the new token; reports travel as the new user', async () => {
    service = await startService();
    const home = signedInHome(demo);
    app = await start(home);
    const { driver } = app;
    await openAs(driver, ['demo']);

    // A shortcut past the app's own sign-out: an answer of the first session
    // may still land and sign the user in again, so sign out until it holds.
    await driver.wait(async () => {
      await driver.executeScript(`
        for (const name of ['access', 'refresh', 'refreshTime']) document.cookie = name + '=; max-age=-1';
        window.__velmoraStore.dispatch({ type: 'common/setUserInfo', payload: undefined });`);
      await driver.sleep(300);
      return (await driver.findElements(By.css('.auth_container'))).length === 1;
    }, 10_000, 'signed out');
    await openAs(driver, []);
    expect(await driver.findElements(By.css('.auth_container'))).toHaveLength(1);

    const { accessToken, refreshToken } = service.tokens.pair(kira.id);
    await driver.executeScript(
      `document.cookie = 'access=' + arguments[0] + '; max-age=43200';
       document.cookie = 'refresh=' + arguments[1] + '; max-age=604800';
       window.__velmoraStore.dispatch({ type: 'common/setUserInfo', payload: arguments[2] });`,
      accessToken,
      refreshToken,
      publicRecord(kira),
    );
    await openAs(driver, ['kira']);
    // The service sees the connection a moment before the page holds it, and a
    // send with nothing held is dropped: send until one arrives, as the player
    // sends every 14.1 s.
    await driver.wait(async () => {
      await sendReport(driver);
      await driver.sleep(200);
      return events().reports.length > 0;
    }, 10_000, 'a report');
    expect(events().reports.length).toBeGreaterThan(0);
    for (const r of events().reports) expect(r).toEqual({ user: 'kira', value: report });
    expect(accepted().map((h) => h.user)).toEqual(['demo', 'kira']);
    await screenshot(driver, 'events-second-user');

    await app.quit();
    app = undefined;
    expectNoTokenIn(appOutput(home));
  });

  it('a browser link for another account while signed in switches: the service sees the new connection, not the old', async () => {
    service = await startService();
    const home = signedInHome(demo);
    app = await start(home);
    const { driver, env } = app;
    await openAs(driver, ['demo']);
    // Signed in as the first user on the settings page.
    // The user box shows while the pointer is over the sidebar.
    await pointTo(driver, { origin: await driver.findElement(By.css('.navigation')) });
    const box = await driver.findElement(By.css('.nav-user'));
    await driver.wait(async () => (await box.getCssValue('opacity')) === '1', 10_000, 'the user box shown');
    const settings = await driver.findElement(By.css('.nav-user-settings'));
    await pointTo(driver, { origin: settings });
    await settings.click();
    await driver.wait(async () => (await driver.findElements(By.css('.settings-page'))).length > 0, 30_000, 'settings page');

    const { accessToken, refreshToken } = service.tokens.pair(kira.id);
    const second = spawnSync(BIN, [`velm://auth?access=${accessToken}&refresh=${refreshToken}`], { env, timeout: 60_000 });
    expect(second.status, String(second.stderr)).toBe(0);
    // A link nobody asked for here: the user confirms it.
    const confirm = await driver.wait(
      until.elementLocated(By.xpath('//*[@role="dialog"]//button[normalize-space(.)="Войти"]')),
      30_000,
    );
    await confirm.click();

    await openAs(driver, ['kira']);
    await driver.wait(
      async () =>
        (await driver.executeScript(`return document.querySelector('.nav-user-info-username')?.textContent`)) === kira.username,
      30_000,
      'the new user in the sidebar',
    );
    await reportUntilReceived(driver);
    for (const r of events().reports) expect(r).toEqual({ user: 'kira', value: report });
    expect(accepted().map((h) => h.user)).toEqual(['demo', 'kira']);
    // The sign-in starts at the home page.
    await driver.wait(
      async () => (await driver.findElements(By.css('.navigation-button.active'))).length === 1,
      30_000,
      'an active sidebar entry',
    );
    expect(await driver.executeScript(`return document.querySelector('.navigation-button.active').textContent`)).toBe('homeГлавная');
    expect(await driver.findElements(By.css('.settings-page'))).toHaveLength(0);
    await screenshot(driver, 'events-switched-by-link');

    await app.quit();
    app = undefined;
    expectNoTokenIn(appOutput(home));
  });
});
