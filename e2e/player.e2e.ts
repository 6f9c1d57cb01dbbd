import { describe, expect, it } from 'vitest';
import { By, Key, until, type WebDriver } from 'selenium-webdriver';
import { ACCOUNTS } from '../devservice/accounts';
import { appOutput, useOutputKeepingBinary } from './session-helpers';
import { focusApp } from './windows';

// Before the harness reads VELMORA_BIN: the app's console is kept for the report.
useOutputKeepingBinary();
const { dispatch, invoke, openAnimePage, playbackSuite, pointTo, screenshot } = await import('./harness');

// The demo user stopped episode 1 of this title at 95.6 s, in AniDUB.
const ANIME_ID = 14;
const RESUME_AT = 96;
// A title with more than one episode, AniDUB in the first two, and no saved position.
const SERIES_ID = 3;
const NOT_FOUND = 'Видеоматериал не найден. Попробуйте сменить серию или озвучку.';

const suite = playbackSuite();

interface VideoState {
  time: number;
  duration: number;
  paused: boolean;
  readyState: number;
  frames: number;
  brightness: number; // mean of the decoded frame's pixels, 0..255
  buffered: Array<[number, number]>;
}

// The element's own view of playback, and a decoded frame read back through
// a canvas (the stream comes through media source extensions, so it is
// same-origin to the page).
const videoState = (driver: WebDriver) =>
  driver.executeScript(`
    const v = document.querySelector('.video_container_video');
    if (!v) return null;
    let brightness = -1;
    if (v.videoWidth > 0) {
      const c = document.createElement('canvas');
      c.width = 64; c.height = 36;
      const g = c.getContext('2d');
      g.drawImage(v, 0, 0, 64, 36);
      const d = g.getImageData(0, 0, 64, 36).data;
      let sum = 0;
      for (let i = 0; i < d.length; i += 4) sum += (d[i] + d[i + 1] + d[i + 2]) / 3;
      brightness = sum / (d.length / 4);
    }
    const q = v.getVideoPlaybackQuality ? v.getVideoPlaybackQuality() : { totalVideoFrames: 0 };
    const buffered = [];
    for (let i = 0; i < v.buffered.length; i++) buffered.push([v.buffered.start(i), v.buffered.end(i)]);
    return { time: v.currentTime, duration: v.duration, paused: v.paused, seeking: v.seeking, readyState: v.readyState, frames: q.totalVideoFrames, brightness, buffered };
  `) as Promise<VideoState | null>;

const alertText = (driver: WebDriver) => driver.executeScript(`return document.querySelector('.player_alert')?.textContent ?? null`) as Promise<string | null>;

// The first start of a video may be the run's first, on a cold machine.
async function playingBeyond(driver: WebDriver, seconds: number, timeout = 120_000) {
  let last: VideoState | null = null;
  await driver.wait(
    async () => {
      last = await videoState(driver);
      return last !== null && !last.paused && last.readyState >= 2 && last.time > seconds;
    },
    timeout,
    `playback past ${seconds} s`,
  ).catch((error: unknown) => {
    const log = suite.app ? appOutput(suite.app.home).split('\n').filter((l) => !l.includes('FRAG_LOADING') && !l.includes('CONSOLE LOG key')) : [];
    throw new Error(`${String(error)}; last state ${JSON.stringify(last)}\n${log.slice(-30).join('\n')}`);
  });
  return last! as VideoState;
}

