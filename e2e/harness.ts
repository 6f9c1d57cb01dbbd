// Launches the real executable under WebKitWebDriver, each launch with its own
// data directory (XDG_DATA_HOME) and a HOME whose ALSA default is the null
// device, so media can play on machines without a sound card. The null device
// takes sound as fast as it comes, so GStreamer's clocked fake audio sink is
// ranked first: media then play in real time, as with a sound card.
import { execFileSync, spawn, type ChildProcess } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { connect, createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { afterAll, afterEach, beforeAll } from 'vitest';
import { Builder, until, By, type WebDriver, type WebElement } from 'selenium-webdriver';
import type { Account } from '../devservice/accounts';
import type { DevService } from '../devservice/service';
import type { ServiceProcess } from './service-process';

export const BIN = process.env.VELMORA_BIN ?? resolve(import.meta.dirname, '../build/velmora');
// The program refuses to start as root unless told; test machines that run
// everything as root tell it, for every copy a test starts.
if (process.getuid?.() === 0) process.env.VELMORA_ALLOW_ROOT ??= '1';
export const ARTIFACTS = resolve(import.meta.dirname, 'artifacts');

export function freePort(): Promise<number> {
  return new Promise((ok, fail) => {
    const srv = createServer();
    srv.once('error', fail);
    srv.listen(0, '127.0.0.1', () => {
      const port = (srv.address() as { port: number }).port;
      srv.close(() => ok(port));
    });
  });
}

export const MEDIA_IN_REAL_TIME = 'fakeaudiosink:MAX';

export function makeHome(): string {
  // Under the run's folder (TMPDIR, set by the run's set-up), removed at its end.
  const home = mkdtempSync(join(tmpdir(), 'velmora-e2e-'));
  writeFileSync(join(home, '.asoundrc'), 'pcm.!default { type null }\nctl.!default { type null }\n');
  mkdirSync(join(home, 'data'), { recursive: true });
  return home;
}

export interface App {
  driver: WebDriver;
  home: string;
  dataDir: string; // <XDG_DATA_HOME>/net.velmora.papp
  env: NodeJS.ProcessEnv;
  output(): string; // what the app (and the driver) wrote to stdout and stderr
  appPid(): number | undefined; // the app's own process, started by the driver
  quit(): Promise<void>;
}

// Every driver this file started and has not ended yet. Each runs in its own
// process group with the app it starts, so one kill ends both, also when a
// test failed before it could quit.
const running = new Set<ChildProcess>();

function endGroup(proc: ChildProcess, signal: NodeJS.Signals = 'SIGTERM') {
  running.delete(proc);
  if (proc.pid === undefined || proc.exitCode !== null || proc.signalCode !== null) return;
  try {
    process.kill(-proc.pid, signal);
  } catch {
    // already gone
  }
}

process.on('exit', () => [...running].forEach((p) => endGroup(p, 'SIGKILL')));
// The run's set-up imports this file outside any test file, where there is
// no runner to take a hook.
try {
  afterAll(() => [...running].forEach((p) => endGroup(p)));
} catch {
  // not inside a test file
}

// A first start on a fresh, loaded machine can take a minute; later ones take
// seconds. The run's set-up makes the first start with the long bound.
const FIRST_START_MS = 180_000;
const START_MS = 60_000;

export async function launch(
  // binary: another copy of the program (the updater replaces its folder).
  options: { home?: string; env?: Record<string, string>; args?: string[]; firstStart?: boolean; binary?: string } = {},
): Promise<App> {
  const home = options.home ?? makeHome();
  const port = await freePort();
  const env = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: join(home, 'data'),
    // Each launch its own single-instance socket, so parallel runs never meet.
    VELMORA_INSTANCE_SOCKET: join(home, 'si.sock'),
    GST_PLUGIN_FEATURE_RANK: MEDIA_IN_REAL_TIME,
    ...options.env,
  };
  const driverProc: ChildProcess = spawn('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'], {
    env,
    stdio: ['ignore', 'pipe', 'pipe'],
    detached: true,
  });
  running.add(driverProc);
  // The app inherits the driver's output: both streams are kept for tests.
  let driverLog = '';
  driverProc.stdout?.on('data', (d) => (driverLog += d));
  driverProc.stderr?.on('data', (d) => (driverLog += d));
  const bound = options.firstStart ? FIRST_START_MS : START_MS;
  let driver: WebDriver | undefined;
  try {
    await waitForPort(port, bound);
    const session = new Builder()
      .usingServer(`http://127.0.0.1:${port}`)
      .withCapabilities({
        browserName: 'velmora',
        'webkitgtk:browserOptions': { binary: options.binary ?? BIN, args: ['--automation', ...(options.args ?? [])] },
      });
    driver = await session.build();
    await driver.wait(until.elementLocated(By.css('#root')), bound);
  } catch (e) {
    await driver?.quit().catch(() => {});
    endGroup(driverProc);
    throw new Error(`could not start the app: ${e}\n${driverLog}`);
  }
  return {
    driver,
    home,
    dataDir: join(home, 'data', 'net.velmora.papp'),
    env,
    output: () => driverLog,
    appPid: () => childrenOf(driverProc.pid, 'velmora')[0],
    async quit() {
      await driver.quit().catch(() => {});
      // The app may outlive the session by a moment; a restart in the same
      // home before it is gone would hand its arguments over and exit.
      await untilNobodyListens(env.VELMORA_INSTANCE_SOCKET!);
      endGroup(driverProc);
    },
  };
}

