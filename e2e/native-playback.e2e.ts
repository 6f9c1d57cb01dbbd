// The player page with the native engine: the host's player draws the
// picture beneath the web view. What a person sees is read from the X
// display itself (WebDriver's capture shows the web view alone, never the
// widget beneath it); what the page shows, from its controls.
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { By, Key, until, type WebDriver } from 'selenium-webdriver';
import { appOutput, useOutputKeepingBinary } from './session-helpers';

useOutputKeepingBinary();
const { ARTIFACTS, eventually, invoke, openAnimePage, pointTo, serviceProcessSuite } = await import('./harness');
const { appWindow, xdotool } = await import('./windows');

// The demo user stopped episode 1 of this title at 95.6 s.
const RESUME_ID = 14;
// The demo user's newest save of this 4K title is 12:34 of its 60 s episode 5;
// its episodes come in 480p, 720p and 1080p.
const PAST_END_ID = 2;
// Episode 1 is 150 s long, no saved position.
const SERIES_ID = 3;
// The host offers its player (the other player files ask for the web engine).
const NATIVE = { VELMORA_PLAYER: 'native' };

const suite = serviceProcessSuite();
const service = () => suite.service;

async function signIn(): Promise<WebDriver> {
  const { driver } = await suite.signIn({ env: NATIVE });
  const offered = await invoke(driver, 'plugin:player|available');
  expect(offered.ok, `the host's player: ${JSON.stringify(offered)}`).toMatchObject({ available: true });
  return driver;
}

// From the title's page, its watch button; the premium prompt closed.
async function watch(driver: WebDriver, animeId: number) {
  await openAnimePage(driver, animeId);
  const button = await driver.wait(until.elementLocated(By.css('.watch_button')), 30_000);
  await driver.wait(async () => (await button.getText()) !== '', 30_000);
  await button.click();
  await (await driver.wait(until.elementLocated(By.xpath("//button[text()='Закрыть']")), 30_000)).click();
}

interface PageState {
  native: boolean; // the document is transparent over the host's picture
  time: number | undefined; // the controls' position, whole seconds; undefined while they say "загрузка..."
  duration: number | undefined;
  spinner: boolean;
  alert: string;
}

const seconds = (text: string) => text.split(':').reduce((sum, part) => sum * 60 + Number(part), 0);

// The controls draw no time while faded out: a pointer move over the player
// wakes them, and the reading comes after they drew.
const pageState = async (driver: WebDriver): Promise<PageState> => {
  const raw = (await driver.executeAsyncScript(`
    const done = arguments[0];
    document.querySelector('.video_container')?.dispatchEvent(new MouseEvent('mousemove', { bubbles: true }));
    requestAnimationFrame(() => requestAnimationFrame(() => done({ native: document.documentElement.classList.contains('native-video'),
      time: document.querySelector('.time_time')?.textContent ?? '',
      spinner: document.querySelector('.video_container_spinner') !== null,
      alert: document.querySelector('.player_alert')?.textContent ?? '' })));
  `)) as { native: boolean; time: string; spinner: boolean; alert: string };
  const m = /^(\d+:\d\d(?::\d\d)?)\/(\d+:\d\d(?::\d\d)?)$/.exec(raw.time);
  return { ...raw, time: m ? seconds(m[1]) : undefined, duration: m ? seconds(m[2]) : undefined };
};

async function until_(driver: WebDriver, what: string, check: (s: PageState) => boolean, ms = 120_000): Promise<PageState> {
  let last: PageState | undefined;
  await driver
    .wait(async () => {
      last = await pageState(driver);
      return check(last);
    }, ms)
    .catch((error: unknown) => {
      const log = suite.app ? appOutput(suite.app.home).split('\n').filter((l) => !l.includes('CONSOLE LOG key')) : [];
      throw new Error(`${String(error)}: ${what}; last ${JSON.stringify(last)}\n${log.slice(-40).join('\n')}`);
    });
  return last!;
}

