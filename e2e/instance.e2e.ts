import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { afterEach, describe, expect, it } from 'vitest';
import { BIN, eventually, invoke, launch, makeHome, screenshot, type App } from './harness';
import { appWindow, focusAnotherWindow, xdotool } from './windows';
import { By, until as arrives } from 'selenium-webdriver';
import { ACCOUNTS } from '../devservice/accounts';
import { CATALOGUE } from '../devservice/catalogue';
import { startDevService } from '../devservice/service';
import { presetSession } from './session-helpers';

let app: App | undefined;
afterEach(async () => {
  await app?.quit();
  app = undefined;
});

const until = async (check: () => boolean, ms = 30_000) => {
  const end = Date.now() + ms;
  while (!check()) {
    if (Date.now() > end) return false;
    await new Promise((r) => setTimeout(r, 50));
  }
  return true;
};

describe('a second start', () => {
  it('hands its links to the running window as one event and exits with status 0', async () => {
    app = await launch();
    const { driver, env } = app;
    const socket = env.VELMORA_INSTANCE_SOCKET!;
    expect(statSync(socket).mode & 0o777).toBe(0o600);
    expect(await invoke(driver, 'plugin:deep-link|get_current')).toEqual({ ok: null });
    await driver.executeScript(`
      window.__events = [];
      window.__VELMORA__.listen('deep-link://new-url', (e) => window.__events.push(e.payload));`);

    const link = 'velm://auth?access=TOKEN_A&refresh=TOKEN_R&next=home';
    const second = spawnSync(BIN, [link], { env, timeout: 60_000 });
    expect(second.status).toBe(0);

    expect(await until(() => app!.output().includes('A new app instance was opened with'))).toBe(true);
    expect(
      await driver.wait(async () => ((await driver.executeScript('return window.__events.length')) as number) > 0, 30_000),
    ).toBe(true);
    expect(await driver.executeScript('return window.__events')).toEqual([[link]]);
    expect(await invoke(driver, 'plugin:deep-link|get_current')).toEqual({ ok: [link] });
    const line = app.output().split('\n').find((l) => l.startsWith('A new app instance'))!;
    expect(line).toBe(
      `A new app instance was opened with ["${BIN}", "velm://auth?next=home"] and the deep link event was already triggered`,
    );
    expect(app.output()).not.toContain('TOKEN_A');
    expect(app.output()).not.toContain('TOKEN_R');
    // The window was not touched: still the one page, not brought forward by force.
    expect(await driver.getCurrentUrl()).toBe('velmora://localhost/');
  });

  it('hands over before it needs a display or touches the data directory', async () => {
    app = await launch();
    const { driver, env } = app;
    await driver.executeScript(`
      window.__events = [];
      window.__VELMORA__.listen('deep-link://new-url', (e) => window.__events.push(e.payload));`);
    const secondData = join(app.home, 'second-data');
    const { DISPLAY: _display, WAYLAND_DISPLAY: _wayland, ...headless } = env;
    const second = spawnSync(BIN, ['velm://anime?id=7'], {
      env: { ...headless, XDG_DATA_HOME: secondData },
      timeout: 60_000,
    });
    expect(second.status, String(second.stderr)).toBe(0);
    expect(existsSync(secondData)).toBe(false);
    expect(
      await driver.wait(async () => ((await driver.executeScript('return window.__events.length')) as number) > 0, 30_000),
    ).toBe(true);
    expect(await driver.executeScript('return window.__events')).toEqual([['velm://anime?id=7']]);
  });

  it('keeps a link it was started with as the current link', async () => {
    const home = makeHome();
    app = await launch({ home, args: ['velm://anime/42'] });
    expect(await invoke(app.driver, 'plugin:deep-link|get_current')).toEqual({ ok: ['velm://anime/42'] });
  });
});

// What the window manager says of the app's window: minimized or shown, and
// whether it has the focus.
function windowState(id: string) {
  const state = execFileSync('xprop', ['-id', id, 'WM_STATE'], { env: process.env, encoding: 'utf8' });
  let active = '';
  try {
    active = xdotool('getactivewindow');
  } catch {
    // No window is active.
  }
  return { iconic: /window state: Iconic/.test(state), focused: active === id };
}