// Polls `check` until it holds or `ms` pass; a check that throws (the driver
// while the page is replaced) counts as not yet.
export async function eventually(check: () => Promise<boolean> | boolean, ms = 10_000): Promise<boolean> {
  const end = Date.now() + ms;
  for (;;) {
    try {
      if (await check()) return true;
    } catch {
      // not yet
    }
    if (Date.now() > end) return false;
    await new Promise((r) => setTimeout(r, 100));
  }
}

// Child processes of `pid` whose name is `name` (as ps shows it, at most 15 characters).
export function childrenOf(pid: number | undefined, name: string): number[] {
  if (pid === undefined) return [];
  try {
    return execFileSync('pgrep', ['-P', String(pid), '-x', name.slice(0, 15)], { encoding: 'utf8' })
      .split('\n')
      .filter(Boolean)
      .map(Number);
  } catch {
    return []; // pgrep exits 1 when nothing matches
  }
}

// Processes below `pid` at any depth whose name is `name` (as ps shows it, at
// most 15 characters): WebKit's sandbox puts two bubblewrap processes between
// the app and its web process.
export function descendantsOf(pid: number | undefined, name: string): number[] {
  if (pid === undefined) return [];
  const parents = new Map<number, number>();
  const names = new Map<number, string>();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const close = stat.lastIndexOf(')');
      names.set(Number(entry), stat.slice(stat.indexOf('(') + 1, close));
      parents.set(Number(entry), Number(stat.slice(close + 2).split(' ')[1]));
    } catch {
      // gone meanwhile
    }
  }
  const below = (p: number): boolean => {
    for (let up = parents.get(p); up !== undefined && up > 1; up = parents.get(up)) if (up === pid) return true;
    return false;
  };
  return [...names].filter(([p, n]) => n === name.slice(0, 15) && below(p)).map(([p]) => p);
}

async function untilNobodyListens(socketPath: string, ms = 15_000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (!existsSync(socketPath)) return;
    const listening = await new Promise<boolean>((ok) => {
      const s = connect(socketPath);
      s.once('connect', () => (s.destroy(), ok(true)));
      s.once('error', () => ok(false));
    });
    if (!listening) return;
    await new Promise((r) => setTimeout(r, 50));
  }
}

