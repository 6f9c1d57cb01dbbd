// Idle CPU per screen: build/velmora with compositing (WebKit's default) and
// without, the floor host (bench/floor.c) on the same UI files, and Debian's
// Chromium in app mode on the same files served over loopback HTTP. Numbers
// only; see bench/README.md.
//   npx tsx bench/idle.ts [--settle 8] [--seconds 10] [--chromium chromium] [--modes comp,nocomp] [--only all|app]
import { execFileSync, spawn, type ChildProcess } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { loadavg, tmpdir } from 'node:os';
import { extname, join, normalize, resolve } from 'node:path';
import { parseArgs } from 'node:util';
import { By, until, type WebDriver } from 'selenium-webdriver';
import { ACCOUNTS, publicRecord } from '../devservice/accounts';
import { startDevService } from '../devservice/service';
import { setup as startDisplay, teardown as stopDisplay } from '../e2e/display';
import { eventually, invoke, launch, makeHome } from '../e2e/harness';
import { presetCacheFile, presetSession } from '../e2e/session-helpers';
import { focusAnotherWindow, focusApp, xdotool } from '../e2e/windows';
import { cpuOver, cpuSeconds, tree } from './procs';

const ROOT = resolve(import.meta.dirname, '..');
const OUT = join(ROOT, 'bench', 'out');
const { values } = parseArgs({
  options: {
    settle: { type: 'string', default: '8' },
    seconds: { type: 'string', default: '10' },
    chromium: { type: 'string', default: 'chromium' },
    ui: { type: 'string', default: join(ROOT, 'build', 'ui') },
    // Rendering modes of the app: comp (WebKit's default), nocomp (compositing off).
    modes: { type: 'string', default: 'comp,nocomp' },
    // app: the app's columns only, signed in only (the player's rows); all: every column.
    only: { type: 'string', default: 'all' },
  },
});
const SETTLE_S = Number(values.settle);
const SECONDS = Number(values.seconds);
const UI = values.ui!;
const ANIME_ID = 1;

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));
const log = (...a: unknown[]) => console.error('idle:', ...a);
const children: ChildProcess[] = [];
const temps: string[] = [];
const temp = (prefix: string) => {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  temps.push(dir);
  return dir;
};

// Percent of one core used by the tree of `root()` over SECONDS, after SETTLE_S.
async function idleCpu(pids: () => number[]): Promise<number> {
  await sleep(SETTLE_S * 1000);
  const c0 = cpuSeconds(pids());
  const t0 = Date.now();
  await sleep(SECONDS * 1000);
  const c1 = cpuSeconds(pids());
  return (100 * cpuOver(c0, c1)) / ((Date.now() - t0) / 1000);
}

// Idle CPU while another window has the focus (and the page knows it).
async function unfocusedCpu(driver: WebDriver, pids: () => number[]): Promise<number> {
  const other = await focusAnotherWindow();
  children.push(other);
  try {
    await eventually(async () => (await driver.executeScript('return document.hasFocus()')) === false, 30_000);
    return await idleCpu(pids);
  } finally {
    other.kill();
  }
}

type Row = Record<string, number | undefined>;
type Mode = { label: string; key: string; env: Record<string, string> };

const MODES: Mode[] = [
  { label: 'app, compositing', key: 'comp', env: { VELMORA_HARDWARE_ACCELERATION: 'always' } },
  { label: 'app, compositing off', key: 'nocomp', env: { VELMORA_HARDWARE_ACCELERATION: 'never' } },
].filter((m) => values.modes!.split(',').includes(m.key));
const APP_ONLY = values.only === 'app';

const SCREENS = [
  ['login', 'login screen (logo pulsing)'],
  ['loginMinimized', 'login screen, window minimized'],
  ['loginUnfocused', 'login screen, another window focused'],
  ['home', 'home page, signed in, loaded'],
  ['anime', 'anime page'],
  ['settings', 'settings'],
  ['playerPlaying', 'player, playing'],
  ['playerPaused', 'player, paused'],
  ['playerUnfocused', 'player, playing, another window focused'],
] as const;

async function appSignedOut(env: Record<string, string>, row: Row) {
  const home = makeHome();
  temps.push(home);
  const app = await launch({ home, env });
  const { driver } = app;
  try {
    const pids = () => tree(app.appPid()!);
    await driver.wait(until.elementLocated(By.css('.auth_container .logo')), 60_000);
    row.login = await idleCpu(pids);
    log('login', row.login.toFixed(1));
    await invoke(driver, 'plugin:window|minimize', { label: 'main' });
    await eventually(async () => (await invoke(driver, 'plugin:window|is_minimized')).ok === true, 30_000);
    row.loginMinimized = await idleCpu(pids);
    log('minimized', row.loginMinimized.toFixed(1));
    await focusApp(app);
    row.loginUnfocused = await unfocusedCpu(driver, pids);
    log('unfocused', row.loginUnfocused.toFixed(1));
  } finally {
    await app.quit();
  }
}