// The window's place on the screen.
async function windowBox(): Promise<{ x: number; y: number; width: number; height: number }> {
  const shell = xdotool('getwindowgeometry', '--shell', await appWindow(suite.app!));
  const read = (key: string) => Number(new RegExp(`${key}=(\\d+)`).exec(shell)![1]);
  return { x: read('X'), y: read('Y'), width: read('WIDTH'), height: read('HEIGHT') };
}

interface Region {
  x: number;
  y: number;
  width: number;
  height: number;
}

// The screen's pixels in a region of the window (RGB, 3 bytes each).
async function grab(region: Region): Promise<Buffer> {
  const win = await windowBox();
  return execFileSync(
    'ffmpeg',
    ['-loglevel', 'error', '-f', 'x11grab', '-video_size', `${region.width}x${region.height}`, '-i', `${process.env.DISPLAY}+${win.x + region.x},${win.y + region.y}`, '-frames:v', '1', '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-'],
    { timeout: 30_000, maxBuffer: 64 << 20 },
  );
}

function capture(name: string) {
  mkdirSync(ARTIFACTS, { recursive: true });
  execFileSync('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'x11grab', '-i', process.env.DISPLAY!, '-frames:v', '1', join(ARTIFACTS, `${name}.png`)], { timeout: 30_000 });
}

// Colours, by their top 3 bits a channel: a test pattern has dozens, a page background one or two.
const colours = (pixels: Buffer) => {
  const seen = new Set<number>();
  for (let i = 0; i + 2 < pixels.length; i += 3) seen.add(((pixels[i] >> 5) << 6) | ((pixels[i + 1] >> 5) << 3) | (pixels[i + 2] >> 5));
  return seen.size;
};
// The share of pixels that changed between two captures.
const changed = (a: Buffer, b: Buffer) => {
  let n = 0;
  for (let i = 0; i + 2 < a.length; i += 3) if (Math.abs(a[i] - b[i]) + Math.abs(a[i + 1] - b[i + 1]) + Math.abs(a[i + 2] - b[i + 2]) > 24) n++;
  return n / (a.length / 3);
};
const nearWhite = (pixels: Buffer) => {
  let n = 0;
  for (let i = 0; i + 2 < pixels.length; i += 3) if (pixels[i] > 220 && pixels[i + 1] > 220 && pixels[i + 2] > 220) n++;
  return n;
};
const pause = (driver: WebDriver, ms: number) => driver.executeAsyncScript(`setTimeout(arguments[0], ${ms})`);

// The picture area, clear of the title bar and the controls (the demo's
// pattern moves in places only: its time code, a line, dots); and the controls' strip.
const PICTURE: Region = { x: 200, y: 100, width: 620, height: 450 };
const CONTROLS: Region = { x: 0, y: 650 - 70, width: 1024, height: 60 };

async function pictureMoves(driver: WebDriver): Promise<{ colours: number; changed: number }> {
  const first = await grab(PICTURE);
  await pause(driver, 700);
  const second = await grab(PICTURE);
  return { colours: colours(second), changed: changed(first, second) };
}

describe('the native engine', () => {
  it('shows the picture through the page with the controls over it, resumes, seeks by key and timeline, opens picture-in-picture, and leaves nothing behind', async () => {
    const driver = await signIn();
    await watch(driver, RESUME_ID);
    const resumed = await until_(driver, 'the resume playing', (s) => s.native && s.time !== undefined && s.time >= 97);
    expect(resumed.time).toBeLessThan(110);
    // The video element of the web engine holds nothing.
    expect(await driver.executeScript(`return document.querySelector('.video_container_video').currentSrc`)).toBe('');

    await pointTo(driver, { origin: await driver.findElement(By.css('.video_container')) });
    capture('native-playback-playing');
    const picture = await pictureMoves(driver);
    console.log(`picture: ${picture.colours} colours, ${(picture.changed * 100).toFixed(0)} % changed in 0.7 s`);
    expect(picture.colours).toBeGreaterThan(12);
    expect(picture.changed).toBeGreaterThan(0.002);
    await pointTo(driver, { origin: await driver.findElement(By.css('.video_container')), x: 5 });
    const controls = await grab(CONTROLS);
    // The controls' text and timeline (white) over the picture's colours.
    expect(nearWhite(controls)).toBeGreaterThan(200);
    expect(colours(controls)).toBeGreaterThan(8);

    // A key: ten seconds on, from where it is.
    const before = (await pageState(driver)).time!;
    await driver.findElement(By.css('.video_container')).sendKeys(Key.ARROW_RIGHT);
    const stepped = await until_(driver, 'the step by key', (s) => s.time !== undefined && s.time >= before + 9, 10_000);
    expect(stepped.time).toBeLessThan(before + 14);

    // The timeline: a click at a quarter of it.
    const timeline = await driver.findElement(By.css('.ui_timeline'));
    const { width } = await timeline.getRect();
    await pointTo(driver, { origin: timeline });
    await driver.actions().move({ origin: timeline, x: Math.round(-width / 4), y: 0 }).click().perform();
    const duration = resumed.duration!;
    const clicked = await until_(driver, 'the seek by the timeline', (s) => s.time !== undefined && Math.abs(s.time - duration / 4) < 6, 10_000);
    await until_(driver, 'playing on after the seek', (s) => s.time !== undefined && s.time >= clicked.time! + 2, 15_000);

    // Picture-in-picture: the host's small window, the page says where the picture went.
    const windowsBefore = xdotool('search', '--onlyvisible', '--pid', String(suite.app!.appPid())).split('\n').filter(Boolean);
    await pointTo(driver, { origin: await driver.findElement(By.css('.video_container')) });
    await (await driver.findElement(By.css('button.player_button[aria-label="Картинка в картинке"]'))).click();
    await driver.wait(until.elementLocated(By.css('.video_container_elsewhere')), 10_000);
    expect(
      await eventually(() => xdotool('search', '--onlyvisible', '--pid', String(suite.app!.appPid())).split('\n').filter(Boolean).length > windowsBefore.length, 10_000),
    ).toBe(true);
    capture('native-playback-picture-in-picture');
    await pointTo(driver, { origin: await driver.findElement(By.css('.video_container')) });
    await (await driver.findElement(By.css('button.player_button[aria-label="Картинка в картинке"]'))).click();
    await driver.wait(async () => (await driver.findElements(By.css('.video_container_elsewhere'))).length === 0, 10_000);

    // Leaving: the title's page, opaque; nothing moves where the picture was.
    await driver.findElement(By.css('.video_container')).sendKeys(Key.BACK_SPACE);
    await driver.wait(until.elementLocated(By.css('.watch_button')), 30_000);
    await driver.wait(async () => !(await pageState(driver)).native, 10_000);
    await pause(driver, 1000);
    capture('native-playback-left');
    const after = await pictureMoves(driver);
    expect(after.changed).toBeLessThan(0.0005);
  }, 600_000);

  it('starts a saved place at the end over and plays on from there', async () => {
    const driver = await signIn();
    await watch(driver, PAST_END_ID);
    const started = await until_(driver, 'playing from the start', (s) => s.native && s.time !== undefined && s.time >= 2);
    expect(started.time).toBeLessThan(15);
    const on = await until_(driver, 'playing on', (s) => s.time !== undefined && s.time >= started.time! + 4, 30_000);
    expect(on.time).toBeLessThan(started.time! + 15);
  }, 300_000);

  it('switches quality at the same position, and saves where it was on close', async () => {
    const driver = await signIn();
    await watch(driver, SERIES_ID);
    await until_(driver, 'playing past 8 s', (s) => s.native && s.time !== undefined && s.time >= 8);

    await pointTo(driver, { origin: await driver.findElement(By.css('.video_container')) });
    await (await driver.findElement(By.css('button[aria-label^="Настройки плеера"]'))).click();
    await (await driver.wait(until.elementLocated(By.xpath("//*[contains(@class, 'settings')]//*[normalize-space(text())='Качество']")), 10_000)).click();
    const { time: at } = await until_(driver, 'a position shown', (s) => s.time !== undefined, 10_000);
    const entry = await driver.wait(until.elementLocated(By.xpath("//*[contains(@class, 'qua_button')][.//*[contains(@class, 'qua_button_name')][text()='480p']]")), 10_000);
    await entry.click();
    await driver.wait(async () => (await driver.executeScript('return window.__velmoraStore.getState().common.common.currentQuality?.quality')) === 480, 10_000);
    const switched = await until_(driver, 'the new quality playing on', (s) => s.native && !s.spinner && s.time !== undefined && s.time >= at! + 1, 30_000);
    expect(switched.time).toBeLessThan(at! + 10);

    const { saves: before } = await service().control<{ saves: unknown[] }>('_control/playback');
    const playedTo = (await pageState(driver)).time!;
    const close = await driver.findElement(By.xpath("//button[contains(@class, 'titlebar-button')][normalize-space(.)='close']"));
    // The window goes with the click: the driver may hear no answer to it.
    await close.click().catch((error: unknown) => console.log(`the click reported: ${String(error).split('\n')[0]}`));
    let last: { body: { anime_id?: number; time?: number } } | undefined;
    expect(
      await eventually(async () => {
        const { saves } = await service().control<{ saves: Array<{ body: { anime_id?: number; time?: number } }> }>('_control/playback');
        last = saves.slice(before.length).filter((s) => s.body.anime_id === SERIES_ID).at(-1);
        return last !== undefined;
      }, 10_000),
    ).toBe(true);
    expect(Math.abs(Number(last!.body.time) - playedTo)).toBeLessThanOrEqual(3);
  }, 600_000);

  // The host's player reads the demo's short episode whole within seconds, so
  // through an outage it plays on from what it holds; a new stream (another
  // quality) is what must wait for the service.
  it('plays on from its buffer through an outage, waits visibly for a stream it cannot read, and goes on by itself at the same place', async () => {
    const driver = await signIn();
    await watch(driver, SERIES_ID);
    const start = await until_(driver, 'playing', (s) => s.native && s.time !== undefined && s.time >= 3);
    await service().goAway();
    let away = true;
    const outageAt = Date.now();
    try {
      await until_(driver, 'playing on from the buffer', (s) => s.time !== undefined && s.time >= start.time! + 5, 30_000);
      await pointTo(driver, { origin: await driver.findElement(By.css('.video_container')) });
      await (await driver.findElement(By.css('button[aria-label^="Настройки плеера"]'))).click();
      await (await driver.wait(until.elementLocated(By.xpath("//*[contains(@class, 'settings')]//*[normalize-space(text())='Качество']")), 10_000)).click();
      const { time: at } = await until_(driver, 'a position shown', (s) => s.time !== undefined, 10_000);
      await (await driver.wait(until.elementLocated(By.xpath("//*[contains(@class, 'qua_button')][.//*[contains(@class, 'qua_button_name')][text()='480p']]")), 10_000)).click();
      const waiting = await until_(driver, 'waiting for the new stream', (s) => s.spinner, 30_000);
      await pause(driver, 5000);
      expect((await pageState(driver)).spinner).toBe(true);
      capture('native-playback-outage');
      await service().comeBack();
      away = false;
      const backAt = Date.now();
      const on = await until_(driver, 'playing again', (s) => s.native && !s.spinner && s.time !== undefined && s.time > at! + 1, 60_000);
      console.log(
        `native: played on ${at! - start.time!} s from the buffer, then waited ("${waiting.alert}"), outage ${((backAt - outageAt) / 1000).toFixed(1)} s, ` +
          `moving again ${((Date.now() - backAt) / 1000).toFixed(1)} s after the service came back`,
      );
      // The same place, not the start over.
      expect(on.time).toBeLessThan(at! + 15);
      expect(await driver.executeScript('return window.__velmoraStore.getState().common.common.currentQuality?.quality')).toBe(480);
    } finally {
      if (away) await service().comeBack();
    }
  }, 900_000);
});
