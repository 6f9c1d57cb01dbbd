// The user's place survives the moments a user stops watching: the window
// closed from its title bar, another episode picked, a service that answers
// nothing while the window closes, and a saved place past an episode's end.
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { afterEach, describe, expect, it } from 'vitest';
import { By, until, type WebDriver } from 'selenium-webdriver';
import { appOutput, useOutputKeepingBinary } from './session-helpers';

useOutputKeepingBinary();
const { eventually, openAnimePage, playbackSuite, pointTo, screenshot } = await import('./harness');
const { appWindow } = await import('./windows');

// Several episodes, AniDUB in the first two, no saved position; episode 1 is 150 s long.
const SERIES_ID = 3;
// The demo user's newest save: 12:34 of episode 5 of this title, a 60 s episode.
const PAST_END_ID = 2;
const SAVE = 'episodes/saves/save';

const suite = playbackSuite();
afterEach(async () => {
  await suite.quit();
  // Faults, held answers and the saves of this test go: the next starts from the demo's own.
  suite.service.control.reset();
});

interface VideoState {
  time: number;
  duration: number;
  paused: boolean;
  readyState: number;
}

const videoState = (driver: WebDriver) =>
  driver.executeScript(`
    const v = document.querySelector('.video_container_video');
    return v && { time: v.currentTime, duration: v.duration, paused: v.paused, readyState: v.readyState };
  `) as Promise<VideoState | null>;

async function playingBeyond(driver: WebDriver, seconds: number, timeout = 120_000): Promise<VideoState> {
  let last: VideoState | null = null;
  await driver
    .wait(async () => {
      last = await videoState(driver);
      return last !== null && !last.paused && last.readyState >= 2 && last.time > seconds;
    }, timeout)
    .catch((error: unknown) => {
      const log = suite.app ? appOutput(suite.app.home).split('\n').filter((l) => !l.includes('FRAG_LOADING')) : [];
      throw new Error(`${String(error)}: playback past ${seconds} s; last state ${JSON.stringify(last)}\n${log.slice(-30).join('\n')}`);
    });
  return last!;
}

// The demo user, signed in, watching `animeId` from its watch button.
async function watch(animeId: number, label: (text: string) => boolean): Promise<WebDriver> {
  const { driver } = await suite.signIn();
  await openAnimePage(driver, animeId);
  const button = await driver.wait(until.elementLocated(By.css('.watch_button')), 30_000);
  await driver.wait(async () => label(await button.getText()), 30_000);
  await button.click();
  const close = await driver.wait(until.elementLocated(By.xpath("//button[text()='Закрыть']")), 30_000);
  await close.click();
  return driver;
}

const savesOf = (from: number, episode: number) =>
  suite.service.control.playback.saves.slice(from).filter((s) => s.body.anime_id === SERIES_ID && s.body.number === episode);

// Clicks the title bar's close; gives where the video was (between `from`,
// read just before, and `to`, as far as it can have played until the click
// landed) and the milliseconds until the window was gone.
async function closeFromTitleBar(driver: WebDriver): Promise<{ from: number; to: number; goneMs: number }> {
  const window = await appWindow(suite.app!);
  const close = await driver.findElement(By.xpath("//button[contains(@class, 'titlebar-button')][normalize-space(.)='close']"));
  const read = Date.now();
  const from = (await videoState(driver))!.time;
  const clicked = Date.now();
  // The window goes from the screen while the driver still waits on its
  // click, which then may report an error; the window's state below decides.
  // So the screen is watched from the click on, not from the driver's answer.
  const clicking = close.click().catch((error: unknown) => console.log(`the click reported: ${String(error).split('\n')[0]}`));
  const to = from + (Date.now() - read) / 1000;
  // Gone from the screen: unmapped, or destroyed.
  let goneAt = 0;
  const gone = await eventually(() => {
    let viewable = false;
    try {
      viewable = execFileSync('xwininfo', ['-id', window], { encoding: 'utf8', timeout: 10_000, stdio: ['ignore', 'pipe', 'ignore'] }).includes('IsViewable');
    } catch {
      // no such window any more
    }
    if (!viewable) goneAt = Date.now();
    return !viewable;
  }, 30_000);
  await clicking;
  expect(gone).toBe(true);
  return { from, to, goneMs: goneAt - clicked };
}

