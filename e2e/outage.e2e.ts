// A dropped network while an episode plays: the demo service stopped (its
// process halted, then continued) or gone (its port closed, then open again
// on the same address). The video plays on from its buffer, shows that it
// waits once that runs dry, and goes on by itself when the service is back;
// the session survives an access token that ran out meanwhile, and the
// newest save reaches the service afterwards.
import { describe, expect, it } from 'vitest';
import { By, until, type WebDriver } from 'selenium-webdriver';
import { ACCOUNTS } from '../devservice/accounts';
import { SERVICE_UNREACHABLE_TEXT } from '../ui/core/ServiceUnreachable';
import { appOutput, useOutputKeepingBinary } from './session-helpers';

useOutputKeepingBinary();
const { dispatch, eventually, openAnimePage, pointTo, screenshot, serviceProcessSuite } = await import('./harness');

const SERIES_ID = 3; // episode 1 is 150 s long, no saved position
const NETWORK_MESSAGE = 'Произошла ошибка сети.';
const [demo] = ACCOUNTS;

interface Save {
  user: string;
  body: { anime_id?: number; number?: number; time?: number };
}
interface Logged {
  method: string;
  path: string;
  authorized: boolean;
  status?: number;
}

const suite = serviceProcessSuite();
const service = () => suite.service;

interface VideoState {
  time: number;
  paused: boolean;
  readyState: number;
  spinner: boolean;
  alert: string;
}

const videoState = (driver: WebDriver) =>
  driver.executeScript(`
    const v = document.querySelector('.video_container_video');
    return v && { time: v.currentTime, paused: v.paused, readyState: v.readyState,
      spinner: document.querySelector('.video_container_spinner') !== null,
      alert: document.querySelector('.player_alert')?.textContent ?? '' };
  `) as Promise<VideoState | null>;

async function until_(driver: WebDriver, what: string, check: (s: VideoState) => boolean, ms: number): Promise<VideoState> {
  let last: VideoState | null = null;
  await driver
    .wait(async () => {
      last = await videoState(driver);
      return last !== null && check(last);
    }, ms)
    .catch((error: unknown) => {
      const log = suite.app ? appOutput(suite.app.home).split('\n').filter((l) => !l.includes('FRAG_LOADING')) : [];
      throw new Error(`${String(error)}: ${what}; last state ${JSON.stringify(last)}\n${log.slice(-40).join('\n')}`);
    });
  return last!;
}

async function watchSeries(): Promise<WebDriver> {
  const { driver } = await suite.signIn();
  await openAnimePage(driver, SERIES_ID);
  const button = await driver.wait(until.elementLocated(By.css('.watch_button')), 30_000);
  await driver.wait(async () => (await button.getText()) === 'Смотреть', 30_000);
  await button.click();
  const close = await driver.wait(until.elementLocated(By.xpath("//button[text()='Закрыть']")), 30_000);
  await close.click();
  await until_(driver, 'playing', (s) => !s.paused && s.readyState >= 2 && s.time > 2, 120_000);
  return driver;
}

// The outage lasts until the buffer ran dry and the player showed that it
// waits; then the service comes back and the video must go on by itself.
async function throughOutage(driver: WebDriver, name: string, begin: () => Promise<void> | void, end: () => Promise<void> | void) {
  const start = await videoState(driver);
  await begin();
  const outageAt = Date.now();
  // Plays on from the buffer for a while, then waits with a sign of it.
  const dry = await until_(driver, 'the buffer running dry', (s) => s.readyState < 3 && s.spinner, 150_000);
  const playedOn = dry.time - start!.time;
  await driver.executeAsyncScript('setTimeout(arguments[0], 5000)');
  const waiting = (await videoState(driver))!;
  expect(waiting.spinner).toBe(true);
  expect(Math.abs(waiting.time - dry.time)).toBeLessThan(1);
  await pointTo(driver, { origin: await driver.findElement(By.css('.video_container')) });
  await screenshot(driver, `player-outage-${name}`);
  await end();
  const backAt = Date.now();
  const resumed = await until_(driver, 'playing again', (s) => s.time > waiting.time + 1 && !s.spinner, 90_000);
  console.log(
    `${name}: played on ${playedOn.toFixed(1)} s from the buffer, outage ${((backAt - outageAt) / 1000).toFixed(1)} s, ` +
      `moving again ${((Date.now() - backAt) / 1000).toFixed(1)} s after the service came back`,
  );
  expect(playedOn).toBeGreaterThan(5);
  // The same place, not the start over.
  expect(resumed.time).toBeLessThan(waiting.time + 15);
  return waiting.time;
}

