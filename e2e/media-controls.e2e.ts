// The desktop's media controls, driven the way a desktop drives them: playerctl
// on a session bus of the test's own (a bare display has none).
import { execFile, spawn, type ChildProcess } from 'node:child_process';
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { By, until, type WebDriver } from 'selenium-webdriver';
import type { DevService } from '../devservice/service';
import { signInDemo, startDemoPlayback } from './demo-playback';
import { appOutput, useOutputKeepingBinary } from './session-helpers';

useOutputKeepingBinary();
const { ARTIFACTS, dispatch, eventually, invoke, launch, makeHome, openAnimePage, screenshot } = await import('./harness');
type App = Awaited<ReturnType<typeof launch>>;

// A series: seven episodes, each playable in the translation the player picks.
const ANIME_ID = 1;
const PLAYER = 'velmora';
const run = promisify(execFile);

let service: DevService;
let bus: ChildProcess | undefined;
let busAddress = '';
const apps: App[] = [];
const homes: string[] = [];

// A private session bus; its address is the first line it prints.
function startBus(): Promise<string> {
  return new Promise((ok, fail) => {
    bus = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1'], { stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    bus.once('error', fail);
    bus.stdout!.on('data', (d) => {
      out += d;
      const line = out.split('\n')[0];
      if (out.includes('\n')) ok(line.trim());
    });
    bus.once('exit', (code) => fail(new Error(`dbus-daemon ended (${code})`)));
  });
}

beforeAll(async () => {
  service = await startDemoPlayback();
  busAddress = await startBus();
}, 900_000);

afterAll(async () => {
  for (const app of apps) await app.quit();
  await service?.close();
  bus?.kill();
  for (const home of homes) rmSync(home, { recursive: true, force: true });
});

async function playerctl(...args: string[]): Promise<string> {
  const { stdout } = await run('playerctl', args, { env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: busAddress }, timeout: 10_000 });
  return stdout.trim();
}
// Every player on the bus, unfiltered: WebKitGTK's own for the page's video
// (org.webkit.app-<hash>…) is kept off, so one video is one entry.
const players = () =>
  playerctl('--list-all').then(
    (out) => out.split('\n').filter((name) => name !== ''),
    () => [] as string[],
  );

const videoState = (driver: WebDriver) =>
  driver.executeScript(`
    const v = document.querySelector('.video_container_video');
    return v && { time: v.currentTime, paused: v.paused, readyState: v.readyState };
  `) as Promise<{ time: number; paused: boolean; readyState: number } | null>;

const currentEpisode = (driver: WebDriver) =>
  driver.executeScript('return window.__velmoraStore.getState().common.common.currentEpisode?.number') as Promise<number | undefined>;

async function until_(driver: WebDriver, what: string, check: () => Promise<boolean>, ms = 30_000) {
  await driver.wait(check, ms, what);
}

async function startApp(env: Record<string, string>): Promise<App> {
  const home = makeHome();
  homes.push(home);
  const app = await launch({ home, env: { ...signInDemo(service, home), ...env } });
  apps.push(app);
  return app;
}