describe('the last save', () => {
  it('closing the window at about 40 s: the service holds a save of where the video was', async () => {
    const driver = await watch(SERIES_ID, (t) => t === 'Смотреть');
    await playingBeyond(driver, 40);
    const from = suite.service.control.playback.saves.length;
    const closed = await closeFromTitleBar(driver);
    console.log(`window gone ${closed.goneMs} ms after the close, the video between ${closed.from.toFixed(2)} and ${closed.to.toFixed(2)} s`);
    expect(await eventually(() => savesOf(from, 1).length > 0, 10_000)).toBe(true);
    const last = savesOf(from, 1).at(-1)!;
    expect(last.body).toMatchObject({ translation: 'AniDUB', duration: 150 });
    expect(Number(last.body.time)).toBeGreaterThanOrEqual(closed.from - 1);
    expect(Number(last.body.time)).toBeLessThanOrEqual(closed.to + 1);
  }, 600_000);

  it('picking episode 2 at about 30 s of episode 1: episode 1 is saved there, and episode 2 plays from its own start', async () => {
    const driver = await watch(SERIES_ID, (t) => t === 'Смотреть');
    await playingBeyond(driver, 30);
    const from = suite.service.control.playback.saves.length;
    await pointTo(driver, { origin: await driver.findElement(By.css('.video_container')) });
    const next = await driver.wait(until.elementLocated(By.xpath("//*[contains(@class, 'player_text_button')][contains(., '2 серия')]")), 10_000);
    const read = Date.now();
    const at = (await videoState(driver))!.time;
    await next.click();
    const upTo = at + (Date.now() - read) / 1000;
    expect(await eventually(() => savesOf(from, 1).length > 0, 10_000)).toBe(true);
    const saved = Number(savesOf(from, 1)[0].body.time);
    expect(saved).toBeGreaterThanOrEqual(at - 1);
    expect(saved).toBeLessThanOrEqual(upTo + 1);
    const second = await playingBeyond(driver, 0.5);
    expect(second.duration).toBeLessThan(100);
    expect(second.time).toBeLessThan(10);
    expect(savesOf(from, 2).every((s) => Number(s.body.time) < 60)).toBe(true);
  }, 600_000);

  it('a service that answers nothing: the window is still gone within 1.5 s of the close', async () => {
    const driver = await watch(SERIES_ID, (t) => t === 'Смотреть');
    await playingBeyond(driver, 3);
    suite.service.control.addFault({ path: SAVE, hold: true });
    const pid = suite.app!.appPid()!;
    const { goneMs } = await closeFromTitleBar(driver);
    console.log(`window gone ${goneMs} ms after the close, the save held by the service`);
    expect(suite.service.control.heldCount(SAVE)).toBeGreaterThanOrEqual(1);
    expect(goneMs).toBeLessThan(1500);
    // And the program does not linger on the held save.
    const ended = () => {
      try {
        return readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1]?.startsWith('Z') ?? true;
      } catch {
        return true;
      }
    };
    expect(await eventually(ended, 10_000)).toBe(true);
  }, 600_000);
});

describe('a saved place past the end of an episode', () => {
  it('starts the episode from its beginning instead of a player that never loads', async () => {
    const driver = await watch(PAST_END_ID, (t) => t.startsWith('5 эп.'));
    const playing = await playingBeyond(driver, 1, 60_000);
    expect(playing.duration).toBeLessThan(100);
    expect(playing.time).toBeLessThan(30);
    expect(await driver.executeScript('return window.__velmoraStore.getState().common.common.currentEpisode.number')).toBe(5);
    await pointTo(driver, { origin: await driver.findElement(By.css('.video_container')) });
    await screenshot(driver, 'player-saved-past-end');
  }, 600_000);
});