describe('a dropped network while an episode plays', () => {
  it('the service gone (port closed, then open again): plays from the buffer, waits visibly, goes on at the same place; the session and the newest save survive an access token that ran out meanwhile', async () => {
    const driver = await watchSeries();
    const requestsBefore = (await service().control<Logged[]>('_control/requests')).length;
    const savesBefore = (await service().control<{ saves: Save[] }>('_control/playback')).saves.length;
    const stoppedAt = await throughOutage(
      driver,
      'gone',
      async () => {
        await service().goAway();
        // The access token the page holds runs out during the outage.
        const shortLived = service().tokens(8).issue('access', demo.id);
        await driver.executeScript(`document.cookie = 'access=' + arguments[0] + '; max-age=8'`, shortLived);
      },
      () => service().comeBack(),
    );
    // Still signed in, on the player.
    expect(await driver.executeScript('return window.__velmoraStore.getState().common.common.userInfo?.username')).toBe(demo.username);
    expect(await driver.findElements(By.css('.video_container'))).toHaveLength(1);
    // The access token was renewed once the service answered, and a save of
    // this episode from where it stopped came under the same user.
    const renewed = await eventually(async () => {
      const log = (await service().control<Logged[]>('_control/requests')).slice(requestsBefore);
      return log.some((r) => r.path === 'users/auth/access' && r.status !== undefined && r.status >= 200 && r.status < 300);
    }, 30_000);
    expect(renewed).toBe(true);
    let saves: Save[] = [];
    await eventually(async () => {
      saves = (await service().control<{ saves: Save[] }>('_control/playback')).saves.slice(savesBefore);
      return saves.some((s) => Number(s.body.time) >= Math.floor(stoppedAt) - 1);
    }, 40_000);
    expect(saves.length).toBeGreaterThan(0);
    expect(saves.every((s) => s.user === demo.id && s.body.anime_id === SERIES_ID && s.body.number === 1)).toBe(true);
    expect(saves.some((s) => Number(s.body.time) >= Math.floor(stoppedAt) - 1)).toBe(true);
  }, 900_000);

  it('the service stopped (process halted, then continued): plays from the buffer, waits visibly, goes on at the same place', async () => {
    const driver = await watchSeries();
    await throughOutage(driver, 'stalled', () => service().stall(), () => service().goOn());
  }, 900_000);

  // Stopped, the service takes the connection and never answers: the
  // request's own time limit is far longer than the message may wait.
  it.each([
    ['gone', () => service().goAway(), () => service().comeBack()],
    ['stopped', () => service().stall(), () => service().goOn()],
  ])('a player opened while the service is %s says so within seconds and starts by itself once the service is back', async (how, away, back) => {
    const { driver } = await suite.signIn();
    await openAnimePage(driver, SERIES_ID);
    const button = await driver.wait(until.elementLocated(By.css('.watch_button')), 30_000);
    await driver.wait(async () => (await button.getText()) === 'Смотреть', 30_000);
    await away();
    let cameBack = false;
    try {
      await button.click();
      const openedAt = Date.now();
      const close = await driver.wait(until.elementLocated(By.xpath("//button[text()='Закрыть']")), 30_000);
      await close.click();
      await until_(driver, 'the network message', (s) => s.alert === NETWORK_MESSAGE, 10_000);
      const saidAfter = Date.now() - openedAt;
      await screenshot(driver, `player-opened-service-${how}`);
      // Away for longer than the back-off's longest wait, with nothing clicked.
      await driver.executeAsyncScript('setTimeout(arguments[0], 8000)');
      expect(await driver.findElements(By.css('.video_container'))).toHaveLength(1);
      await back();
      cameBack = true;
      const backAt = Date.now();
      await until_(driver, 'the picture moving', (s) => !s.paused && s.readyState >= 2 && s.time > 0.5, 10_000);
      const movingAfter = Date.now() - backAt;
      console.log(`service ${how}: network message ${(saidAfter / 1000).toFixed(1)} s after opening; picture moving ${(movingAfter / 1000).toFixed(1)} s after the service came back`);
      await screenshot(driver, `player-opened-service-${how}-back`);
      const played = (await driver.executeScript('return window.__velmoraStore.getState().common.common.currentEpisode?.number')) as number;
      expect(played).toBe(1);
    } finally {
      if (!cameBack) await back();
    }
  }, 900_000);

  it('with the service away, the player, the title page and the friends page say that it cannot be reached', async () => {
    const driver = await watchSeries();
    await service().goAway();
    try {
      // Another episode: its sources cannot be asked for.
      const episodes = (await driver.executeScript('return window.__velmoraStore.getState().common.common.currentEpisodes')) as Array<{ number: number }>;
      await dispatch(driver, 'common/setCurrentEpisode', episodes.find((e) => e.number === 2));
      await until_(driver, 'the network message', (s) => s.alert === NETWORK_MESSAGE && !s.spinner, 60_000);
      await screenshot(driver, 'player-service-away');
      await dispatch(driver, 'common/setCurrentEpisodes', undefined);
      await openAnimePage(driver, SERIES_ID);
      await driver.wait(until.elementLocated(By.xpath(`//*[text()='${SERVICE_UNREACHABLE_TEXT}']`)), 60_000);
      await screenshot(driver, 'anime-service-away');
      await dispatch(driver, 'common/setPage', 'friends');
      await driver.wait(until.elementLocated(By.xpath(`//*[contains(@class, 'friends-block-content')]//*[text()='${SERVICE_UNREACHABLE_TEXT}']`)), 60_000);
      await screenshot(driver, 'friends-service-away');
    } finally {
      await service().comeBack();
    }
  }, 900_000);
});