async function waitForPort(port: number, ms: number) {
  const end = Date.now() + ms;
  for (;;) {
    const open = await new Promise<boolean>((ok) => {
      const s = connect(port, '127.0.0.1');
      s.once('connect', () => (s.destroy(), ok(true)));
      s.once('error', () => ok(false));
    });
    if (open) return;
    if (Date.now() > end) throw new Error('WebKitWebDriver did not start');
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Calls a bridge command from the app document; resolves to {ok} or {err}.
export async function invoke(driver: WebDriver, name: string, args: object = {}) {
  return (await driver.executeAsyncScript(
    `const [name, args, done] = arguments;
     window.__VELMORA__.invoke(name, args).then((ok) => done({ ok }), (err) => done({ err }));`,
    name,
    args,
  )) as { ok?: unknown; err?: unknown };
}

// WebKit's screenshot waits for the next painted frame. Without compositing
// (the mode on a software GL renderer) a page where nothing changes paints no
// frame, and the command waits for ever: a still page, a window at rest. So a
// one-pixel dot in the bottom-right corner, all but transparent, changes every
// frame while the screenshot is taken.
const PAINT_PULSE = `
  const dot = document.createElement('div');
  dot.setAttribute('data-e2e-paint-pulse', '');
  dot.style.cssText = 'all:initial;position:fixed;right:0;bottom:0;width:1px;height:1px;pointer-events:none;z-index:2147483647;visibility:visible';
  let odd = false;
  const tick = () => {
    if (!dot.isConnected) return;
    dot.style.background = (odd = !odd) ? 'rgba(0,0,0,0.01)' : 'rgba(0,0,0,0.02)';
    requestAnimationFrame(tick);
  };
  document.documentElement.appendChild(dot);
  tick();`;

// Moves the pointer so that the page sees a move. The driver remembers where
// its own actions left the pointer, not where an element click put it, and
// sends nothing for a move to that same place: so a one-pixel step first.
export function pointTo(driver: WebDriver, to: { origin?: WebElement; x?: number; y?: number }) {
  const { origin, x = 0, y = 0 } = to;
  return driver.actions().move({ origin, x: x + 1, y }).move({ origin, x, y }).perform();
}

// Actions of the UI's store, as the UI's own controls dispatch them.
export const dispatch = (driver: WebDriver, type: string, payload: unknown) =>
  driver.executeScript('window.__velmoraStore.dispatch({ type: arguments[0], payload: arguments[1] })', type, payload);

// What a click on a title's card does: the anime page of `id`, drawn afresh.
export async function openAnimePage(driver: WebDriver, id: number) {
  await dispatch(driver, 'common/setCurrentAnime', undefined);
  await dispatch(driver, 'common/setPageProps', { id });
  await dispatch(driver, 'common/setPage', 'anime');
}

export async function screenshot(driver: WebDriver, name: string) {
  mkdirSync(ARTIFACTS, { recursive: true });
  // Let the last state change reach the screen first.
  await driver.executeAsyncScript('requestAnimationFrame(() => requestAnimationFrame(arguments[0]))');
  await driver.executeScript(PAINT_PULSE);
  const file = join(ARTIFACTS, `${name}.png`);
  try {
    writeFileSync(file, Buffer.from(await driver.takeScreenshot(), 'base64'));
  } finally {
    await driver.executeScript(`document.querySelectorAll('[data-e2e-paint-pulse]').forEach((d) => d.remove())`).catch(() => {});
  }
  return file;
}

export interface PlaybackSuite<S> {
  readonly service: S;
  // The app of the latest launch, until it quits.
  readonly app: App | undefined;
  // Quits the former app, then launches one in a fresh home, signed in as
  // `account` (the demo user by default); resolves once the home page shows.
  signIn(options?: { account?: Account; env?: Record<string, string> }): Promise<App>;
  quit(): Promise<void>;
}

type Signing = typeof import('./demo-playback').signInDemo;

// What a test file of playback starts from: a demo service with its video,
// started once for the file, and the app signed in against it. The file's end
// quits the app, stops the service and removes the homes.
function suiteOf<S>(
  start: () => Promise<S>,
  stop: (service: S) => Promise<void>,
  tokensOf: (service: S) => Parameters<Signing>[0],
  between?: (suite: PlaybackSuite<S>) => Promise<void>,
): PlaybackSuite<S> {
  let service: S | undefined;
  let signInDemo: Signing;
  let app: App | undefined;
  const homes: string[] = [];
  beforeAll(async () => {
    signInDemo = (await import('./demo-playback')).signInDemo;
    service = await start();
  }, 900_000);
  afterAll(async () => {
    await app?.quit();
    if (service) await stop(service);
    for (const home of homes) rmSync(home, { recursive: true, force: true });
  });
  const suite: PlaybackSuite<S> = {
    get service() {
      if (!service) throw new Error('the demo service has not started');
      return service;
    },
    get app() {
      return app;
    },
    async signIn(options = {}) {
      await this.quit();
      const home = makeHome();
      homes.push(home);
      app = await launch({ home, env: { ...signInDemo(tokensOf(this.service), home, options.account), ...options.env } });
      await app.driver.wait(until.elementLocated(By.css('.page.fs')), 60_000);
      return app;
    },
    async quit() {
      await app?.quit();
      app = undefined;
    },
  };
  if (between) afterEach(() => between(suite));
  return suite;
}

// The demo service in this process: its control is at hand.
export const playbackSuite = (): PlaybackSuite<DevService> =>
  suiteOf(
    async () => (await import('./demo-playback')).startDemoPlayback(),
    (service) => service.close(),
    (service) => service,
  );

// The demo service in a process of its own, which a test can halt or cut
// off. Each test starts with the service going on, no app, and the demo's own saves.
export const serviceProcessSuite = (): PlaybackSuite<ServiceProcess> =>
  suiteOf(
    async () => (await import('./service-process')).startServiceProcess(),
    (service) => service.stop(),
    (service) => ({ url: service.url, eventsUrl: service.eventsUrl, tokens: service.tokens() }),
    async (suite) => {
      suite.service.goOn();
      await suite.quit();
      await suite.service.control('_control/reset', { body: {} });
    },
  );