describe('a second start reaches a window the user cannot see', () => {
  it.each([
    {
      name: 'minimized',
      hide: async (id: string) => {
        xdotool('windowminimize', id);
        return () => {};
      },
    },
    {
      name: 'behind another window',
      hide: async () => {
        const other = await focusAnotherWindow();
        return () => other.kill();
      },
    },
  ])('$name: the window comes back to the front with the focus, and the link is handled', async ({ name, hide }) => {
    app = await launch();
    const { driver, env } = app;
    const id = await appWindow(app);
    const store = (path: string) => driver.executeScript(`return window.__velmoraStore.getState().common.common.${path}`);
    const undo = await hide(id);
    try {
      expect(await eventually(() => !windowState(id).focused, 10_000)).toBe(true);
      if (name === 'minimized') expect(await eventually(() => windowState(id).iconic, 10_000)).toBe(true);
      expect(await driver.executeScript('return document.hasFocus()')).toBe(false);

      const second = spawnSync(BIN, ['velm://anime?id=7'], { env, timeout: 60_000 });
      expect(second.status).toBe(0);
      expect(await eventually(() => !windowState(id).iconic && windowState(id).focused, 10_000)).toBe(true);
      expect(await eventually(async () => (await driver.executeScript('return document.hasFocus()')) === true, 10_000)).toBe(true);
      // Signed out, the title link still becomes the page shown after sign-in.
      expect(await eventually(async () => (await store('pageProps?.id')) === 7, 10_000)).toBe(true);
      await screenshot(driver, `instance-brought-forward-${name.replaceAll(' ', '-')}`);
    } finally {
      undo();
    }
  });
});

describe('a title link to a minimized window', () => {
  it('shows the title page in front, signed in', async () => {
    const service = await startDevService();
    try {
      const home = makeHome();
      presetSession(home, service.tokens.pair(ACCOUNTS[0].id));
      const url = service.url;
      app = await launch({ home, env: { VELMORA_API_URL: url, VELMORA_MEDIA_URL: url, VELMORA_SITE_URL: url } });
      const { driver, env } = app;
      await driver.wait(arrives.elementLocated(By.css('.page.fs .nav-user')), 60_000);
      const id = await appWindow(app);
      xdotool('windowminimize', id);
      expect(await eventually(() => windowState(id).iconic, 10_000)).toBe(true);

      const title = CATALOGUE.find((a) => a.id === 7)!;
      expect(spawnSync(BIN, ['velm://anime?id=7'], { env, timeout: 60_000 }).status).toBe(0);
      expect(await eventually(() => !windowState(id).iconic && windowState(id).focused, 10_000)).toBe(true);
      const heading = await driver.wait(arrives.elementLocated(By.css('h1.title-content-title')), 30_000);
      await driver.wait(async () => (await heading.getText()) === title.titles.russian, 30_000);
      expect(await driver.getTitle()).toBe(`${title.titles.russian} — Velmora`);
      await screenshot(driver, 'instance-link-to-minimized');
    } finally {
      await app?.quit();
      app = undefined;
      await service.close();
    }
  });
});

describe('links opened on the desktop', () => {
  it('start the installed handler, which hands them to the running window', async () => {
    const home = makeHome();
    const env = {
      XDG_CONFIG_HOME: join(home, 'config'),
      PREFIX: join(home, 'prefix'),
      BUILD: dirname(BIN),
    };
    const installed = spawnSync(join(import.meta.dirname, '../scripts/install'), [], {
      env: { ...process.env, HOME: home, XDG_DATA_HOME: join(home, 'data'), ...env },
    });
    expect(installed.status, String(installed.stderr)).toBe(0);
    app = await launch({ home, env: { XDG_CONFIG_HOME: env.XDG_CONFIG_HOME } });
    const { driver } = app;
    await driver.executeScript(`
      window.__events = [];
      window.__VELMORA__.listen('deep-link://new-url', (e) => window.__events.push(e.payload));`);
    const opened = spawnSync('gio', ['open', 'velm://profile/demo'], { env: app.env, timeout: 60_000 });
    expect(opened.status, String(opened.stderr)).toBe(0);
    expect(
      await driver.wait(async () => ((await driver.executeScript('return window.__events.length')) as number) > 0, 30_000),
    ).toBe(true);
    expect(await driver.executeScript('return window.__events')).toEqual([['velm://profile/demo']]);
  });
});

