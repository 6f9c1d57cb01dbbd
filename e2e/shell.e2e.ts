import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { afterEach, describe, expect, it } from 'vitest';
import { By, type WebDriver } from 'selenium-webdriver';
import { invoke, launch, makeHome, screenshot, type App } from './harness';
import { homeWithRecordingBrowser } from './recording-browser';

let app: App | undefined;
afterEach(async () => {
  await app?.quit();
  app = undefined;
});

const until = async (check: () => Promise<boolean> | boolean, ms = 30_000) => {
  const end = Date.now() + ms;
  while (!(await check())) {
    if (Date.now() > end) return false;
    await new Promise((r) => setTimeout(r, 50));
  }
  return true;
};

const xdotool = (...args: string[]) => execFileSync('xdotool', args, { env: process.env });

const query = async (driver: WebDriver, command: string) => (await invoke(driver, `plugin:window|${command}`)).ok;

describe('window commands', () => {
  it('minimize, maximize, fullscreen work and read back; other setters are refused', async () => {
    app = await launch();
    const { driver } = app;
    expect(await invoke(driver, 'plugin:window|toggle_maximize', { label: 'main' })).toEqual({ ok: null });
    expect(await until(async () => (await query(driver, 'is_maximized')) === true)).toBe(true);
    const size = (await query(driver, 'inner_size')) as { width: number; height: number };
    expect(size.width).toBeGreaterThan(1024);
    await invoke(driver, 'plugin:window|internal_toggle_maximize');
    expect(await until(async () => (await query(driver, 'is_maximized')) === false)).toBe(true);
    // The state changes a moment before the restored size arrives.
    await until(async () => ((await query(driver, 'inner_size')) as { width: number }).width === 1024);
    expect(await query(driver, 'inner_size')).toEqual({ width: 1024, height: 650 });

    await invoke(driver, 'plugin:window|set_fullscreen', { label: 'main', value: true });
    expect(await until(async () => (await query(driver, 'is_fullscreen')) === true)).toBe(true);
    await invoke(driver, 'plugin:window|set_fullscreen', { label: 'main', value: false });
    expect(await until(async () => (await query(driver, 'is_fullscreen')) === false)).toBe(true);

    for (const [name, args] of [
      ['set_size', { label: 'main', value: { Logical: { width: 400, height: 300 } } }],
      ['set_decorations', { label: 'main', value: true }],
      ['set_always_on_top', { label: 'main', value: true }],
    ] as const) {
      expect((await invoke(driver, `plugin:window|${name}`, args)).err).toMatch(/not allowed/);
    }
    expect(await query(driver, 'inner_size')).toEqual({ width: 1024, height: 650 });
    expect(await query(driver, 'is_decorated')).toBe(false);
    expect((await invoke(driver, 'plugin:window|minimize', { label: 'other' })).err).toMatch(/window not found/);

    await invoke(driver, 'plugin:window|minimize', { label: 'main' });
    expect(await until(async () => (await query(driver, 'is_minimized')) === true)).toBe(true);
  });

  it('pressing on a drag region moves the window; buttons inside it do not', async () => {
    app = await launch();
    const { driver } = app;
    await driver.executeScript(`
      const bar = document.createElement('div');
      bar.setAttribute('data-velmora-drag-region', '');
      bar.id = 'bar';
      bar.style.cssText = 'position:fixed;left:200px;top:0;width:400px;height:28px;z-index:2147483647;background:#333';
      const b = document.createElement('button');
      b.id = 'btn'; b.textContent = 'x'; bar.appendChild(b);
      document.body.appendChild(bar);`);
    // Real pointer input through the X server: WebDriver's own actions never
    // reach GTK, and a window move needs the press that GTK saw.
    const origin = (await query(driver, 'inner_position')) as { x: number; y: number };
    const before = (await query(driver, 'outer_position')) as { x: number; y: number };
    const drag = (fromX: number, toX: number, toY: number) =>
      xdotool('mousemove', String(origin.x + fromX), String(origin.y + 14), 'mousedown', '1', 'sleep', '0.2',
        'mousemove', String(origin.x + toX), String(origin.y + toY), 'sleep', '0.2',
        'mousemove', String(origin.x + toX + 10), String(origin.y + toY + 10), 'sleep', '0.2', 'mouseup', '1');
    const buttonX = (await driver.executeScript('const r = btn.getBoundingClientRect(); return r.left + r.width / 2')) as number;
    drag(buttonX, buttonX + 150, 150);
    await new Promise((r) => setTimeout(r, 300));
    expect(await query(driver, 'outer_position')).toEqual(before);
    drag(400, 550, 150);
    expect(
      await until(async () => {
        const p = (await query(driver, 'outer_position')) as { x: number; y: number };
        return p.x !== before.x || p.y !== before.y;
      }),
    ).toBe(true);
  });
});