const show = (driver: WebDriver, page: string, props?: object) =>
  driver.executeScript(`const s = window.__velmoraStore;
    ${props ? `s.dispatch({ type: 'common/setCurrentAnime', payload: undefined });
    s.dispatch({ type: 'common/setPageProps', payload: ${JSON.stringify(props)} });` : ''}
    s.dispatch({ type: 'common/setPage', payload: ${JSON.stringify(page)} });`);

async function appSignedIn(env: Record<string, string>, tokens: { accessToken: string; refreshToken: string }, row: Row) {
  const home = makeHome();
  temps.push(home);
  const [, kira] = ACCOUNTS; // Premium: no prompt over the video
  presetSession(home, tokens);
  presetCacheFile(home, 'userinfo.json', publicRecord(kira));
  const app = await launch({ home, env });
  const { driver } = app;
  try {
    const pids = () => tree(app.appPid()!);
    await driver.wait(until.elementLocated(By.css('.page.fs')), 60_000);
    // Loaded: the posters are in.
    await eventually(() => driver.executeScript(`return [...document.images].length > 0 && [...document.images].every((i) => i.complete)`) as Promise<boolean>, 60_000);
    row.home = await idleCpu(pids);
    log('home', row.home.toFixed(1));
    await show(driver, 'anime', { id: ANIME_ID });
    await driver.wait(until.elementLocated(By.css('.immersive-list-anime-page-episodes-episode')), 60_000);
    row.anime = await idleCpu(pids);
    log('anime', row.anime.toFixed(1));
    await show(driver, 'settings');
    await driver.wait(until.elementLocated(By.css('.settings-page .value-block')), 60_000);
    row.settings = await idleCpu(pids);
    log('settings', row.settings.toFixed(1));
    await show(driver, 'anime');
    await driver.wait(until.elementLocated(By.css('.immersive-list-anime-page-episodes-episode')), 60_000);
    await driver.findElement(By.css('.immersive-list-anime-page-episodes-episode')).click();
    const playing = () => driver.executeScript(`const v = document.querySelector('.video_container_video'); return !!v && !v.paused && v.currentTime > 1`) as Promise<boolean>;
    if (!(await eventually(playing, 120_000))) throw new Error('the player did not start');
    row.playerPlaying = await idleCpu(pids);
    log('playing', row.playerPlaying.toFixed(1));
    row.playerUnfocused = await unfocusedCpu(driver, pids);
    log('playing unfocused', row.playerUnfocused.toFixed(1));
    await focusApp(app);
    await driver.executeScript(`document.querySelector('.video_container_video').pause()`);
    row.playerPaused = await idleCpu(pids);
    log('paused', row.playerPaused.toFixed(1));
  } finally {
    await app.quit();
  }
}

// A program that shows the bundle's login screen by itself (no bridge, so
// no session): measured once its window is on screen.
async function loginOnly(argv: string[], env: NodeJS.ProcessEnv, row: Row, what: string) {
  const child = spawn(argv[0], argv.slice(1), { env, stdio: ['ignore', 'ignore', process.env.BENCH_DEBUG ? 'inherit' : 'ignore'], detached: true });
  children.push(child);
  try {
    const mapped = await eventually(() => {
      try {
        return tree(child.pid!).some((p) => xdotool('search', '--onlyvisible', '--pid', String(p)) !== '');
      } catch {
        return false; // xdotool exits 1 while nothing matches
      }
    }, 60_000);
    if (!mapped) throw new Error(`${what}: no window`);
    row.login = await idleCpu(() => tree(child.pid!));
    log(what, 'login', row.login.toFixed(1));
  } finally {
    try {
      process.kill(-child.pid!, 'SIGTERM');
    } catch {
      // gone
    }
    await eventually(() => child.exitCode !== null || child.signalCode !== null, 10_000);
  }
}

const MIME: Record<string, string> = {
  '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml',
  '.woff2': 'font/woff2', '.json': 'application/json', '.png': 'image/png',
};

// The bundle over loopback HTTP; unknown paths get the entry document, as in the app.
function serveBundle(dir: string): Promise<Server> {
  const server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url ?? '/', 'http://x').pathname));
    let file = join(dir, path);
    if (path === '/' || !file.startsWith(dir) || !existsSync(file) || extname(file) === '') file = join(dir, 'index.html');
    res.writeHead(200, { 'Content-Type': MIME[extname(file)] ?? 'application/octet-stream' }).end(readFileSync(file));
  });
  return new Promise((ok) => server.listen(0, '127.0.0.1', () => ok(server)));
}

