// The web process runs the pages' scripts (and a player of another site in a
// frame) inside WebKit's bubblewrap sandbox: its view of the file system has
// no data folder, no cache folder and no home beyond what media needs.
import { execFile, spawn, type ChildProcess } from 'node:child_process';
import { existsSync, mkdirSync, readlinkSync, writeFileSync } from 'node:fs';
import { promisify } from 'node:util';
import { dirname, join } from 'node:path';
import { afterEach, describe, expect, it } from 'vitest';
import { descendantsOf, eventually, launch, makeHome, type App } from './harness';
import { presetCacheFile, presetCookies } from './session-helpers';

let app: App | undefined;
const helpers: ChildProcess[] = [];
afterEach(async () => {
  await app?.quit();
  app = undefined;
  for (const p of helpers.splice(0).reverse()) p.kill();
});
const run = promisify(execFile);

const SECRET = 'only-the-host-reads-this-7f3a';

async function start(env: Record<string, string> = {}, home = makeHome()): Promise<{ app: App; web: number }> {
  presetCookies(home, { probe: { value: SECRET, maxAge: 3600 } });
  presetCacheFile(home, 'notes.json', { secret: SECRET });
  writeFileSync(join(home, 'letter.txt'), SECRET);
  mkdirSync(join(home, '.cache', 'another-program'), { recursive: true });
  writeFileSync(join(home, '.cache', 'another-program', 'state'), SECRET);
  const started = await launch({ home, env });
  let web: number | undefined;
  expect(await eventually(() => (web = descendantsOf(started.appPid(), 'WebKitWebProcess')[0]) !== undefined, 30_000)).toBe(true);
  return { app: started, web: web! };
}

describe('the web process sandbox', () => {
  // GStreamer's registry is the one folder of the user's the web process
  // writes: the run's registry (set for every test), or the app's own when
  // none is set.
  const registries: { registry: string; env: Record<string, string>; folder: (home: string) => string }[] = [
    { registry: 'the run\'s', env: {}, folder: (_home: string) => dirname(process.env.GST_REGISTRY_1_0!) },
    {
      registry: 'the app\'s own',
      env: { GST_REGISTRY_1_0: '' },
      folder: (home: string) => join(home, '.cache', 'net.velmora.papp', 'gstreamer'),
    },
  ];
  it.each(registries)(
    "sees none of the user's files but what media needs, in a mount namespace of its own ($registry registry)",
    async ({ env, folder }) => {
      let web: number;
      ({ app, web } = await start(env));
      const diskCache = join(app.home, '.cache', 'net.velmora.papp', 'webkit');
      // The network process makes its disk cache as it starts.
      expect(await eventually(() => existsSync(diskCache), 30_000)).toBe(true);
      expect(readlinkSync(`/proc/${web}/ns/mnt`)).not.toBe(readlinkSync('/proc/self/ns/mnt'));
      const inside = (path: string) => existsSync(`/proc/${web}/root${path}`);
      // What the web process must see: the system's libraries, ALSA's
      // configuration in the home folder (the null device of these runs) and
      // the registry's folder.
      for (const needed of ['/usr/lib', join(app.home, '.asoundrc'), folder(app.home)]) {
        expect(existsSync(needed), needed).toBe(true);
        expect(inside(needed), needed).toBe(true);
      }
      const hidden = [
        join(app.dataDir, 'cookies.json'),
        join(app.dataDir, 'cache', 'notes.json'),
        join(app.dataDir, 'lock'),
        join(app.home, 'letter.txt'),
        diskCache,
        join(app.home, '.cache', 'another-program', 'state'),
      ];
      for (const path of hidden) {
        expect(existsSync(path), path).toBe(true);
        expect(inside(path), path).toBe(false);
      }
    },
  );

  it('keeps a file of the data folder from scripts of the page and of a frame of another origin', async () => {
    ({ app } = await start());
    const file = `file://${join(app.dataDir, 'cookies.json')}`;
    // Each way in reports what it got: the text, or how it was refused.
    const attempts = `
      const file = ${JSON.stringify(file)};
      const byFetch = fetch(file).then((r) => r.text()).then((t) => 'read: ' + t, (e) => 'refused: ' + e);
      const byXhr = new Promise((done) => {
        try {
          const x = new XMLHttpRequest();
          x.open('GET', file);
          x.onload = () => done('read: ' + x.responseText);
          x.onerror = () => done('refused: error event');
          x.send();
        } catch (e) {
          done('refused: ' + e);
        }
      });`;
    const page = (await app.driver.executeAsyncScript(
      `const done = arguments[0];
       ${attempts}
       Promise.all([byFetch, byXhr]).then(done);`,
    )) as string[];
    const frame = (await app.driver.executeAsyncScript(
      `const [attempts, done] = arguments;
       const f = document.createElement('iframe');
       f.setAttribute('sandbox', 'allow-scripts');
       f.srcdoc = '<script>' + attempts + ' Promise.all([byFetch, byXhr]).then((r) => parent.postMessage({sandboxProbe: r}, "*"));<' + '/script>';
       addEventListener('message', (e) => { if (e.data && e.data.sandboxProbe) { f.remove(); done(e.data.sandboxProbe); } });
       document.body.appendChild(f);`,
      attempts,
    )) as string[];
    for (const [who, results] of [['page', page], ['frame', frame]] as const) {
      expect(results, who).toHaveLength(2);
      for (const r of results) {
        expect(r, who).toMatch(/^refused: /);
        expect(r, who).not.toContain(SECRET);
      }
    }
  });
});

