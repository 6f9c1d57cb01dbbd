// The native player's picture as a person sees it: captured from the X
// display (WebDriver's capture of the web view cannot see the widget beneath
// it), with the page made transparent as the player page makes itself.
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { DevService } from '../devservice/service';
import { startDemoPlayback } from './demo-playback';

const { ARTIFACTS, childrenOf, eventually, invoke, launch } = await import('./harness');
const { appWindow, xdotool } = await import('./windows');
type App = Awaited<ReturnType<typeof launch>>;

let service: DevService;
let app: App | undefined;

beforeAll(async () => {
  service = await startDemoPlayback();
}, 900_000);

afterAll(async () => {
  await app?.quit();
  await service?.close();
});

interface Region {
  x: number;
  y: number;
  width: number;
  height: number;
}

// The display's pixels in `r`, RGB, and a PNG of the whole screen for a person.
function capture(r: Region, name?: string): Buffer {
  if (name) {
    mkdirSync(ARTIFACTS, { recursive: true });
    execFileSync('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'x11grab', '-i', process.env.DISPLAY!, '-frames:v', '1', join(ARTIFACTS, `${name}.png`)], { timeout: 30_000 });
  }
  return execFileSync(
    'ffmpeg',
    ['-loglevel', 'error', '-f', 'x11grab', '-draw_mouse', '0', '-video_size', `${r.width}x${r.height}`, '-i', `${process.env.DISPLAY}+${r.x},${r.y}`,
     '-frames:v', '1', '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-'],
    { timeout: 30_000, maxBuffer: 64 << 20 },
  );
}

// How many distinct colours (to 4 bits a channel) a capture holds.
function colours(pixels: Buffer): number {
  const seen = new Set<number>();
  for (let i = 0; i + 2 < pixels.length; i += 3) seen.add(((pixels[i] >> 4) << 8) | ((pixels[i + 1] >> 4) << 4) | (pixels[i + 2] >> 4));
  return seen.size;
}

const events = (app: App) =>
  app.driver.executeScript('return window.__playerEvents') as Promise<Array<{ load: number; kind: string; [k: string]: unknown }>>;

// The player process: bubblewrap's, then its namespace's first process's child.
function playerProcess(app: App): number | undefined {
  for (const outer of childrenOf(app.appPid(), 'bwrap'))
    for (const inner of childrenOf(outer, 'bwrap'))
      for (const player of childrenOf(inner, 'velmora')) return player;
  return undefined;
}

// The small window: the app's other window, narrower than the main one.
function pictureWindow(app: App): string | undefined {
  try {
    return xdotool('search', '--onlyvisible', '--pid', String(app.appPid()))
      .split('\n')
      .filter(Boolean)
      .find((w) => Number(/WIDTH=(\d+)/.exec(xdotool('getwindowgeometry', '--shell', w))?.[1]) < 1000);
  } catch {
    return undefined;
  }
}

describe('the native player', () => {
  it('draws the picture beneath the transparent page, with the page over it, and nothing once stopped', async () => {
    app = await launch({ env: { VELMORA_VIDEO_HOST_URL: service.url } });
    const { driver } = app;
    await driver.executeScript(`
      window.__playerEvents = [];
      window.__VELMORA__.listen('player://event', (e) => window.__playerEvents.push(e.payload));`);
    const available = await invoke(driver, 'plugin:player|available');
    expect(available.ok).toMatchObject({ available: true, reason: '' });

    // What the player page does: its backgrounds transparent under the
    // native-video class; here the rest of the page hidden and one bar of
    // controls shown over the picture.
    await driver.executeScript(`
      const style = document.createElement('style');
      style.textContent = 'html.native-video, html.native-video body { background: transparent !important; }' +
        ' html.native-video body * { visibility: hidden !important; }' +
        ' html.native-video body #e2e-bar { visibility: visible !important; position: fixed; left: 0; right: 0; bottom: 0;' +
        ' height: 60px; background: rgb(200, 30, 30); }';
      document.head.append(style);
      const bar = document.createElement('div');
      bar.id = 'e2e-bar';
      document.body.append(bar);`);
    const win = xdotool('getwindowgeometry', '--shell', await appWindow(app));
    const x = Number(/X=(\d+)/.exec(win)![1]), y = Number(/Y=(\d+)/.exec(win)![1]);
    const width = Number(/WIDTH=(\d+)/.exec(win)![1]), height = Number(/HEIGHT=(\d+)/.exec(win)![1]);
    const middle = { x: x + width / 2 - 150, y: y + height / 2 - 100, width: 300, height: 200 };
    const bar = { x: x + width / 2 - 50, y: y + height - 40, width: 100, height: 20 };

    const loaded = await invoke(driver, 'plugin:player|load', { url: `${service.url}video/ep1/720/index.m3u8` });
    const n = (loaded.ok as { load: number }).load;
    expect(n).toBeGreaterThan(0);
    await driver.executeScript(`document.documentElement.classList.add('native-video')`);
    const played = await eventually(async () => (await events(app!)).some((e) => e.load === n && e.kind === 'playing'), 30_000);
    expect(played, JSON.stringify(await events(app)) + app.output().slice(-2000)).toBe(true);
    // The picture moves beneath the page: two captures a moment apart differ,
    // and each holds many colours where the page shows nothing of its own.
    let first = capture(middle, 'native-player-playing');
    let second = first;
    expect(
      await eventually(() => {
        second = capture(middle);
        return colours(second) > 20 && !second.equals(first);
      }, 15_000),
    ).toBe(true);
    first = second;
    // The page's own bar is drawn over it, opaque.
    const barPixels = capture(bar);
    expect(barPixels[0]).toBeGreaterThan(180);
    expect(barPixels[1]).toBeLessThan(60);

    // Picture-in-picture: a small window of the app with the same picture;
    // Escape closes it and the page hears so.
    expect(await invoke(driver, 'plugin:player|set_picture_in_picture', { enabled: true })).toEqual({ ok: null });
    let pip: string | undefined;
    expect(await eventually(() => (pip = pictureWindow(app!)) !== undefined, 10_000)).toBe(true);
    const geometry = xdotool('getwindowgeometry', '--shell', pip!);
    const px = Number(/X=(\d+)/.exec(geometry)![1]), py = Number(/Y=(\d+)/.exec(geometry)![1]);
    const pw = Number(/WIDTH=(\d+)/.exec(geometry)![1]), ph = Number(/HEIGHT=(\d+)/.exec(geometry)![1]);
    expect(pw).toBeLessThan(width);
    const small = { x: px + pw / 4, y: py + ph / 4, width: Math.floor(pw / 2), height: Math.floor(ph / 2) };
    expect(await eventually(() => colours(capture(small)) > 10, 10_000)).toBe(true);
    capture(small, 'native-player-picture-in-picture');
    xdotool('windowactivate', '--sync', pip!);
    xdotool('key', 'Escape');
    expect(
      await eventually(async () => (await events(app!)).some((e) => e.kind === 'picture-in-picture' && e.enabled === false && e.load === 0), 10_000),
    ).toBe(true);
    expect(await eventually(() => pictureWindow(app!) === undefined, 10_000)).toBe(true);

    // Stopped: the widget shows nothing and the view is opaque again, in
    // the window's own colour (#191919), even with the page still transparent.
    expect(await invoke(driver, 'plugin:player|stop')).toEqual({ ok: null });
    const opaque = (p: Buffer) => colours(p) === 1 && Math.abs(p[0] - 0x19) <= 2 && Math.abs(p[2] - 0x19) <= 2;
    const cleared = await eventually(() => opaque(capture(middle)), 10_000);
    capture(middle, 'native-player-stopped');
    expect(cleared, `${colours(capture(middle))} colours, first ${capture(middle).subarray(0, 3).toString('hex')}`).toBe(true);
    expect(await eventually(() => playerProcess(app!) === undefined, 10_000)).toBe(true);
  }, 120_000);

  it('says the player crashed when its process dies, keeps the window and plays again on the next load', async () => {
    const { driver } = app!;
    await driver.executeScript('window.__playerEvents.length = 0');
    const url = `${service.url}video/ep1/720/index.m3u8`;
    const first = ((await invoke(driver, 'plugin:player|load', { url })).ok as { load: number }).load;
    expect(await eventually(async () => (await events(app!)).some((e) => e.load === first && e.kind === 'playing'), 30_000)).toBe(true);
    const pid = playerProcess(app!);
    expect(pid).toBeDefined();
    process.kill(pid!, 'SIGSEGV');
    expect(
      await eventually(async () => (await events(app!)).some((e) => e.load === first && e.kind === 'error' && e.error === 'crashed'), 10_000),
    ).toBe(true);
    // The window and its page are still there and answer.
    expect(await invoke(driver, 'plugin:app|version')).toHaveProperty('ok');
    const again = ((await invoke(driver, 'plugin:player|load', { url })).ok as { load: number }).load;
    expect(again).toBeGreaterThan(first);
    expect(await eventually(async () => (await events(app!)).some((e) => e.load === again && e.kind === 'playing'), 30_000)).toBe(true);
    expect(playerProcess(app!)).not.toBe(pid);
    await invoke(driver, 'plugin:player|stop');
  }, 120_000);
});
