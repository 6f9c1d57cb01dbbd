import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { beforeAll, describe, expect, it } from 'vitest';
import { By, until, type WebDriver } from 'selenium-webdriver';
import { ACCOUNTS } from '../devservice/accounts';
import { appOutput, useOutputKeepingBinary } from './session-helpers';

// Before the harness reads VELMORA_BIN: the app's console is kept for the report.
useOutputKeepingBinary();
const { invoke, openAnimePage, playbackSuite, screenshot } = await import('./harness');

// A series with several episodes; the demo user stopped its episode 3.
const ANIME_ID = 9;
const TITLE_BAR = 28;

const suite = playbackSuite();
const app = () => suite.app!;

interface EmbedVideo {
  time: number;
  duration: number;
  paused: boolean;
  frames: number;
}
// The embedded player's video, read inside its own frame.
const embedVideo = (driver: WebDriver) =>
  driver.executeScript(`
    const v = document.getElementById('video');
    return { time: v.currentTime, duration: v.duration, paused: v.paused, frames: v.getVideoPlaybackQuality().totalVideoFrames };
  `) as Promise<EmbedVideo>;

const kodikFrame = (driver: WebDriver) => driver.findElement(By.css('iframe.iframe_player'));

async function insideKodik<T>(driver: WebDriver, run: () => Promise<T>): Promise<T> {
  await driver.switchTo().frame(await kodikFrame(driver));
  try {
    return await run();
  } finally {
    await driver.switchTo().defaultContent();
  }
}

// The first video of a run starts slowly on a cold machine; the bound is for a stuck start.
async function playingBeyond(driver: WebDriver, seconds: number) {
  let last: EmbedVideo | undefined;
  await driver
    .wait(
      async () => {
        last = await embedVideo(driver);
        return !last.paused && last.time > seconds && last.frames > 0;
      },
      120_000,
      `the embedded player past ${seconds} s`,
    )
    .catch((error: unknown) => {
      throw new Error(`${String(error)}; last ${JSON.stringify(last)}\n${appOutput(app().home).split('\n').slice(-30).join('\n')}`);
    });
  return last!;
}

const frameRect = (driver: WebDriver) =>
  driver.executeScript(`
    const r = document.querySelector('iframe.iframe_player').getBoundingClientRect();
    return { top: r.top, height: r.height, width: r.width, windowHeight: innerHeight, windowWidth: innerWidth };
  `) as Promise<{ top: number; height: number; width: number; windowHeight: number; windowWidth: number }>;

const savesFrom = (start: number) => suite.service.control.playback.saves.slice(start).map((s) => s.body);

beforeAll(() => suite.signIn(), 180_000);

