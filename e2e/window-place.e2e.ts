// The borderless window's own desktop manners: resize edges, its place kept
// between runs (and pulled back onto a visible monitor), a dark background
// before the page paints.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterEach, describe, expect, it } from 'vitest';
import type { WebDriver } from 'selenium-webdriver';
import { invoke, launch, makeHome, screenshot, eventually, type App } from './harness';

let app: App | undefined;
afterEach(async () => {
  await app?.quit();
  app = undefined;
});

type Point = { x: number; y: number };
type Size = { width: number; height: number };
type Monitor = { workArea: { position: Point; size: Size } };

const query = async <T>(driver: WebDriver, command: string) => (await invoke(driver, `plugin:window|${command}`)).ok as T;
const stateFile = (home: string) => join(home, 'data', 'net.velmora.papp', 'window.json');
const saved = (home: string) => {
  try {
    return JSON.parse(readFileSync(stateFile(home), 'utf8'));
  } catch {
    return undefined;
  }
};
// Real pointer input through the X server, as a user's drag.
const drag = (from: Point, to: Point) =>
  execFileSync('xdotool', ['mousemove', String(from.x), String(from.y), 'sleep', '0.2', 'mousedown', '1', 'sleep', '0.2',
    'mousemove', String((from.x + to.x) >> 1), String((from.y + to.y) >> 1), 'sleep', '0.2',
    'mousemove', String(to.x), String(to.y), 'sleep', '0.3', 'mouseup', '1'], { env: process.env });
const near = (a: number, b: number) => Math.abs(a - b) <= 2;

async function centredFirstStart(driver: WebDriver) {
  const monitor = await query<Monitor>(driver, 'primary_monitor');
  const { position, size } = monitor.workArea;
  return { x: position.x + Math.floor((size.width - 1024) / 2), y: position.y + Math.floor((size.height - 650) / 2) };
}

describe('the window on screen', () => {
  it('opens 1024 x 650 centred, resizes from its edges down to the minimum, and comes back where it was left', async () => {
    const home = makeHome();
    app = await launch({ home });
    let { driver } = app;
    expect(await eventually(async () => (await query<Size>(driver, 'inner_size')).width === 1024)).toBe(true);
    expect(await query<Size>(driver, 'inner_size')).toEqual({ width: 1024, height: 650 });
    const start = await query<Point>(driver, 'inner_position');
    expect(start).toEqual(await centredFirstStart(driver));

    // The bottom-right corner, then the left edge pulled in past the minimum.
    drag({ x: start.x + 1022, y: start.y + 648 }, { x: start.x + 1222, y: start.y + 748 });
    expect(await eventually(async () => near((await query<Size>(driver, 'inner_size')).width, 1224))).toBe(true);
    expect(near((await query<Size>(driver, 'inner_size')).height, 750)).toBe(true);
    drag({ x: start.x + 1, y: start.y + 300 }, { x: start.x + 500, y: start.y + 300 });
    expect(await eventually(async () => (await query<Point>(driver, 'inner_position')).x > start.x)).toBe(true);
    await new Promise((r) => setTimeout(r, 500));
    const size = await query<Size>(driver, 'inner_size');
    expect(size.width).toBe(1024);
    expect(near(size.height, 750)).toBe(true);
    const place = await query<Point>(driver, 'inner_position');
    await screenshot(driver, 'window-resized');

    // Written once the moves settle.
    expect(await eventually(() => saved(home)?.width === size.width && saved(home)?.x === place.x)).toBe(true);
    expect(saved(home)).toEqual({ ...place, ...size, maximized: false });
    await app.quit();

    app = await launch({ home });
    driver = app.driver;
    expect(await eventually(async () => (await query<Size>(driver, 'inner_size')).height === size.height)).toBe(true);
    expect(await query<Size>(driver, 'inner_size')).toEqual(size);
    expect(await query<Point>(driver, 'inner_position')).toEqual(place);

    await invoke(driver, 'plugin:window|toggle_maximize');
    expect(await eventually(() => saved(home)?.maximized === true)).toBe(true);
    await app.quit();

    app = await launch({ home });
    driver = app.driver;
    expect(await eventually(async () => (await query<boolean>(driver, 'is_maximized')) === true)).toBe(true);
    await invoke(driver, 'plugin:window|unmaximize');
    expect(await eventually(async () => (await query<boolean>(driver, 'is_maximized')) === false)).toBe(true);
    expect(await eventually(async () => (await query<Size>(driver, 'inner_size')).width === size.width)).toBe(true);
    expect(await query<Size>(driver, 'inner_size')).toEqual(size);
  });

  it.each([
    ['a place on no monitor is pulled onto the screen', JSON.stringify({ x: 9000, y: 7000, width: 1100, height: 700, maximized: false }), { width: 1100, height: 700 }],
    ['a damaged file is ignored', '{"x":1,"y":2,"width":"wide"', { width: 1024, height: 650 }],
    ['a file beyond the size bound is ignored', JSON.stringify({ x: 10, y: 10, width: 1100, height: 700, maximized: false }) + ' '.repeat(5000), { width: 1024, height: 650 }],
  ])('%s', async (_, content, expected) => {
    const home = makeHome();
    mkdirSync(join(home, 'data', 'net.velmora.papp'), { recursive: true });
    writeFileSync(stateFile(home), content);
    app = await launch({ home });
    const { driver } = app;
    expect(await eventually(async () => (await query<Size>(driver, 'inner_size')).width === expected.width)).toBe(true);
    expect(await query<Size>(driver, 'inner_size')).toEqual(expected);
    const { position, size } = (await query<Monitor>(driver, 'primary_monitor')).workArea;
    const at = await query<Point>(driver, 'inner_position');
    if (expected.width === 1024) expect(at).toEqual(await centredFirstStart(driver));
    expect(at.x).toBeGreaterThanOrEqual(position.x);
    expect(at.y).toBeGreaterThanOrEqual(position.y);
    expect(at.x + expected.width).toBeLessThanOrEqual(position.x + size.width);
    expect(at.y + expected.height).toBeLessThanOrEqual(position.y + size.height);
    expect(existsSync(stateFile(home))).toBe(true);
  });

  it('is dark where the page paints nothing', async () => {
    app = await launch();
    const { driver } = app;
    await driver.executeScript(`
      for (const el of [document.documentElement, document.body]) el.style.setProperty('background', 'transparent', 'important');
      document.getElementById('root').style.visibility = 'hidden';`);
    const file = await screenshot(driver, 'window-background');
    // The screenshot's pixels, read back by the page itself.
    const pixel = (await driver.executeAsyncScript(
      `const [data, done] = arguments;
       const img = new Image();
       img.onload = () => {
         const c = document.createElement('canvas'); c.width = img.width; c.height = img.height;
         const g = c.getContext('2d'); g.drawImage(img, 0, 0);
         done([...g.getImageData(Math.floor(img.width / 2), Math.floor(img.height / 2), 1, 1).data]);
       };
       img.onerror = () => done('could not decode');
       img.src = 'data:image/png;base64,' + data;`,
      readFileSync(file).toString('base64'),
    )) as number[];
    expect(pixel).toEqual([0x19, 0x19, 0x19, 255]);
  });
});