describe('the single-instance socket', () => {
  // A uid no account has, standing for the other person signed in.
  const otherUid = () => {
    const taken = new Set(readFileSync('/etc/passwd', 'utf8').split('\n').map((l) => l.split(':')[2]));
    let uid = 61000;
    while (taken.has(String(uid))) uid += 1;
    return uid;
  };

  // Another user's listener at `path`: prints "up" once listening and every
  // byte anyone sends it.
  const foreignListener = async (path: string) => {
    const uid = otherUid();
    const script = `const net = require('net'), fs = require('fs');
      net.createServer((c) => c.on('data', (d) => process.stdout.write(d))).listen(${JSON.stringify(path)}, () => {
        fs.chmodSync(${JSON.stringify(path)}, 0o666); process.stdout.write('up\\n'); });`;
    const proc = spawn('setpriv', [`--reuid=${uid}`, `--regid=${uid}`, '--clear-groups', process.execPath, '-e', script], {
      cwd: '/',
    });
    let heard = '';
    proc.stdout.on('data', (d) => (heard += d));
    proc.stderr.on('data', (d) => (heard += d));
    if (!(await until(() => heard.includes('up'), 30_000))) throw new Error(`the other user's listener did not start: ${heard}`);
    return { heard: () => heard, stop: () => proc.kill('SIGKILL') };
  };

  it.for([
    { name: "the user's own runtime folder", shared: false, place: 'rt/net_velmora_papp_si.sock' },
    {
      name: "the cache folder when the runtime folder is shared and another user's socket sits in it",
      shared: true,
      place: 'cache/net.velmora.papp/run/net_velmora_papp_si.sock',
    },
  ])('lies by default in $name, and later starts hand their links over', async ({ shared, place }, context) => {
    if (shared && process.getuid?.() !== 0) context.skip('acting as another user needs root');
    const home = makeHome();
    const runtime = shared ? mkdtempSync('/tmp/velmora-shared-') : join(home, 'rt');
    mkdirSync(runtime, { recursive: true });
    chmodSync(runtime, shared ? 0o1777 : 0o700);
    const theirs = shared ? await foreignListener(join(runtime, 'net_velmora_papp_si.sock')) : undefined;
    try {
      app = await launch({
        home,
        env: { VELMORA_INSTANCE_SOCKET: '', XDG_RUNTIME_DIR: runtime, XDG_CACHE_HOME: join(home, 'cache') },
      });
      const socket = join(home, place);
      expect(await until(() => existsSync(socket))).toBe(true);
      expect(statSync(socket).isSocket()).toBe(true);
      expect(statSync(socket).mode & 0o777).toBe(0o600);
      expect(statSync(dirname(socket)).mode & 0o7777).toBe(0o700);
      const { driver } = app;
      await driver.executeScript(`
        window.__events = [];
        window.__VELMORA__.listen('deep-link://new-url', (e) => window.__events.push(e.payload));`);
      const link = 'velm://auth?access=TOKEN_A&refresh=TOKEN_R';
      const second = spawnSync(BIN, [link], { env: app.env, timeout: 60_000 });
      expect(second.status, String(second.stderr)).toBe(0);
      expect(
        await driver.wait(async () => ((await driver.executeScript('return window.__events.length')) as number) > 0, 30_000),
      ).toBe(true);
      expect(await driver.executeScript('return window.__events')).toEqual([[link]]);
      if (theirs) expect(theirs.heard()).toBe('up\n');
    } finally {
      theirs?.stop();
      if (shared) rmSync(runtime, { recursive: true, force: true });
    }
  });

  it('goes away when the program ends by a terminating signal', async () => {
    const home = makeHome();
    const socket = join(home, 'si.sock');
    const env = { ...process.env, HOME: home, XDG_DATA_HOME: join(home, 'data'), VELMORA_INSTANCE_SOCKET: socket };
    const proc = spawn(BIN, [], { env, stdio: 'ignore' });
    const exited = new Promise<number | null>((ok) => proc.once('exit', (code) => ok(code)));
    try {
      // A cold start can take long; the socket is the sign that it is up.
      expect(await until(() => existsSync(socket), 60_000)).toBe(true);
      proc.kill('SIGTERM');
      expect(await exited).toBe(0);
      expect(existsSync(socket)).toBe(false);
    } finally {
      if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGKILL');
    }
  });
});