describe('app and system information', () => {
  it('answers version, name and OS queries; the host name is not granted', async () => {
    app = await launch();
    const { driver } = app;
    expect(await invoke(driver, 'plugin:app|version')).toEqual({ ok: '0.4.5' });
    expect(await invoke(driver, 'plugin:app|name')).toEqual({ ok: 'velmora' });
    expect(await invoke(driver, 'plugin:os|os_type')).toEqual({ ok: 'linux' });
    expect(await invoke(driver, 'plugin:os|family')).toEqual({ ok: 'unix' });
    expect((await invoke(driver, 'plugin:os|arch')).ok).toMatch(/^(x86_64|aarch64)$/);
    expect((await invoke(driver, 'plugin:os|hostname')).err).toMatch(/not allowed/);
    expect(await driver.executeScript('return window.__VELMORA__.config.osType')).toBe('linux');
    expect((await invoke(driver, 'plugin:tray|new', {})).err).toBe('not supported on this platform');
    expect((await invoke(driver, 'plugin:resources|close', { rid: 77 })).err).toMatch(/invalid/);
    expect(await invoke(driver, 'plugin:path|join', { paths: ['/a', 'b', '../c'] })).toEqual({ ok: '/a/c' });
  });
});

describe('the opener and link interception', () => {
  it('hands outside links that open a new window to the default browser, and nothing else', async () => {
    const browser = homeWithRecordingBrowser(makeHome());
    app = await launch({ home: browser.home, env: { XDG_CONFIG_HOME: join(browser.home, 'config') } });
    const { driver } = app;
    await driver.executeScript(`
      const add = (id, href, target) => {
        const a = document.createElement('a');
        a.id = id; a.href = href; if (target) a.target = target;
        a.innerHTML = '<span>' + id + '</span>';
        a.style.cssText = 'display:block;position:relative;z-index:9;color:#fff;font-size:20px';
        document.body.prepend(a);
      };
      add('blank', 'https://example.org/watch?x=1', '_blank');
      add('own', 'velmora://localhost/elsewhere', '_blank');
      add('plain', 'https://example.org/plain');
      add('prevented', 'https://example.org/prevented', '_blank');
      document.getElementById('prevented').addEventListener('click', (e) => e.preventDefault());
      add('ftp', 'ftp://example.org/file', '_blank');`);
    await screenshot(driver, 'links');
    await driver.findElement(By.css('#blank span')).click(); // the click lands on a child of the link
    expect(await until(() => browser.opened().length === 1)).toBe(true);
    expect(browser.opened()).toEqual(['https://example.org/watch?x=1']);

    const click = (id: string, init: object) =>
      driver.executeScript(
        `document.getElementById(arguments[0]).dispatchEvent(new MouseEvent('click', Object.assign({ bubbles: true, cancelable: true, button: 0 }, arguments[1])))`,
        id,
        init,
      );
    await click('blank', { metaKey: true });
    await click('blank', { altKey: true });
    await click('own', {});
    await click('prevented', {});
    await click('ftp', {});
    await click('blank', { button: 1 });
    await click('plain', { ctrlKey: true }); // Control makes an ordinary link count
    expect(await until(() => browser.opened().length === 2)).toBe(true);
    await new Promise((r) => setTimeout(r, 500));
    expect(browser.opened()).toEqual(['https://example.org/watch?x=1', 'https://example.org/plain']);
    expect(await driver.getCurrentUrl()).toBe('velmora://localhost/');
  });

  it('open_path opens the web sites only', async () => {
    const browser = homeWithRecordingBrowser(makeHome());
    app = await launch({
      home: browser.home,
      env: { XDG_CONFIG_HOME: join(browser.home, 'config'), VELMORA_SITE_URL: 'https://velmora.example/' },
    });
    const { driver } = app;
    expect(await invoke(driver, 'plugin:opener|open_path', { path: 'https://velmora.example/premium' })).toEqual({ ok: null });
    expect((await invoke(driver, 'plugin:opener|open_path', { path: 'https://example.org/premium' })).err).toMatch(/not allowed/);
    expect((await invoke(driver, 'plugin:opener|open_url', { url: 'ftp://example.org/' })).err).toMatch(/not allowed/);
    expect(await until(() => browser.opened().length === 1)).toBe(true);
    await new Promise((r) => setTimeout(r, 300));
    expect(browser.opened()).toEqual(['https://velmora.example/premium']);
  });
});