function buildFloor(): string {
  const exe = join(OUT, 'bin', 'floor');
  mkdirSync(join(OUT, 'bin'), { recursive: true });
  const flags = execFileSync('pkg-config', ['--cflags', '--libs', 'webkit2gtk-4.1', 'gtk+-3.0'], { encoding: 'utf8' }).trim().split(/\s+/);
  execFileSync('cc', ['-O2', '-Wall', '-o', exe, join(ROOT, 'bench', 'floor.c'), ...flags], { stdio: 'inherit' });
  return exe;
}

function chromiumVersion(): string | undefined {
  try {
    return execFileSync(values.chromium!, ['--version'], { encoding: 'utf8' }).trim();
  } catch {
    return undefined;
  }
}

async function main() {
  mkdirSync(OUT, { recursive: true });
  const floor = buildFloor();
  const media = execFileSync(join(ROOT, 'scripts', 'demo-media'), { encoding: 'utf8' }).trim();
  await startDisplay();
  const service = await startDevService({ mediaDir: media });
  const bundle = await serveBundle(resolve(UI));
  const columns: Record<string, Row> = {};
  const started = Date.now();
  try {
    const env = {
      VELMORA_API_URL: service.url, VELMORA_EVENTS_URL: service.eventsUrl, VELMORA_VIDEO_HOST_URL: service.url,
      VELMORA_SITE_URL: service.url, VELMORA_MEDIA_URL: service.url,
    };
    const [, kira] = ACCOUNTS;
    for (const mode of MODES) {
      const row: Row = (columns[mode.label] = {});
      log(mode.label);
      if (!APP_ONLY) await appSignedOut({ ...env, ...mode.env }, row);
      await appSignedIn({ ...env, ...mode.env }, service.tokens.pair(kira.id), row);
    }
    for (const [label, extra] of APP_ONLY ? [] : ([['floor, compositing', {}], ['floor, compositing off', { WEBKIT_DISABLE_COMPOSITING_MODE: '1' }]] as const)) {
      const row: Row = (columns[label] = {});
      const home = makeHome();
      temps.push(home);
      await loginOnly([floor, UI], { ...process.env, HOME: home, ...extra }, row, label);
    }
    const chromium = APP_ONLY ? undefined : chromiumVersion();
    if (chromium) {
      const row: Row = (columns['Chromium --app --disable-gpu'] = {});
      const url = `http://127.0.0.1:${(bundle.address() as AddressInfo).port}/`;
      const profile = temp('velmora-bench-chromium-');
      const args = [`--app=${url}`, '--disable-gpu', `--user-data-dir=${profile}`, '--no-first-run', '--no-default-browser-check',
        '--window-size=1024,650', '--password-store=basic'];
      // Chromium refuses to run as root with its sandbox.
      if (process.getuid?.() === 0) args.push('--no-sandbox');
      await loginOnly([values.chromium!, ...args], { ...process.env, HOME: makeHome() }, row, chromium);
    } else if (!APP_ONLY) {
      log(`${values.chromium} is not installed (make bench installs it)`);
    }
  } finally {
    bundle.close();
    await service.close();
  }
  const labels = Object.keys(columns);
  const f = (x: number | undefined) => (x === undefined ? '-' : `${x.toFixed(1)} %`);
  const w0 = 44;
  const w = 26;
  const lines = [
    `Idle CPU: % of one core used by the process tree over ${SECONDS} s after a ${SETTLE_S} s settle; ${new Date().toISOString()}`,
    `load average at the end ${loadavg().map((x) => x.toFixed(2)).join(' ')}; whole run ${Math.round((Date.now() - started) / 1000)} s`,
    `${''.padEnd(w0)}${labels.map((l) => l.padEnd(w)).join('')}`,
    ...SCREENS.map(([key, name]) => `${name.padEnd(w0)}${labels.map((l) => f(columns[l][key]).padEnd(w)).join('')}`),
  ];
  const table = lines.join('\n');
  console.log(table);
  writeFileSync(join(OUT, 'idle.txt'), `${table}\n`);
  writeFileSync(join(OUT, 'idle.json'), JSON.stringify(columns, null, 2));
}

try {
  await main();
} finally {
  for (const c of children) if (c.exitCode === null && c.signalCode === null) c.kill('SIGKILL');
  for (const t of temps) rmSync(t, { recursive: true, force: true });
  await stopDisplay();
}