describe('the desktop media controls', () => {
  it('show the episode and follow pause, play, next, seek and raise from outside; a second copy gets its own name; leaving the page or its document removes the player', async () => {
    const app = await startApp({ DBUS_SESSION_BUS_ADDRESS: busAddress });
    const { driver } = app;
    await driver.wait(until.elementLocated(By.css('.page.fs')), 60_000);
    // No player before the player page opens.
    expect(await players()).toEqual([]);

    await openAnimePage(driver, ANIME_ID);
    await driver.wait(until.elementLocated(By.css('.watch_button')), 30_000);
    await dispatch(driver, 'common/setPageProps', { id: ANIME_ID, watch_save: { animeId: ANIME_ID, episode: 1, time: 0 } });
    await dispatch(driver, 'common/setPage', 'player');
    const close = await driver.wait(until.elementLocated(By.xpath("//button[text()='Закрыть']")), 30_000);
    await close.click();

    await until_(driver, 'status Playing', async () => (await playerctl('-p', PLAYER, 'status').catch(() => '')) === 'Playing', 60_000);
    const field = (key: string) => playerctl('-p', PLAYER, 'metadata', key);
    // The length arrives with the stream's duration, a moment after playing starts.
    await until_(driver, 'the length shown', async () => Number(await field('mpris:length').catch(() => '0')) > 140e6);
    const { title, translation } = (await driver.executeScript(
      'const c = window.__velmoraStore.getState().common.common; return { title: c.currentAnime.titles.russian, translation: c.currentTranslation.title }',
    )) as { title: string; translation: string };
    expect(await players()).toEqual([PLAYER]);
    const metadata = await playerctl('-p', PLAYER, 'metadata');
    mkdirSync(ARTIFACTS, { recursive: true });
    writeFileSync(join(ARTIFACTS, 'media-controls-metadata.txt'), `${metadata}\n`);
    console.log(metadata);
    expect(await field('xesam:title')).toBe(title);
    expect(await field('xesam:artist')).toBe(`1 серия (${translation})`);
    expect(await field('mpris:artUrl')).toMatch(new RegExp(`^https://.*/media/posters/${ANIME_ID}\\.png$`));
    expect(Number(await field('mpris:length'))).toBeGreaterThan(140e6);
    // playerctl quotes object paths.
    expect(await field('mpris:trackid')).toMatch(/^'\/velmora\/track\/\d+'$/);
    expect(await playerctl('-p', PLAYER, 'metadata', '--format', '{{playerName}}|{{status}}')).toBe(`${PLAYER}|Playing`);

    // The episode is really moving before it is paused.
    await until_(driver, 'playing past the first second', async () => {
      const v = await videoState(driver);
      return v !== null && !v.paused && v.readyState >= 2 && v.time > 1;
    }, 60_000);

    // Pause from outside: the video stops, the panel and the player's own button say so.
    await playerctl('-p', PLAYER, 'pause');
    await until_(driver, 'the video paused', async () => (await videoState(driver))?.paused === true);
    await until_(driver, 'status Paused', async () => (await playerctl('-p', PLAYER, 'status')) === 'Paused');
    const held = (await videoState(driver))!.time;
    const shown = (await playerctl('-p', PLAYER, 'position')).trim();
    expect(Math.abs(Number(shown) - held)).toBeLessThan(1);
    await driver.actions().move({ origin: await driver.findElement(By.css('.video_container')) }).perform();
    // One name for the centre button; paused is its pressed state.
    const mainButton = () => driver.executeScript(`const b = document.querySelector('.player_center_main'); return b && [b.getAttribute('aria-label'), b.getAttribute('aria-pressed')].join(' ')`);
    await driver.wait(async () => (await mainButton()) === 'Пауза true', 10_000).catch(async () => expect(await mainButton()).toBe('Пауза true'));
    await screenshot(driver, 'media-controls-paused');

    // Play again: the position moves on, and the panel's position with it.
    await playerctl('-p', PLAYER, 'play');
    await until_(driver, 'playing past the held second', async () => {
      const s = await videoState(driver);
      return s !== null && !s.paused && s.time > held + 1.5;
    });
    expect(await playerctl('-p', PLAYER, 'status')).toBe('Playing');

    // Seek from outside to 30 s.
    await playerctl('-p', PLAYER, 'position', '30');
    await until_(driver, 'the video at 30 s', async () => {
      const t = (await videoState(driver))!.time;
      return t >= 29.5 && t < 36;
    });
    // The panel learns the new place once the element has finished the seek.
    await until_(driver, 'the panel at 30 s', async () => Math.abs(Number(await playerctl('-p', PLAYER, 'position')) - 31) < 5);

    // Raise from outside brings a minimized window back.
    await invoke(driver, 'plugin:window|minimize');
    await until_(driver, 'minimized', async () => (await invoke(driver, 'plugin:window|is_minimized')).ok === true, 10_000);
    await run('gdbus', ['call', '--session', '--dest', `org.mpris.MediaPlayer2.${PLAYER}`, '--object-path', '/org/mpris/MediaPlayer2', '--method', 'org.mpris.MediaPlayer2.Raise'], {
      env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: busAddress },
      timeout: 10_000,
    });
    await until_(driver, 'raised', async () => (await invoke(driver, 'plugin:window|is_minimized')).ok === false, 10_000);

    // A second copy of the program on the same bus takes its own name; the first keeps its.
    const second = await startApp({ DBUS_SESSION_BUS_ADDRESS: busAddress });
    const secondPid = second.appPid();
    const other = await invoke(second.driver, 'plugin:media-controls|update', {
      session: { track: 'x', title: 'Вторая копия', artist: '5 серия', status: 'paused', canPlay: true, canPause: true },
    });
    expect(other).toEqual({ ok: null });
    await eventually(async () => (await players()).length === 2, 20_000);
    expect((await players()).sort()).toEqual([PLAYER, `${PLAYER}.instance${secondPid}`].sort());
    expect(await playerctl('-p', `${PLAYER}.instance${secondPid}`, 'metadata', 'xesam:title')).toBe('Вторая копия');
    expect(await field('xesam:title')).toBe(title);

    // Next from outside: the next episode, as the next-episode button does.
    expect(await currentEpisode(driver)).toBe(1);
    await playerctl('-p', PLAYER, 'next');
    await until_(driver, 'episode 2', async () => (await currentEpisode(driver)) === 2);
    await until_(driver, 'the panel on episode 2', async () => (await field('xesam:artist')) === `2 серия (${translation})`);
    await until_(driver, 'episode 2 playing', async () => (await playerctl('-p', PLAYER, 'status')) === 'Playing', 60_000);
    await until_(driver, 'its video playing', async () => {
      const s = await videoState(driver);
      return s !== null && !s.paused && s.readyState >= 2 && s.time > 1;
    }, 60_000);

    // Leaving the page removes the player; the second copy's stays.
    await dispatch(driver, 'common/setPage', 'anime');
    await until_(driver, 'the player gone', async () => !(await players()).includes(PLAYER));
    expect(await players()).toEqual([`${PLAYER}.instance${secondPid}`]);
    expect(appOutput(app.home)).toContain(`media controls on the session bus as org.mpris.MediaPlayer2.${PLAYER}`);

    // A document that goes without leaving its player (a reload, as after a
    // crash of the web process) takes that player with it.
    const shownAgain = await invoke(driver, 'plugin:media-controls|update', { session: { track: 'r', title: 'Перезагрузка', status: 'paused', canPlay: true } });
    expect(shownAgain).toEqual({ ok: null });
    await until_(driver, 'the player shown again', async () => (await players()).includes(PLAYER));
    await driver.executeScript('location.reload()');
    await until_(driver, 'the player gone with its document', async () => !(await players()).includes(PLAYER));
    expect(await players()).toEqual([`${PLAYER}.instance${secondPid}`]);
  }, 600_000);

  it('change nothing without a session bus: one log line, and updates still answer', async () => {
    const app = await startApp({ DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent/velmora-no-bus' });
    const { driver } = app;
    const session = { track: 'a', title: 'Город', status: 'playing', position: 1, canPlay: true, canPause: true };
    for (let i = 0; i < 3; i++) expect(await invoke(driver, 'plugin:media-controls|update', { session: { ...session, position: i } })).toEqual({ ok: null });
    expect(await invoke(driver, 'plugin:media-controls|update', { session: null })).toEqual({ ok: null });
    const lines = () => appOutput(app.home).split('\n').filter((l) => l.includes('media controls are off'));
    expect(await eventually(() => lines().length > 0, 20_000)).toBe(true);
    expect(await invoke(driver, 'plugin:media-controls|update', { session })).toEqual({ ok: null });
    expect(lines()).toHaveLength(1);
    expect(lines()[0]).toMatch(/^velmora: media controls are off: no session bus/);
  }, 300_000);
});