// A session bus and the accessibility bus, as a desktop has them, for `home`:
// the bus's D-Bus activated settings service writes into that home, which the
// app then reads (toolkit-accessibility on).
async function desktopBuses(home: string): Promise<Record<string, string>> {
  const runtime = join(home, 'run');
  mkdirSync(runtime, { mode: 0o700 });
  const env = { ...process.env, HOME: home, XDG_RUNTIME_DIR: runtime };
  const bus = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1'], { env, stdio: ['ignore', 'pipe', 'inherit'] });
  helpers.push(bus);
  const address = await new Promise<string>((ok, fail) => {
    let out = '';
    bus.once('error', fail);
    bus.once('exit', (code) => fail(new Error(`dbus-daemon ended (${code})`)));
    bus.stdout!.on('data', (d) => {
      out += d;
      if (out.includes('\n')) ok(out.split('\n')[0].trim());
    });
  });
  const desktop = { ...env, DBUS_SESSION_BUS_ADDRESS: address };
  helpers.push(spawn('/usr/libexec/at-spi-bus-launcher', ['--launch-immediately'], { env: desktop, stdio: 'ignore' }));
  await run('gsettings', ['set', 'org.gnome.desktop.interface', 'toolkit-accessibility', 'true'], { env: desktop, timeout: 10_000 });
  return { DBUS_SESSION_BUS_ADDRESS: address, XDG_RUNTIME_DIR: runtime };
}

// Walks the accessibility tree from the registry's root, as a screen reader
// does, over plain D-Bus calls; the first node whose name holds `name`, or
// undefined after `bound` nodes.
async function findAccessible(a11yBus: string, name: string, bound = 400): Promise<string | undefined> {
  const call = async (dest: string, path: string, method: string, ...args: string[]) =>
    (await run('gdbus', ['call', '--address', a11yBus, '--dest', dest, '--object-path', path, '--method', method, ...args], { timeout: 10_000 })).stdout;
  const property = (dest: string, path: string, key: string) =>
    call(dest, path, 'org.freedesktop.DBus.Properties.Get', 'org.a11y.atspi.Accessible', key);
  const todo: [string, string][] = [['org.a11y.atspi.Registry', '/org/a11y/atspi/accessible/root']];
  for (let seen = 0; todo.length > 0 && seen < bound; seen++) {
    const [dest, path] = todo.shift()!;
    try {
      const own = /<'(.*)'>/.exec(await property(dest, path, 'Name'))?.[1] ?? '';
      if (own.includes(name)) return own;
      const count = Number(/<(\d+)>/.exec(await property(dest, path, 'ChildCount'))?.[1] ?? 0);
      // The web view's child lives in the web process: GetChildren leaves it
      // out, GetChildAtIndex gives it.
      for (let i = 0; i < Math.min(count, 100); i++) {
        const child = /\('([^']*)', objectpath '([^']*)'\)/.exec(await call(dest, path, 'org.a11y.atspi.Accessible.GetChildAtIndex', String(i)));
        if (child) todo.push([child[1], child[2]]);
      }
    } catch {
      // a node that went away meanwhile
    }
  }
  return undefined;
}

describe('the sandboxed page on the accessibility bus', () => {
  it("is in the window's accessibility tree, reached through the sandbox's proxy", async () => {
    const home = makeHome();
    const buses = await desktopBuses(home);
    let web: number;
    ({ app, web } = await start(buses, home));
    const { stdout } = await run('gdbus', ['call', '--session', '--dest', 'org.a11y.Bus', '--object-path', '/org/a11y/bus', '--method', 'org.a11y.Bus.GetAddress'], {
      env: { ...process.env, ...buses },
      timeout: 10_000,
    });
    const a11yBus = /\('(.*)',\)/.exec(stdout)![1];
    // The login form's password field, a node of the page's document.
    let found: string | undefined;
    expect(await eventually(async () => (found = await findAccessible(a11yBus, 'Пароль')) !== undefined, 60_000)).toBe(true);
    expect(found).toBe('Пароль');
    // The web process has no socket of the host's accessibility bus in its
    // view, only the proxy's.
    const inside = await run('cat', [`/proc/${web}/environ`]);
    expect(inside.stdout.split('\0').find((v) => v.startsWith('AT_SPI_BUS_ADDRESS='))).toMatch(/webkitgtk\/at-spi-bus$/);
  });
});