describe('the player page on the demo HLS streams', () => {
  it('resumes, plays decoded frames, seeks by keyboard and timeline, reports progress, goes fullscreen, and shows a failing source', async () => {
    const [demo] = ACCOUNTS;
    const { driver } = await suite.signIn();

    // The anime page's watch button carries the saved position into the player.
    await openAnimePage(driver, ANIME_ID);
    const watch = await driver.wait(until.elementLocated(By.css('.watch_button')), 30_000);
    await driver.wait(async () => (await watch.getText()).startsWith('1 эп.'), 30_000);
    await watch.click();
    await driver.wait(until.elementLocated(By.css('.video_container_video')), 30_000);

    // The demo user has no Premium: the prompt shows over the playing video.
    const close = await driver.wait(until.elementLocated(By.xpath("//button[text()='Закрыть']")), 30_000);
    await screenshot(driver, 'player-premium-prompt');
    await close.click();

    // Resumed at the saved second, and moving on from there.
    const resumed = await playingBeyond(driver, RESUME_AT + 1);
    expect(resumed.time).toBeLessThan(RESUME_AT + 30);
    expect(resumed.duration).toBeGreaterThan(140);
    // The test picture is bright and colourful: a black frame reads near 0.
    const seen: number[] = [];
    await driver.wait(async () => {
      seen.push(Math.round((await videoState(driver))!.brightness));
      return seen.at(-1)! > 30;
    }, 20_000).catch(() => expect(seen).toContain('a decoded frame brighter than 30'));
    console.log('frame brightness', seen.join(' '));
    const quality = (await driver.executeScript('return window.__velmoraStore.getState().common.common.currentQuality')) as { quality: number; srcName: string };
    expect(quality).toMatchObject({ quality: 1080, srcName: 'velmora' });
    await driver.actions().move({ origin: await driver.findElement(By.css('.video_container')) }).perform();
    await screenshot(driver, 'player-playing');
    // The web view offers its video element no small window: no button promises one.
    expect(await driver.executeScript('return document.pictureInPictureEnabled === true')).toBe(false);
    const iconButton = (icon: string) => driver.findElements(By.xpath(`//button[contains(@class, 'player_button')][normalize-space(.)='${icon}']`));
    expect(await iconButton('picture_in_picture')).toHaveLength(0);
    expect(await iconButton('fullscreen')).toHaveLength(1);

    // Keyboard: ten seconds back.
    const before = (await videoState(driver))!.time;
    await driver.actions().sendKeys(Key.ARROW_LEFT).perform();
    await driver.wait(async () => {
      const now = (await videoState(driver))!.time;
      return now < before - 5 && now > before - 12;
    }, 10_000, 'a keyboard seek 10 s back');

    // Timeline: a click at a fifth of its width goes to a fifth of the duration.
    const timeline = await driver.findElement(By.css('.ui_timeline'));
    const rect = await timeline.getRect();
    await driver.actions().move({ origin: timeline, x: Math.round(-rect.width / 2 + rect.width / 5), y: 0 }).click().perform();
    const fifth = resumed.duration / 5;
    await driver.wait(async () => Math.abs((await videoState(driver))!.time - fifth) < 4, 10_000, 'a timeline seek to a fifth');
    await playingBeyond(driver, fifth + 1, 30_000);
    await screenshot(driver, 'player-timeline-hover');
    // Back to the start: what was held from the resumed position on now lies
    // more than 60 s ahead and goes, so that jumps back do not pile up media
    // in the web process.
    await driver.actions().move({ origin: timeline, x: Math.round(-rect.width / 2 + rect.width / 50), y: 0 }).click().perform();
    let held: Array<[number, number]> = [];
    await driver.wait(async () => {
      const state = (await videoState(driver))!;
      held = state.buffered;
      return held.length === 1 && held[0][0] < 10;
    }, 30_000).catch(() => expect(held).toEqual('one range, from the start'));

    // A save reaches the service within one 14.1 s period, and the watch report the events channel.
    await driver.wait(() => suite.service.control.playback.saves.length > 0, 40_000, 'a progress save');
    const [save] = suite.service.control.playback.saves;
    expect(save.user).toBe(demo.id);
    expect(save.body).toMatchObject({ anime_id: ANIME_ID, number: 1, translation: 'AniDUB' });
    expect(Number(save.body.time)).toBeGreaterThan(0);
    expect(save.body.duration).toBe(Math.round(resumed.duration));
    await driver.wait(() => suite.service.control.events.reports.length > 0, 20_000, 'a watch report');
    expect(suite.service.control.events.reports[0]).toMatchObject({
      user: demo.username,
      value: { anime_id: ANIME_ID, episode: 1, translation: 'AniDUB', agent: 'Desktop App', anime_title: expect.any(String) },
    });

    // Fullscreen through the window commands: the title bar goes, and comes back.
    await driver.actions().sendKeys('f').perform();
    await driver.wait(async () => (await invoke(driver, 'plugin:window|is_fullscreen')).ok === true, 10_000, 'fullscreen');
    await driver.wait(async () => (await driver.findElements(By.css('.titlebar'))).length === 0, 10_000);
    await screenshot(driver, 'player-fullscreen');
    await driver.actions().sendKeys(Key.ESCAPE).perform();
    await driver.wait(async () => (await invoke(driver, 'plugin:window|is_fullscreen')).ok === false, 10_000, 'fullscreen off');
    await driver.wait(async () => (await driver.findElements(By.css('.titlebar'))).length === 1, 10_000);

    // Every provider failing: the not-found message and one report per provider asked.
    suite.service.control.playback.failing.add('velmora').add('anilibria').add('kodik');
    await dispatch(driver, 'common/setCurrentTranslation', { title: 'Studio Band', note: 'voice' });
    await driver.wait(async () => (await alertText(driver)) === NOT_FOUND, 30_000, 'the not-found message');
    await driver.wait(() => suite.service.control.playback.reports.length === 2, 10_000, 'two reports');
    expect(suite.service.control.playback.reports.map((r) => String(r.error).split(';')[0])).toEqual(['velmora', 'kodik']);
    await screenshot(driver, 'player-not-found');
    const stopped = await videoState(driver);
    expect(stopped?.readyState ?? 0).toBe(0);
  }, 600_000);

  it('saves and reports nothing under an episode picked while its sources are held, and the first save after names what plays', async () => {
    suite.service.control.playback.failing.clear();
    const { driver } = await suite.signIn();
    await openAnimePage(driver, SERIES_ID);
    const watch = await driver.wait(until.elementLocated(By.css('.watch_button')), 30_000);
    await driver.wait(async () => (await watch.getText()) === 'Смотреть', 30_000);
    await watch.click();
    const close = await driver.wait(until.elementLocated(By.xpath("//button[text()='Закрыть']")), 30_000);
    await close.click();
    const first = await playingBeyond(driver, 1);

    // Episode 2, as a user picks it, while the service holds its sources:
    // its own uploads, then (once the client gives up on those after 20 s)
    // the outside host's.
    const held = `kodik/additional/${SERIES_ID}/2`;
    const outside = `videos/sources/${SERIES_ID}/2`;
    suite.service.control.addFault({ path: held, hold: true });
    suite.service.control.addFault({ path: outside, hold: true });
    const container = await driver.findElement(By.css('.video_container'));
    await pointTo(driver, { origin: container });
    const next = await driver.wait(until.elementLocated(By.xpath("//*[contains(@class, 'player_text_button')][contains(., '2 серия')]")), 10_000);
    await next.click();
    await driver.wait(() => suite.service.control.heldCount(held) === 1, 20_000, 'the sources of episode 2 held');
    const savesAtPick = suite.service.control.playback.saves.length;
    const reportsAtPick = suite.service.control.events.reports.length;
    // Two save periods of the page's own clock, so a loaded machine slows both alike.
    await driver.executeAsyncScript('setTimeout(arguments[0], 2 * 14100 + 1000)');
    await screenshot(driver, 'player-next-episode-held');
    // The whole time, episode 2's sources were still on their way.
    expect(suite.service.control.heldCount(outside)).toBe(1);
    const heldSaves = suite.service.control.playback.saves.slice(savesAtPick).map((s) => s.body);
    expect(heldSaves.filter((b) => b.number === 2)).toEqual([]);
    const heldReports = suite.service.control.events.reports.slice(reportsAtPick).map((r) => r.value as { episode?: number });
    expect(heldReports.filter((v) => v.episode === 2)).toEqual([]);
    // The former episode stopped.
    const stopped = (await videoState(driver))!;
    expect(stopped.paused).toBe(true);

    // Its sources come: episode 2 plays, and the first save after names it at its own position.
    const savesAtRelease = suite.service.control.playback.saves.length;
    suite.service.control.clearFaults();
    expect(suite.service.control.release()).toBeGreaterThanOrEqual(1);
    const second = await playingBeyond(driver, 1);
    expect(second.duration).toBeLessThan(first.duration);
    await driver.wait(() => suite.service.control.playback.saves.length > savesAtRelease, 40_000, 'a save after the load');
    const after = suite.service.control.playback.saves[savesAtRelease].body;
    expect(after).toMatchObject({ anime_id: SERIES_ID, number: 2, translation: 'AniDUB', duration: Math.round(second.duration) });
    const now = (await videoState(driver))!;
    expect(Number(after.time)).toBeGreaterThan(0);
    expect(Number(after.time)).toBeLessThanOrEqual(Math.round(now.time) + 1);
  }, 600_000);
  it('with autoplay turned on, the end of an episode shows a card the keys reach, and the next episode starts from its start', async () => {
    suite.service.control.playback.failing.clear();
    suite.service.control.clearFaults();
    const { driver } = await suite.signIn();
    await driver.executeScript("localStorage.setItem('autoplay_next_episode', 'true')");
    await openAnimePage(driver, SERIES_ID);
    await driver.wait(until.elementLocated(By.css('.watch_button')), 30_000);
    // Episode 1 from 10 s before its end.
    await dispatch(driver, 'common/setPageProps', { id: SERIES_ID, watch_save: { animeId: SERIES_ID, episode: 1, time: 140 } });
    await dispatch(driver, 'common/setPage', 'player');
    const close = await driver.wait(until.elementLocated(By.xpath("//button[text()='Закрыть']")), 30_000);
    await close.click();
    const first = await playingBeyond(driver, 139);
    const card = await driver.wait(until.elementLocated(By.css('[role="region"].up_next')), 60_000);
    const endedAt = (await videoState(driver))!;
    expect(endedAt.paused).toBe(true);
    expect(endedAt.time).toBeGreaterThan(first.duration - 1);
    expect(await card.getAttribute('aria-labelledby')).toBeTruthy();
    expect(await card.getText()).toContain('Следующая серия: 2 серия');
    // The keys are on "Отмена".
    expect(await driver.executeScript('return document.activeElement?.textContent')).toBe('Отмена');
    // Above the controls: the pointer reaches its buttons.
    const onTop = await driver.executeScript(`
      return [...document.querySelectorAll('.up_next button')].every((b) => {
        const r = b.getBoundingClientRect();
        return document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2) === b;
      })`);
    expect(onTop).toBe(true);
    await screenshot(driver, 'player-up-next');
    // Minimized (the page hidden), the countdown holds: longer than it lasts, nothing starts.
    await invoke(driver, 'plugin:window|minimize', { label: 'main' });
    await driver.wait(async () => (await driver.executeScript('return document.visibilityState')) === 'hidden', 10_000, 'the page hidden');
    await driver.executeAsyncScript('setTimeout(arguments[0], 7000)');
    expect(await driver.executeScript('return window.__velmoraStore.getState().common.common.currentEpisode?.number')).toBe(1);
    expect(await driver.findElements(By.css('.up_next'))).toHaveLength(1);
    await focusApp(suite.app!);
    // Nobody answers: the next episode starts by itself, from its start.
    const second = await playingBeyond(driver, 0.5, 30_000);
    expect(second.time).toBeLessThan(10);
    expect(second.duration).toBeLessThan(first.duration);
    const store = (await driver.executeScript('return window.__velmoraStore.getState().common.common')) as { currentEpisode?: { number: number }; currentTranslation?: { title: string } };
    expect(store.currentEpisode?.number).toBe(2);
    expect(store.currentTranslation?.title).toBe('AniDUB');
    expect(await driver.findElements(By.css('.up_next'))).toHaveLength(0);
  }, 600_000);
});