describe('the Kodik player page', () => {
  it('is reached from the premium prompt and shows the embedded player of another origin, playing, below the title bar', async () => {
    const { driver } = app();
    await driver.wait(until.elementLocated(By.css('.page.fs')), 60_000);
    await openAnimePage(driver, ANIME_ID);
    const watch = await driver.wait(until.elementLocated(By.css('.watch_button')), 30_000);
    await watch.click();
    const toKodik = await driver.wait(until.elementLocated(By.xpath("//button[text()='Перейти на плеер источника']")), 30_000);
    await toKodik.click();

    const frame = await driver.wait(until.elementLocated(By.css('iframe.iframe_player')), 30_000);
    expect(await frame.getAttribute('src')).toBe(`${suite.service.kodikOrigin}/serial/${ANIME_ID}/720p`);
    expect(new URL(suite.service.kodikOrigin).port).not.toBe(new URL(suite.service.url).port);
    const rect = await frameRect(driver);
    expect(rect).toMatchObject({ top: TITLE_BAR, height: rect.windowHeight - TITLE_BAR, width: rect.windowWidth });
    expect(await driver.findElements(By.css('.titlebar'))).toHaveLength(1);
    // No sidebar over the player's left edge: what lies there is the player.
    expect(await driver.findElements(By.css('.navigation'))).toHaveLength(0);
    const atLeftEdge = (await driver.executeScript(
      `return [arguments[0] + 12, window.innerHeight - 20].map((y) => document.elementFromPoint(20, y)?.className ?? '')`,
      TITLE_BAR,
    )) as string[];
    for (const name of atLeftEdge) expect(name).toMatch(/^iframe_player/);

    const playing = await insideKodik(driver, () => playingBeyond(driver, 2));
    expect(playing.duration).toBeGreaterThan(0);
    await screenshot(driver, 'kodik-playing');
    // The frame loaded inside the app: nothing of it was refused as a navigation.
    expect(appOutput(app().home)).not.toMatch(/refused a (navigation|document)/);
  });

  it('saves progress with the episode and translation chosen in the embedded player', async () => {
    const { driver } = app();
    const start = suite.service.control.playback.saves.length;
    await insideKodik(driver, async () => {
      await driver.findElement(By.css('#episode option[value="2"]')).click();
      await driver.wait(async () => (await driver.findElements(By.xpath("//select[@id='translation']/option[text()='Studio Band']"))).length === 1, 10_000);
      await driver.findElement(By.xpath("//select[@id='translation']/option[text()='Studio Band']")).click();
      await playingBeyond(driver, 2);
    });
    await driver.wait(
      () => savesFrom(start).some((s) => s.number === 2 && s.translation === 'Studio Band' && Number(s.time) > 0),
      60_000,
      'a save of episode 2 in Studio Band',
    );
    const save = savesFrom(start).find((s) => s.number === 2)!;
    expect(save).toMatchObject({ anime_id: ANIME_ID, number: 2, translation: 'Studio Band' });
    // The demo's episode 2 is a minute long.
    expect(save.duration).toBe(60);
    expect(suite.service.control.playback.saves.at(-1)!.user).toBe(ACCOUNTS[0].id);
  });

  it('takes no message from another frame or from the page itself', async () => {
    const { driver } = app();
    // The real player holds still, so every later save must carry its position.
    const held = await insideKodik(driver, async () => {
      await driver.executeScript(`document.getElementById('video').pause()`);
      return embedVideo(driver);
    });
    // A frame of the app's own origin, a second player at the embed's origin,
    // and the app document itself post the player's keys.
    await driver.executeScript(
      `const [kodik, id] = arguments;
       const lies = "setInterval(() => { for (const m of [" +
         "{ key: 'kodik_player_time_update', value: 5000 }," +
         "{ key: 'kodik_player_duration_update', value: 7 }," +
         "{ key: 'kodik_player_current_episode', value: { episode: 9, translation: { id: 1, title: 'Чужой перевод' } } }" +
         "]) parent.postMessage(m, '*'); }, 100)";
       const same = document.createElement('iframe');
       same.className = 'rogue';
       same.srcdoc = '<script>' + lies + '<\\/script>';
       document.body.appendChild(same);
       const other = document.createElement('iframe');
       other.className = 'rogue rogue_player';
       other.src = kodik + '/serial/' + id + '/720p';
       other.style.cssText = 'position: fixed; right: 0; top: 40px; width: 320px; height: 180px; z-index: 50';
       document.body.appendChild(other);
       window.__rogue = setInterval(() => window.postMessage({ key: 'kodik_player_time_update', value: 4000 }, '*'), 100);`,
      suite.service.kodikOrigin,
      ANIME_ID,
    );
    // The second player reports its own episode 1 and position once it plays.
    await driver.switchTo().frame(await driver.findElement(By.css('iframe.rogue_player')));
    try {
      await playingBeyond(driver, 2);
    } finally {
      await driver.switchTo().defaultContent();
    }
    await screenshot(driver, 'kodik-other-frames');
    const start = suite.service.control.playback.saves.length;
    await driver.wait(() => suite.service.control.playback.saves.length >= start + 2, 60_000, 'two saves after the other frames spoke');
    for (const save of savesFrom(start)) {
      expect(save).toEqual({ anime_id: ANIME_ID, number: 2, translation: 'Studio Band', time: Math.round(held.time), duration: 60 });
    }
    await driver.executeScript(`clearInterval(window.__rogue); document.querySelectorAll('iframe.rogue').forEach((f) => f.remove());`);
    await insideKodik(driver, () => driver.executeScript(`document.getElementById('video').play()`));
  });

  it('lets the embedded player call no bridge command', async () => {
    const { driver, dataDir } = app();
    const report = (await insideKodik(driver, () =>
      driver.executeAsyncScript(`
        const done = arguments[arguments.length - 1];
        const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velmora;
        let parentApi;
        try { parentApi = typeof window.parent.__VELMORA__; } catch (e) { parentApi = e.name; }
        let topApi;
        try { topApi = typeof window.top.__VELMORA__.invoke; } catch (e) { topApi = e.name; }
        let door;
        try { window.top.dispatchEvent(new CustomEvent('__VELMORA__:call', { detail: '1\\n{"cmd":"read_json","args":{"filename":"userinfo.json"}}', cancelable: true })); door = 'dispatched'; }
        catch (e) { door = e.name; }
        const calls = [
          ['write_json', { filename: 'kodik.json', data: '{"x":1}' }],
          ['read_json', { filename: 'userinfo.json' }],
          ['update_rich_presence', { details: 'x', stateText: 'y', largeImage: 'z' }],
          ['plugin:window|set_fullscreen', { label: 'main', value: true }],
          ['plugin:opener|open_url', { url: 'https://example.com/' }],
          ['plugin:websocket|connect', { url: 'ws://127.0.0.1:9/' }],
          ['plugin:event|emit', { event: 'deep-link://new-url', payload: ['velm://auth?access=a&refresh=b'] }],
          ['__cookie', { name: 'access', value: 'evil' }],
        ];
        const tries = handler
          ? calls.map(([cmd, args]) => handler.postMessage(JSON.stringify({ secret: '', cmd, args })).then((t) => [cmd, t], (e) => [cmd, 'rejected ' + e]))
          : [];
        Promise.all(tries).then((answers) => done({ own: typeof window.__VELMORA__, handler: !!handler, parentApi, topApi, door, answers }));
      `),
    )) as { own: string; handler: boolean; parentApi: string; topApi: string; door: string; answers: Array<[string, string]> };

    expect(report.own).toBe('undefined');
    expect(report.parentApi).toBe('SecurityError');
    expect(report.topApi).toBe('SecurityError');
    // The handler is not in the frame's world, and the top document's way to
    // it is closed to another origin: not one call leaves the frame.
    expect(report.door).toBe('SecurityError');
    expect(report.handler).toBe(false);
    expect(report.answers).toEqual([]);
    expect(existsSync(join(dataDir, 'cache', 'kodik.json'))).toBe(false);
    expect((await invoke(driver, 'plugin:window|is_fullscreen')).ok).toBe(false);
    expect(await driver.findElements(By.css('iframe.iframe_player'))).toHaveLength(1);
    expect(await driver.findElements(By.css('.page.fs'))).toHaveLength(1);
  });

  it('switches the window to fullscreen with the square in the corner, and back below the title bar', async () => {
    const { driver } = app();
    await driver.findElement(By.css('.iframe_player_overlay_fullscreen')).click();
    await driver.wait(async () => (await invoke(driver, 'plugin:window|is_fullscreen')).ok === true, 15_000, 'fullscreen');
    await driver.wait(async () => (await driver.findElements(By.css('.titlebar'))).length === 0, 10_000, 'the title bar hidden');
    await driver.wait(async () => {
      const rect = await frameRect(driver);
      return rect.top === 0 && rect.height === rect.windowHeight;
    }, 10_000, 'the frame at the full height');
    await screenshot(driver, 'kodik-fullscreen');

    await driver.findElement(By.css('.iframe_player_overlay_fullscreen')).click();
    await driver.wait(async () => (await invoke(driver, 'plugin:window|is_fullscreen')).ok === false, 15_000, 'fullscreen off');
    await driver.wait(async () => (await frameRect(driver)).top === TITLE_BAR, 10_000, 'the frame below the title bar');
    const rect = await frameRect(driver);
    expect(rect.height).toBe(rect.windowHeight - TITLE_BAR);
    expect(await driver.findElements(By.css('.titlebar'))).toHaveLength(1);
  });
});
