// Playback figures of build/velmora on one demo stream, side by side with a
// bare WebKitGTK page (bench/floor.c showing hls.js with the player's options)
// and mpv (software decoding, drawing into an X11 window on the same display).
// Sound goes nowhere, in real time: GStreamer's clocked fake audio sink for the
// two web views, mpv's null output. Every step has its own time bound; a step
// that fails is printed with its reason and the others still run. Numbers
// only; see bench/README.md.
//   npx tsx bench/playback.ts [--minutes 10] [--cpu-seconds 60] [--modes nocomp,comp] [--variants] [--profile]
import { execFileSync, spawn, type ChildProcess } from 'node:child_process';
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { createServer as createNetServer, type AddressInfo } from 'node:net';
import { loadavg, tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { parseArgs } from 'node:util';
import { By, Key, until, type WebDriver, type WebElement } from 'selenium-webdriver';
import { ACCOUNTS, publicRecord } from '../devservice/accounts';
import { APP_ORIGINS, startDevService } from '../devservice/service';
import { setup as startDisplay, teardown as stopDisplay } from '../e2e/display';
import { BIN, MEDIA_IN_REAL_TIME, eventually, invoke, launch, makeHome, pointTo } from '../e2e/harness';
import { presetCacheFile, presetSession } from '../e2e/session-helpers';
import { focusApp } from '../e2e/windows';
import { ENGINE_OPTIONS } from '../ui/playback/playerLogic';
import { bridgeCallsPerSecond, byName, cpuByKind, cpuOver, cpuSeconds, memoryByKind, mpvArgs, pssTotal, tree, type Memory } from './procs';

const ROOT = resolve(import.meta.dirname, '..');
const OUT = join(ROOT, 'bench', 'out');
const { values } = parseArgs({
  options: {
    minutes: { type: 'string', default: '10' },
    'cpu-seconds': { type: 'string', default: '60' },
    // Rendering modes, the first also for the memory figures: nocomp (compositing off, the app's mode over a
    // software GL renderer) and comp (WebKit's default).
    modes: { type: 'string', default: 'nocomp,comp' },
    // Extra rows of the bare page, in the first mode: the engine without its worker, the element's own HLS.
    variants: { type: 'boolean', default: false },
    // Which programs run: app, native (the app with the native engine), bare, mpv.
    programs: { type: 'string', default: 'app,native,bare,mpv' },
    // perf record -g of the web processes and mpv during their CPU windows (figures then include perf's cost).
    profile: { type: 'boolean', default: false },
  },
});
const MINUTES = Number(values.minutes);
const PROGRAMS = new Set(values.programs!.split(','));
const CPU_SECONDS = Number(values['cpu-seconds']);
type ModeName = 'nocomp' | 'comp';
const MODES = values.modes!.split(',').filter((m): m is ModeName => m === 'nocomp' || m === 'comp');
const MODE_LABEL: Record<ModeName, string> = { nocomp: 'compositing off', comp: 'compositing' };
// The long demo episode, in 1080 (title 1, AniDUB, episode 1).
const ANIME_ID = 1;
const STREAM = 'video/ep1/1080/index.m3u8';
const LOADING_STEP_MS = 500;
const START_RUNS = 3;
// The player's remedy for a stuck seek: asked again after 3 ticks of 1 s.
const SEEK_STALL_TICKS = 3;
// A bare page run with no frame after this long is tried again.
const BARE_START_LIMIT_MS = 45_000;
const LEFT_SETTLE_MS = 20_000;
// Bounds of the steps beyond their own waiting (a loaded machine is slow).
const STEP_SLACK_MS = 90_000;
// The controls fade out 2.5 s after the last pointer move; "shown" moves it more often.
const POINTER_EVERY_MS = 1500;
const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));
const log = (...a: unknown[]) => console.error('bench:', ...a);
const children: ChildProcess[] = [];
const temps: string[] = [];
const failures: string[] = [];

// Runs one step within `ms`; a failure or a timeout is logged and kept for the
// table, and the run goes on without that figure.
async function step<T>(name: string, ms: number, run: () => Promise<T>): Promise<T | undefined> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  try {
    return await Promise.race([run(), new Promise<never>((_, fail) => (timer = setTimeout(() => fail(new Error(`no result in ${Math.round(ms / 1000)} s`)), ms)))]);
  } catch (error) {
    const why = String(error instanceof Error ? error.message : error).split('\n')[0].slice(0, 200);
    log(`${name} failed: ${why}`);
    failures.push(`${name}: ${why}`);
    return undefined;
  } finally {
    clearTimeout(timer);
  }
}
// A pointer moved over `layer` every POINTER_EVERY_MS until `over`, as a
// user's hand on the mouse keeps the controls shown.
const movingPointer = (driver: WebDriver, layer: WebElement) => async (over: () => boolean) => {
  for (let x = 0; !over(); ) {
    await pointTo(driver, { origin: layer, x: (x = (x + 7) % 50) });
    await sleep(POINTER_EVERY_MS);
  }
};

// --- processes ---------------------------------------------------------------

interface MemorySample {
  minute: number;
  memory: Memory;
  bufferedS?: number; // seconds of media the element holds
}

// Samples the tree's memory every 30 s until `until`; the last sample is taken at `until`.
async function sampleMemory(pids: () => number[], bufferedS: () => Promise<number | undefined>, from: number, until: number): Promise<MemorySample[]> {
  const samples: MemorySample[] = [];
  let first = from + 30_000;
  while (first < Date.now() && first < until) first += 30_000;
  for (let at = Math.min(first, until); ; at = Math.min(at + 30_000, until)) {
    await sleep(at - Date.now());
    samples.push({ minute: (Date.now() - from) / 60_000, memory: memoryByKind(pids()), bufferedS: await bufferedS().catch(() => undefined) });
    if (at >= until) return samples;
  }
}

const BUFFERED = `let s = 0; const b = document.querySelector('video').buffered; for (let i = 0; i < b.length; i++) s += b.end(i) - b.start(i); return s;`;

// The app's process: started by WebKitWebDriver, found by its executable and HOME.
function appPid(home: string): number {
  const exe = realpathSync(BIN);
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (readlinkSync(`/proc/${name}/exe`) !== exe) continue;
      if (readFileSync(`/proc/${name}/environ`, 'utf8').split('\0').includes(`HOME=${home}`)) return Number(name);
    } catch {
      // Not ours to read.
    }
  }
  throw new Error('the app process was not found');
}

function nullSoundHome(): string {
  const home = mkdtempSync(join(tmpdir(), 'velmora-bench-'));
  temps.push(home);
  writeFileSync(join(home, '.asoundrc'), 'pcm.!default { type null }\nctl.!default { type null }\n');
  return home;
}

// --- profiles ----------------------------------------------------------------

// perf record -g of `pids` for `seconds`; the reports are made at the end
// (writeProfiles), outside every measured stretch.
const recorded: { name: string; data: string; pids: number[]; seconds: number }[] = [];
async function profile(name: string, pids: number[], seconds: number): Promise<void> {
  if (!values.profile || pids.length === 0) return;
  const data = join(OUT, `perf-${name}.data`);
  const perf = spawn('perf', ['record', '-q', '-g', '-F', '499', '-o', data, '-p', pids.join(','), '--', 'sleep', String(seconds)], { stdio: 'ignore' });
  children.push(perf);
  await new Promise((done) => perf.once('exit', done));
  recorded.push({ name, data, pids, seconds });
}

// The top of each report by library and by symbol into bench/out/perf-<name>.txt.
function writeProfiles() {
  for (const { name, data, pids, seconds } of recorded) {
    const report = (...sort: string[]) =>
      execFileSync('perf', ['report', '-i', data, '--stdio', '--no-children', '-g', 'none', '--percent-limit', '0.7', ...sort], {
        encoding: 'utf8',
        maxBuffer: 64 << 20,
        timeout: 300_000,
      })
        .split('\n')
        .filter((l) => l.trim() && !l.startsWith('#'))
        .slice(0, 40)
        .join('\n');
    try {
      const text = [`perf record -g -F 499 of ${name} (pids ${pids.join(',')}), ${seconds} s`, '', 'by thread and library:', report('--sort', 'comm,dso'), '', 'by library:', report('--sort', 'dso'), '', 'by symbol:', report('--sort', 'comm,dso,sym')].join('\n');
      writeFileSync(join(OUT, `perf-${name}.txt`), `${text}\n`);
      log(`profile of ${name} in bench/out/perf-${name}.txt`);
    } catch (error) {
      log(`profile of ${name}: ${String(error).split('\n')[0]}`);
    }
  }
}

// --- in-page measurements ----------------------------------------------------

// __frame(v, ok) resolves with performance.now() of the first frame presented
// whose media time and height pass `ok` (requestVideoFrameCallback, else the
// next paint once the element shows such a frame). __firstFrame: at or after `media` seconds.
const FRAME_HELPERS = `
window.__frame = (v, ok) => new Promise((done) => {
  let over = false;
  const end = (t) => { if (!over) { over = true; done(t); } };
  if (v.requestVideoFrameCallback) {
    const each = (now, meta) => (ok(meta.mediaTime, meta.height) ? end(now) : over || v.requestVideoFrameCallback(each));
    v.requestVideoFrameCallback(each);
  }
  // WebKitGTK never calls requestVideoFrameCallback with compositing off
  // (the app's mode over a software GL renderer): then the paint after the frame counts,
  // unless the callback comes within 100 ms of it.
  const check = () => over || (ok(v.currentTime, v.videoHeight) && v.readyState >= 2 && !v.paused ? requestAnimationFrame((t) => setTimeout(() => end(t), 100)) : setTimeout(check, 5));
  check();
});
window.__firstFrame = (v, media) => window.__frame(v, (t) => t >= media - 0.05);`;

const QUALITY = `const v = document.querySelector('video'); const q = v.getVideoPlaybackQuality();
  return [q.droppedVideoFrames, q.totalVideoFrames, v.currentTime, document.visibilityState, document.hasFocus(), v.duration]`;
const quality = (driver: WebDriver) => driver.executeScript(QUALITY) as Promise<[number, number, number, string, boolean, number]>;
// Media seconds from `from` to `to` of a looping element: at most one loop in a stretch shorter than the episode.
const played = (from: number, to: number, duration: number) => (to >= from ? to - from : to + duration - from);

// CPU and frames of one stretch of playback.
interface CpuFigures {
  cpuS: number;
  wallS: number;
  dropped: number;
  frames: number;
  mediaS: number;
  load: number; // load average (1 min) at the start
  byKind?: Record<string, number>; // CPU seconds per kind of process
  visibility?: string; // document.visibilityState during the stretch
  focused?: boolean;
}

// CPU_SECONDS of playback in the app; `during` runs beside it until the end.
async function appCpu(name: string, driver: WebDriver, pids: () => number[], during?: (over: () => boolean) => Promise<void>): Promise<CpuFigures> {
  const [d0, f0, m0] = await quality(driver);
  const load = loadavg()[0];
  const c0 = cpuSeconds(pids());
  const t0 = Date.now();
  let over = false;
  const beside = during?.(() => over);
  const recording = profile(name, byName(pids(), 'WebKitWebProcess'), CPU_SECONDS - 2);
  await sleep(CPU_SECONDS * 1000);
  over = true;
  const c1 = cpuSeconds(pids());
  const cpuS = cpuOver(c0, c1);
  const wallS = (Date.now() - t0) / 1000;
  await Promise.all([beside, recording]);
  const [d1, f1, m1, visibility, focused, duration] = await quality(driver);
  const mediaS = played(m0, m1, duration);
  log(`${name}: ${cpuS.toFixed(1)} CPU s over ${wallS.toFixed(0)} s, ${mediaS.toFixed(1)} media s, ${visibility}`);
  return { cpuS, wallS, dropped: d1 - d0, frames: f1 - f0, mediaS, load, visibility, focused, byKind: cpuByKind(c0, c1) };
}

interface AppFigures {
  startMs?: number; // median of the runs
  starts?: number[];
  seek?: SeekFigures;
  outage?: OutageFigures;
  switchMs?: number;
  hidden?: CpuFigures; // controls faded out
  shown?: CpuFigures; // pointer moving, controls shown
  behind?: CpuFigures; // another window over the whole display, focused
  minimized?: CpuFigures;
  pss1?: number;
  pssEnd?: number;
  memory?: MemorySample[];
  afterLeaving?: Memory; // LEFT_SETTLE_MS after leaving the player
}

const CONTROLS_OPACITY = `return Number(getComputedStyle(document.querySelector('.video_container_space')).opacity)`;

async function measureApp(mode: ModeName, withMemory: boolean, serviceUrl: string, eventsUrl: string): Promise<AppFigures> {
  const figures: AppFigures = {};
  const home = makeHome();
  temps.push(home);
  const [, kira] = ACCOUNTS; // Premium: no prompt over the video
  presetSession(home, bench.tokens.pair(kira.id));
  presetCacheFile(home, 'userinfo.json', publicRecord(kira));
  const name = `app, ${MODE_LABEL[mode]}`;
  const app = await step(`${name}: start`, STEP_SLACK_MS, () =>
    launch({
      home,
      env: {
        VELMORA_API_URL: serviceUrl,
        VELMORA_EVENTS_URL: eventsUrl,
        VELMORA_VIDEO_HOST_URL: serviceUrl,
        VELMORA_SITE_URL: serviceUrl,
        VELMORA_MEDIA_URL: serviceUrl,
        VELMORA_HARDWARE_ACCELERATION: mode === 'comp' ? 'always' : 'never',
        // This row measures the web view's own video path; the native engine has its own row.
        VELMORA_PLAYER: 'web',
      },
    }),
  );
  if (!app) return figures;
  const { driver } = app;
  try {
    const pids = () => tree(appPid(home));
    const playing = await step(`${name}: first frames`, START_RUNS * STEP_SLACK_MS, async () => {
      await driver.manage().setTimeouts({ script: STEP_SLACK_MS });
      await driver.wait(until.elementLocated(By.css('.page.fs')), 60_000);
      await driver.executeScript(FRAME_HELPERS);
      await driver.executeScript(`const s = window.__velmoraStore;
        s.dispatch({ type: 'common/setCurrentAnime', payload: undefined });
        s.dispatch({ type: 'common/setPageProps', payload: { id: ${ANIME_ID} } });
        s.dispatch({ type: 'common/setPage', payload: 'anime' });`);
      const starts: number[] = [];
      for (let run = 0; run < START_RUNS; run++) {
        if (run > 0) await driver.executeScript(`window.__velmoraStore.dispatch({ type: 'common/setPage', payload: 'anime' })`);
        await driver.wait(until.elementLocated(By.css('.immersive-list-anime-page-episodes-episode')), 60_000);
        const row = await driver.findElement(By.css('.immersive-list-anime-page-episodes-episode'));
        // The click's own time stamp, taken in the page, starts the clock.
        await driver.executeScript(`window.__clickAt = undefined;
          document.addEventListener('click', (e) => { window.__clickAt ??= e.timeStamp; }, { capture: true, once: true });`);
        await row.click();
        const ms = (await driver.executeAsyncScript(`const done = arguments[0];
          const wait = () => { const v = document.querySelector('.video_container_video'); v ? window.__firstFrame(v, 0).then((t) => done(t - window.__clickAt)) : setTimeout(wait, 5); };
          wait();`)) as number;
        log(`${name}: first frame ${Math.round(ms)} ms after the click`);
        starts.push(ms - LOADING_STEP_MS);
      }
      figures.starts = starts;
      figures.startMs = median(starts);
      return true;
    });
    if (!playing) return figures;
    const playStart = Date.now();
    await driver.executeScript(`document.querySelector('.video_container_video').loop = true`);

    // A keyboard seek, once playback has settled.
    await sleep(3000);
    figures.seek = await step(`${name}: seek`, STEP_SLACK_MS, () => measureSeek(driver));

    const bound = CPU_SECONDS * 1000 + STEP_SLACK_MS;
    figures.hidden = await step(`${name}: controls hidden`, bound, async () => {
      if (!(await eventually(async () => (await driver.executeScript(CONTROLS_OPACITY)) === 0, 30_000))) throw new Error('the controls did not fade out');
      return appCpu(`${name}, controls hidden`.replace(/[ ,]+/g, '-'), driver, pids);
    });
    // A move every 1.5 s keeps them shown (and their fade timer running), as a user's hand on the mouse does.
    figures.shown = await step(`${name}: controls shown`, bound, async () => {
      const layer = await driver.findElement(By.css('.video_container'));
      const moving = movingPointer(driver, layer);
      await pointTo(driver, { origin: layer });
      await sleep(200);
      if ((await driver.executeScript(CONTROLS_OPACITY)) !== 1) throw new Error('the controls did not show');
      return appCpu(`${name}, controls shown`.replace(/[ ,]+/g, '-'), driver, pids, moving);
    });
    figures.behind = await step(`${name}: behind another window`, bound, async () => {
      const other = await coverDisplay();
      try {
        await eventually(async () => (await driver.executeScript('return document.hasFocus()')) === false, 30_000);
        await sleep(3000);
        return await appCpu(`${name}, behind`.replace(/[ ,]+/g, '-'), driver, pids);
      } finally {
        other.kill();
      }
    });
    figures.minimized = await step(`${name}: minimized`, bound, async () => {
      await focusApp(app);
      await invoke(driver, 'plugin:window|minimize', { label: 'main' });
      if (!(await eventually(async () => (await invoke(driver, 'plugin:window|is_minimized')).ok === true, 30_000))) throw new Error('the window did not minimize');
      await sleep(3000);
      try {
        return await appCpu(`${name}, minimized`.replace(/[ ,]+/g, '-'), driver, pids);
      } finally {
        await focusApp(app);
      }
    });

    if (withMemory) {
      const memory = await step(`${name}: memory`, MINUTES * 60_000 + STEP_SLACK_MS, () =>
        sampleMemory(pids, async () => (await driver.executeScript(BUFFERED)) as number, playStart, playStart + MINUTES * 60_000),
      );
      if (memory) Object.assign(figures, ends(memory), { memory });
    }
    // Last, so that everything above is of the 1080p stream.
    figures.switchMs = await step(`${name}: quality switch`, STEP_SLACK_MS, () => measureQualitySwitch(driver));
    if (withMemory) figures.outage = await step(`${name}: outage`, OUTAGE_S * 1000 + STEP_SLACK_MS, () => measureOutage(driver));
    if (withMemory) {
      // What stays once the player is left: the page lets go of its engine and
      // the element's source, the rest is the web view's to give back.
      figures.afterLeaving = await step(`${name}: left`, LEFT_SETTLE_MS + STEP_SLACK_MS, async () => {
        await driver.executeScript(`window.__velmoraStore.dispatch({ type: 'common/setPage', payload: 'anime' })`);
        await driver.wait(async () => (await driver.findElements(By.css('.video_container_video'))).length === 0, 60_000);
        await sleep(LEFT_SETTLE_MS);
        return memoryByKind(pids());
      });
    }
    return figures;
  } finally {
    await app.quit();
  }
}

// A window over the whole display, focused: the app is behind it, unseen.
async function coverDisplay(): Promise<ChildProcess> {
  const title = `covering window ${process.pid}`;
  const other = spawn('xmessage', ['-geometry', '1600x1000+0+0', '-title', title, 'covering window'], { stdio: 'ignore' });
  children.push(other);
  let id: string | undefined;
  const found = await eventually(() => {
    try {
      id = execFileSync('xdotool', ['search', '--onlyvisible', '--name', `^${title}$`], { encoding: 'utf8' }).trim().split('\n')[0] || undefined;
    } catch {
      id = undefined;
    }
    return id !== undefined;
  }, 30_000);
  if (!found) {
    other.kill();
    throw new Error('the covering window did not show');
  }
  execFileSync('xdotool', ['windowactivate', id!]);
  return other;
}

// The tree's PSS after 1 minute and at the end, from the samples.
function ends(memory: MemorySample[]): { pss1: number; pssEnd?: number } {
  const total = (m: MemorySample) => Object.values(m.memory).reduce((sum, k) => sum + k.pss, 0);
  const one = memory.find((m) => m.minute >= 1 - 0.01) ?? memory.at(-1);
  return { pss1: one ? total(one) : NaN, pssEnd: MINUTES > 1 && memory.length ? total(memory.at(-1)!) : undefined };
}

// From the key's own time stamp to the first frame at the position the
// player asked for (the element's position at its "seeking" event; earlier
// runs guessed the target here, and a guess a second past the player's
// waited for playback to get there), with "seeking" and "seeked" on the way.
interface SeekFigures {
  seekingMs: number;
  seekedMs: number;
  frameMs: number;
  target: number;
}
async function measureSeek(driver: WebDriver): Promise<SeekFigures> {
  const pending = driver.executeAsyncScript(`const done = arguments[0];
    const v = document.querySelector('.video_container_video');
    window.addEventListener('keyup', (e) => {
      const at = e.timeStamp;
      v.addEventListener('seeking', () => {
        const target = v.currentTime, seekingMs = performance.now() - at;
        let seekedMs;
        v.addEventListener('seeked', () => void (seekedMs = performance.now() - at), { once: true });
        window.__firstFrame(v, target).then((t) => done({ seekingMs, seekedMs: seekedMs ?? NaN, frameMs: t - at, target }));
      }, { once: true });
    }, { capture: true, once: true });`) as Promise<SeekFigures>;
  await sleep(200);
  await driver.actions().sendKeys(Key.ARROW_RIGHT).perform();
  const figures = await pending;
  log(`app: seek to ${figures.target} s: seeking ${Math.round(figures.seekingMs)} ms, seeked ${Math.round(figures.seekedMs)} ms, frame ${Math.round(figures.frameMs)} ms after the key`);
  return figures;
}

// The service goes away for OUTAGE_S while the element seeks to media it
// does not hold, so that it has to wait; meanwhile a stand-in on the
// service's port accepts every connection and drops it at once, counting
// them (each request the app tries, the engine's and the events channel's,
// opens one). Then the service comes back on the same port: the figure is
// the time from then to the first frame at that position.
const OUTAGE_S = 20;
interface OutageFigures {
  connections: number;
  resumeMs: number;
}
async function measureOutage(driver: WebDriver): Promise<OutageFigures> {
  const port = Number(new URL(bench.url).port);
  const target = (await driver.executeScript(`const v = document.querySelector('.video_container_video');
    const held = (t) => { for (let i = 0; i < v.buffered.length; i++) if (v.buffered.start(i) - 4 <= t && t <= v.buffered.end(i) + 4) return true; return false; };
    return [10, 30, 50, 70, 90, 110, 130].find((t) => t < v.duration - 5 && !held(t)) ?? null;`)) as number | null;
  if (target === null) throw new Error('no position outside the buffer');
  await bench.goAway();
  let connections = 0;
  const standIn = createNetServer((socket) => {
    connections++;
    socket.destroy();
  });
  await new Promise<void>((ok, fail) => standIn.once('error', fail).listen(port, '127.0.0.1', () => ok()));
  try {
    await driver.executeScript(`document.querySelector('.video_container_video').currentTime = arguments[0]`, target);
    await sleep(OUTAGE_S * 1000);
  } finally {
    await new Promise<void>((ok) => standIn.close(() => ok()));
  }
  await bench.comeBack();
  const resumeMs = (await driver.executeAsyncScript(`const [target, done] = arguments;
    const back = performance.now();
    window.__firstFrame(document.querySelector('.video_container_video'), target).then((t) => done(t - back));`, target)) as number;
  log(`app: ${connections} connections during a ${OUTAGE_S} s outage; first frame at ${target} s ${Math.round(resumeMs)} ms after the service came back`);
  return { connections, resumeMs };
}

// From the click on the 720p entry of the settings panel to the first frame
// of that stream at the position the 1080p one left.
async function measureQualitySwitch(driver: WebDriver): Promise<number> {
  await pointTo(driver, { origin: await driver.findElement(By.css('.video_container')) });
  await driver.findElement(By.css('.player_settings_button button')).click();
  await driver.findElement(By.xpath("//button[contains(., 'Качество')]")).click();
  const entry = await driver.findElement(By.xpath("//button[contains(@class, 'qua_button')][.//*[text()='720p']]"));
  const pending = driver.executeAsyncScript(`const done = arguments[0];
    const v = document.querySelector('.video_container_video');
    document.addEventListener('click', (e) => {
      const at = e.timeStamp, target = Math.floor(v.currentTime) - 1;
      window.__frame(v, (t, height) => height === 720 && t >= target).then((t) => done(t - at));
    }, { capture: true, once: true });`) as Promise<number>;
  await sleep(200);
  await entry.click();
  const ms = await pending;
  log(`app: quality switch frame ${Math.round(ms)} ms after the click`);
  return ms;
}

// The bare page: in floor's window, hls.js with the player's options (or the
// element's own HLS through GStreamer); it posts its figures here.
interface BarePlan {
  label: string;
  mode: ModeName;
  engine: 'hls.js' | 'element';
  options: object;
  runs: number; // starts measured, each in a fresh document
  memory: boolean;
}

function barePage(plan: BarePlan, stream: string, reportUrl: string): string {
  return `<!doctype html><meta charset="utf-8"><body style="margin:0;background:#000">
<video id="v" style="width:100vw;height:100vh" autoplay></video>
<script src="hls.min.js"></script>
<script>${FRAME_HELPERS}
const post = (what, value) => fetch(${JSON.stringify(reportUrl)} + what, { method: 'POST', body: JSON.stringify(value) });
const v = document.getElementById('v');
// Each run a fresh document and engine, as the player makes one per visit.
const runNo = Number(location.hash.slice(1) || '1');
const t0 = performance.now();
if (${JSON.stringify(plan.engine)} === 'hls.js') {
  const hls = new Hls(${JSON.stringify(plan.options)});
  hls.on(Hls.Events.MEDIA_ATTACHED, () => v.play().catch(() => {}));
  hls.loadSource(${JSON.stringify(stream)});
  hls.attachMedia(v);
} else {
  v.src = ${JSON.stringify(stream)};
  v.play().catch(() => {});
}
// The player's remedy, so that both play alike: WebKit can stay in a seek
// whose target is already buffered (the engine seeks to the first buffered
// time while the first fragment is appended), and asking again ends it.
let stuck = 0;
setInterval(() => {
  let held = false;
  for (let i = 0; i < v.buffered.length; i++) held ||= v.buffered.start(i) <= v.currentTime && v.currentTime < v.buffered.end(i);
  if (!v.seeking || !held) return void (stuck = 0);
  if (++stuck < ${SEEK_STALL_TICKS}) return;
  stuck = 0;
  post('nudge', runNo);
  v.currentTime = v.currentTime;
}, 1000);
// A run that still shows no frame is counted and tried again in a fresh document.
v.addEventListener('error', () => post('error', (v.error && v.error.code) + ' ' + (v.error && v.error.message)));
const watchdog = setTimeout(() => post('stall', runNo).finally(() => location.reload()), ${BARE_START_LIMIT_MS});
window.__firstFrame(v, 0).then((t) => (clearTimeout(watchdog), post('start', t - t0))).then(() => {
  if (runNo >= ${plan.runs}) return void (v.loop = true);
  location.hash = String(runNo + 1);
  location.reload();
});
setInterval(() => {
  const q = v.getVideoPlaybackQuality();
  let held = 0;
  for (let i = 0; i < v.buffered.length; i++) held += v.buffered.end(i) - v.buffered.start(i);
  post('quality', [q.droppedVideoFrames, q.totalVideoFrames, v.currentTime, held, v.duration]);
}, 1000);
</script>`;
}

interface BareFigures {
  startMs?: number;
  starts?: number[];
  cpu?: CpuFigures;
  pss1?: number;
  pssEnd?: number;
  memory?: MemorySample[];
  retried?: number; // starts that showed no frame in time and were tried again
  nudged?: number; // seeks that WebKit did not finish until asked again
}

async function measureBare(plan: BarePlan, streamUrl: string): Promise<BareFigures> {
  const figures: BareFigures = {};
  const dir = mkdtempSync(join(tmpdir(), 'velmora-bench-bare-'));
  temps.push(dir);
  const reports: Record<string, unknown> = {};
  const starts: number[] = [];
  const counts = { stall: 0, nudge: 0 };
  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      const key = (req.url ?? '/').slice(1);
      const value = JSON.parse(body || 'null');
      if (key === 'start') starts.push(value);
      else if (key === 'stall' || key === 'nudge') counts[key]++;
      else reports[key] = value;
      res.writeHead(204, { 'Access-Control-Allow-Origin': '*' }).end();
    });
  });
  await new Promise<void>((ok) => server.listen(0, '127.0.0.1', ok));
  const reportUrl = `http://127.0.0.1:${(server.address() as AddressInfo).port}/`;
  writeFileSync(join(dir, 'index.html'), barePage(plan, streamUrl, reportUrl));
  copyFileSync(join(ROOT, 'node_modules/hls.js/dist/hls.min.js'), join(dir, 'hls.min.js'));
  const floor = join(OUT, 'bin', 'floor');
  const env = { ...process.env, HOME: nullSoundHome(), GST_PLUGIN_FEATURE_RANK: MEDIA_IN_REAL_TIME, ...(plan.mode === 'nocomp' ? { WEBKIT_DISABLE_COMPOSITING_MODE: '1' } : {}) };
  const child = spawn(floor, [dir], { env, stdio: ['ignore', 'ignore', process.env.BENCH_DEBUG ? 'inherit' : 'ignore'] });
  children.push(child);
  const pids = () => tree(child.pid!);
  try {
    // A run that shows no frame is retried by the page itself; the bound here
    // is for a page that stopped altogether.
    const started = await step(`${plan.label}: first frames`, plan.runs * 3 * BARE_START_LIMIT_MS, async () => {
      while (starts.length < plan.runs) {
        if (reports.error) throw new Error(`media error ${String(reports.error)}`);
        await sleep(50);
      }
      log(`${plan.label}: first frames ${starts.map(Math.round).join(', ')} ms after loadSource; ${counts.stall} starts retried, ${counts.nudge} seeks asked again`);
      return true;
    });
    figures.starts = [...starts];
    figures.startMs = starts.length ? median(starts) : undefined;
    figures.retried = counts.stall;
    figures.nudged = counts.nudge;
    if (!started) return figures;
    const playStart = Date.now();
    await sleep(3000);
    figures.cpu = await step(`${plan.label}: CPU`, CPU_SECONDS * 1000 + STEP_SLACK_MS, async () => {
      const latest = async () => {
        delete reports.quality;
        while (!reports.quality) await sleep(50);
        return reports.quality as number[];
      };
      const q0 = await latest();
      const load = loadavg()[0];
      const c0 = cpuSeconds(pids());
      const t0 = Date.now();
      const recording = profile(plan.label.replace(/[ ,']+/g, '-'), byName(pids(), 'WebKitWebProcess'), CPU_SECONDS - 2);
      await sleep(CPU_SECONDS * 1000);
      const c1 = cpuSeconds(pids());
      const cpuS = cpuOver(c0, c1);
      const wallS = (Date.now() - t0) / 1000;
      await recording;
      const q1 = await latest();
      log(`${plan.label}: ${cpuS.toFixed(1)} CPU s over ${wallS.toFixed(0)} s, ${played(q0[2], q1[2], q1[4]).toFixed(1)} media s`);
      return { cpuS, wallS, dropped: q1[0] - q0[0], frames: q1[1] - q0[1], mediaS: played(q0[2], q1[2], q1[4]), load, byKind: cpuByKind(c0, c1) };
    });
    if (plan.memory) {
      const memory = await step(`${plan.label}: memory`, MINUTES * 60_000 + STEP_SLACK_MS, () =>
        sampleMemory(pids, async () => (reports.quality as number[])[3], playStart, playStart + MINUTES * 60_000),
      );
      if (memory) Object.assign(figures, ends(memory), { memory });
    }
    return figures;
  } finally {
    child.kill('SIGTERM');
    server.close();
  }
}

// The app with the native engine: the host's player draws beneath the page.
interface NativeFigures {
  startMs?: number; // click to the first frame (the page turns transparent on the host's "playing")
  hidden?: CpuFigures;
  shown?: CpuFigures;
  paused?: CpuFigures;
  minimized?: CpuFigures;
  pss?: number; // PSS of the tree while watching, MiB
  callsPlaying?: number; // bridge calls answered per second while it plays
  callsPaused?: number;
}

// The host's last reported position (the controls draw none while faded out).
const NATIVE_POSITION_WATCH = `window.__nativePosition = null;
  window.__VELMORA__.listen('player://event', (e) => { if (e.payload?.kind === 'position') window.__nativePosition = e.payload.position; });`;
const NATIVE_TIME = 'return window.__nativePosition';

async function nativeCpu(name: string, driver: WebDriver, pids: () => number[], during?: (over: () => boolean) => Promise<void>): Promise<CpuFigures> {
  const m0 = (await driver.executeScript(NATIVE_TIME)) as number | null;
  const load = loadavg()[0];
  const c0 = cpuSeconds(pids());
  const t0 = Date.now();
  let over = false;
  const beside = during?.(() => over);
  await sleep(CPU_SECONDS * 1000);
  over = true;
  const c1 = cpuSeconds(pids());
  const cpuS = cpuOver(c0, c1);
  const wallS = (Date.now() - t0) / 1000;
  await beside;
  const m1 = (await driver.executeScript(NATIVE_TIME)) as number | null;
  const visibility = (await driver.executeScript('return document.visibilityState')) as string;
  const mediaS = m0 === null || m1 === null ? NaN : m1 - m0;
  log(`${name}: ${cpuS.toFixed(1)} CPU s over ${wallS.toFixed(0)} s, ${f(mediaS)} media s`);
  return { cpuS, wallS, dropped: NaN, frames: NaN, mediaS, load, visibility, byKind: cpuByKind(c0, c1) };
}

async function measureNative(serviceUrl: string, eventsUrl: string): Promise<NativeFigures> {
  const figures: NativeFigures = {};
  const home = makeHome();
  temps.push(home);
  const [, kira] = ACCOUNTS;
  presetSession(home, bench.tokens.pair(kira.id));
  presetCacheFile(home, 'userinfo.json', publicRecord(kira));
  const name = 'app, native engine';
  const app = await step(`${name}: start`, STEP_SLACK_MS, () =>
    launch({
      home,
      env: { VELMORA_API_URL: serviceUrl, VELMORA_EVENTS_URL: eventsUrl, VELMORA_VIDEO_HOST_URL: serviceUrl, VELMORA_SITE_URL: serviceUrl, VELMORA_MEDIA_URL: serviceUrl, VELMORA_PLAYER: 'native' },
    }),
  );
  if (!app) return figures;
  const { driver } = app;
  try {
    const pids = () => tree(appPid(home));
    const offered = await invoke(driver, 'plugin:player|available');
    if ((offered.ok as { available?: boolean } | undefined)?.available !== true) throw new Error(`the host offers no player: ${JSON.stringify(offered)}`);
    const playing = await step(`${name}: first frames`, START_RUNS * STEP_SLACK_MS, async () => {
      await driver.manage().setTimeouts({ script: STEP_SLACK_MS });
      await driver.wait(until.elementLocated(By.css('.page.fs')), 60_000);
      await driver.executeScript(NATIVE_POSITION_WATCH);
      const starts: number[] = [];
      for (let run = 0; run < START_RUNS; run++) {
        await driver.executeScript(`const s = window.__velmoraStore;
          s.dispatch({ type: 'common/setCurrentAnime', payload: undefined });
          s.dispatch({ type: 'common/setPageProps', payload: { id: ${ANIME_ID} } });
          s.dispatch({ type: 'common/setPage', payload: 'anime' });`);
        await driver.wait(async () => !(await driver.executeScript(`return document.documentElement.classList.contains('native-video')`)), 30_000);
        const row = await driver.wait(until.elementLocated(By.css('.immersive-list-anime-page-episodes-episode')), 60_000);
        await driver.executeScript(`window.__clickAt = undefined;
          document.addEventListener('click', (e) => { window.__clickAt ??= e.timeStamp; }, { capture: true, once: true });`);
        await row.click();
        const ms = (await driver.executeAsyncScript(`const done = arguments[0];
          const html = document.documentElement;
          const seen = () => html.classList.contains('native-video') && (done(performance.now() - window.__clickAt), true);
          if (!seen()) new MutationObserver((_, o) => seen() && o.disconnect()).observe(html, { attributes: true, attributeFilter: ['class'] });`)) as number;
        log(`${name}: first frame ${Math.round(ms)} ms after the click`);
        starts.push(ms - LOADING_STEP_MS);
      }
      figures.startMs = median(starts);
      return true;
    });
    if (!playing) return figures;
    await sleep(3000);
    const bound = CPU_SECONDS * 1000 + STEP_SLACK_MS;
    figures.callsPlaying = await step(`${name}: bridge calls playing`, STEP_SLACK_MS, async () => (await driver.executeAsyncScript(bridgeCallsPerSecond(1))) as number);
    figures.hidden = await step(`${name}: controls hidden`, bound, async () => {
      if (!(await eventually(async () => (await driver.executeScript(CONTROLS_OPACITY)) === 0, 30_000))) throw new Error('the controls did not fade out');
      return nativeCpu(`${name}, controls hidden`, driver, pids);
    });
    figures.pss = pssTotal(memoryByKind(pids()));
    figures.shown = await step(`${name}: controls shown`, bound, async () => {
      const layer = await driver.findElement(By.css('.video_container'));
      const moving = movingPointer(driver, layer);
      return nativeCpu(`${name}, controls shown`, driver, pids, moving);
    });
    figures.minimized = await step(`${name}: minimized`, bound, async () => {
      await focusApp(app);
      await invoke(driver, 'plugin:window|minimize', { label: 'main' });
      if (!(await eventually(async () => (await invoke(driver, 'plugin:window|is_minimized')).ok === true, 30_000))) throw new Error('the window did not minimize');
      await sleep(3000);
      try {
        return await nativeCpu(`${name}, minimized`, driver, pids);
      } finally {
        await focusApp(app);
      }
    });
    figures.paused = await step(`${name}: paused`, bound, async () => {
      await driver.findElement(By.css('.video_container')).sendKeys(Key.SPACE);
      await sleep(3000);
      return nativeCpu(`${name}, paused`, driver, pids);
    });
    figures.callsPaused = await step(`${name}: bridge calls paused`, STEP_SLACK_MS, async () => (await driver.executeAsyncScript(bridgeCallsPerSecond(1))) as number);
    return figures;
  } finally {
    await app.quit();
  }
}

// mpv's CPU time over the same stretch as the others (from 3 s after its
// start). Its own null audio output keeps real time.
async function measureMpv(playlist: string): Promise<CpuFigures> {
  const home = nullSoundHome();
  // Drawn at the client's window size: the stream's own 1920 × 1080 is not the same work.
  const args = mpvArgs(playlist, `--log-file=${join(home, 'mpv.log')}`);
  const mpv = spawn('mpv', args, { env: { ...process.env, HOME: home }, stdio: 'ignore' });
  children.push(mpv);
  try {
    await sleep(3000);
    if (mpv.exitCode !== null) throw new Error(`mpv ended with ${mpv.exitCode}: ${readFileSync(join(home, 'mpv.log'), 'utf8').slice(-300)}`);
    const load = loadavg()[0];
    const c0 = cpuSeconds([mpv.pid!]);
    const t0 = Date.now();
    const recording = profile('mpv', [mpv.pid!], CPU_SECONDS - 2);
    await sleep(CPU_SECONDS * 1000);
    const cpuS = cpuOver(c0, cpuSeconds([mpv.pid!]));
    const wallS = (Date.now() - t0) / 1000;
    await recording;
    log(`mpv: ${cpuS.toFixed(1)} CPU s over ${wallS.toFixed(0)} s`);
    return { cpuS, wallS, dropped: NaN, frames: NaN, mediaS: NaN, load };
  } finally {
    mpv.kill('SIGTERM');
  }
}

// PSS (anonymous PSS) per process over time, MiB, and the seconds of media held.
function memoryTable(name: string, samples: MemorySample[] | undefined, afterLeaving?: Memory): string[] {
  if (!samples?.length) return [];
  const kinds = [...new Set(samples.flatMap((m) => Object.keys(m.memory)))].sort();
  const cell = (m: Memory, k: string) => (m[k] ? `${m[k].pss.toFixed(0)} (${m[k].anon.toFixed(0)})` : '-').padStart(18);
  return [
    `${name}: PSS (anonymous) per process, MiB`,
    `${'minute'.padEnd(8)}${kinds.map((k) => k.padStart(18)).join('')}${'buffered s'.padStart(12)}`,
    ...samples.map((m) => `${m.minute.toFixed(1).padEnd(8)}${kinds.map((k) => cell(m.memory, k)).join('')}${(m.bufferedS === undefined ? '-' : m.bufferedS.toFixed(0)).padStart(12)}`),
    ...(afterLeaving ? [`${'left'.padEnd(8)}${kinds.map((k) => cell(afterLeaving, k)).join('')}${'-'.padStart(12)}  (${LEFT_SETTLE_MS / 1000} s after leaving the player)`] : []),
    '',
  ];
}

// --- main --------------------------------------------------------------------

function buildFloor() {
  const exe = join(OUT, 'bin', 'floor');
  mkdirSync(join(OUT, 'bin'), { recursive: true });
  const flags = execFileSync('pkg-config', ['--cflags', '--libs', 'webkit2gtk-4.1', 'gtk+-3.0'], { encoding: 'utf8' }).trim().split(/\s+/);
  execFileSync('cc', ['-O2', '-Wall', '-o', exe, join(ROOT, 'bench', 'floor.c'), ...flags], { stdio: 'inherit' });
}

let bench: Awaited<ReturnType<typeof startDevService>>;

const f = (x: number | null | undefined, d = 0) => (x == null || Number.isNaN(x) ? '-' : x.toFixed(d));
const ratio = (a: number | undefined, b: number | undefined) => (a === undefined || b === undefined || !(b > 0) ? '-' : `${(a / b).toFixed(2)} x`);

// One row of the CPU table: a program in one situation.
interface CpuRow {
  label: string;
  cpu?: CpuFigures;
  floor?: CpuFigures; // the bare page in the same mode
}

// The CPU seconds of each row by kind of process: the UI process (velmora or floor) against the web process.
function kindTable(rows: CpuRow[]): string[] {
  const kinds = [...new Set(rows.flatMap((r) => Object.keys(r.cpu?.byKind ?? {})))].sort();
  if (!kinds.length) return [];
  return [
    `${'CPU s by process'.padEnd(56)}${kinds.map((k) => k.slice(0, 15).padStart(17)).join('')}`,
    ...rows.filter((r) => r.cpu?.byKind).map((r) => `${r.label.padEnd(56)}${kinds.map((k) => f(r.cpu!.byKind![k], 1).padStart(17)).join('')}`),
    '',
  ];
}

function cpuTable(rows: CpuRow[], mpv: CpuFigures | undefined): string[] {
  const head = `${'program, situation'.padEnd(56)}${'CPU s'.padStart(7)}${'% core'.padStart(8)}${'/ bare'.padStart(9)}${'/ mpv'.padStart(9)}${'media s'.padStart(9)}${'dropped'.padStart(11)}${'page'.padStart(9)}${'load'.padStart(6)}`;
  return [
    head,
    ...rows.map(({ label, cpu, floor }) =>
      cpu
        ? `${label.padEnd(56)}${f(cpu.cpuS, 1).padStart(7)}${f((100 * cpu.cpuS) / cpu.wallS).padStart(8)}${ratio(cpu.cpuS, floor?.cpuS).padStart(9)}${ratio(cpu.cpuS, mpv?.cpuS).padStart(9)}${f(cpu.mediaS, 1).padStart(9)}${`${f(cpu.dropped)}/${f(cpu.frames)}`.padStart(11)}${(cpu.visibility ?? '-').padStart(9)}${f(cpu.load, 1).padStart(6)}`
        : `${label.padEnd(56)}${'failed (see below)'.padStart(26)}`,
    ),
  ];
}

async function main() {
  mkdirSync(OUT, { recursive: true });
  buildFloor();
  const media = execFileSync(join(ROOT, 'scripts', 'demo-media'), { encoding: 'utf8' }).trim();
  await startDisplay();
  // floor's page lives at floor://localhost and reads the stream across origins.
  bench = await startDevService({ mediaDir: media, origins: [...APP_ORIGINS, 'floor://localhost'] });
  const streamUrl = bench.url + STREAM;
  const loadAtStart = loadavg().map((l) => l.toFixed(1)).join(' ');
  try {
    // The bare pages first: started after the app's long run one has been seen never to play.
    const bare = new Map<string, BareFigures>();
    const plans: BarePlan[] = MODES.map((mode, i) => ({ label: `bare page, ${MODE_LABEL[mode]}`, mode, engine: 'hls.js', options: ENGINE_OPTIONS, runs: START_RUNS, memory: i === 0 }));
    if (values.variants && MODES.length) {
      const mode = MODES[0];
      plans.push(
        { label: `bare page, ${MODE_LABEL[mode]}, engine without worker`, mode, engine: 'hls.js', options: { ...ENGINE_OPTIONS, enableWorker: false }, runs: 1, memory: false },
        { label: `bare page, ${MODE_LABEL[mode]}, element's own HLS`, mode, engine: 'element', options: {}, runs: 1, memory: false },
      );
    }
    if (PROGRAMS.has('bare')) for (const plan of plans) bare.set(plan.label, await measureBare(plan, streamUrl));
    const apps = new Map<ModeName, AppFigures>();
    if (PROGRAMS.has('app')) for (const [i, mode] of MODES.entries()) apps.set(mode, await measureApp(mode, i === 0, bench.url, bench.eventsUrl));
    const native = PROGRAMS.has('native') ? await step('app, native engine', 6 * (CPU_SECONDS * 1000 + STEP_SLACK_MS), () => measureNative(bench.url, bench.eventsUrl)) : undefined;
    // mpv reads the same playlist from the media folder (its HTTP reader does not take the demo service's answers).
    const mpv = PROGRAMS.has('mpv') ? await step('mpv', CPU_SECONDS * 1000 + STEP_SLACK_MS, () => measureMpv(join(media, STREAM.replace(/^video\//, '')))) : undefined;

    const rows: CpuRow[] = [];
    for (const mode of MODES) {
      const app = apps.get(mode);
      if (!app) continue;
      const floor = bare.get(`bare page, ${MODE_LABEL[mode]}`)?.cpu;
      rows.push(
        { label: `app, ${MODE_LABEL[mode]}, controls hidden`, cpu: app.hidden, floor },
        { label: `app, ${MODE_LABEL[mode]}, controls shown (pointer moving)`, cpu: app.shown, floor },
        { label: `app, ${MODE_LABEL[mode]}, behind another window`, cpu: app.behind, floor },
        { label: `app, ${MODE_LABEL[mode]}, minimized`, cpu: app.minimized, floor },
      );
    }
    if (native) {
      const floor = bare.get(`bare page, ${MODE_LABEL.nocomp}`)?.cpu;
      rows.push(
        { label: 'app, native engine, controls hidden', cpu: native.hidden, floor },
        { label: 'app, native engine, controls shown (pointer moving)', cpu: native.shown, floor },
        { label: 'app, native engine, paused', cpu: native.paused, floor },
        { label: 'app, native engine, minimized', cpu: native.minimized, floor },
      );
    }
    for (const [label, figures] of bare) rows.push({ label, cpu: figures.cpu, floor: bare.get(`bare page, ${MODE_LABEL[MODES.find((m) => label.includes(MODE_LABEL[m])) ?? 'nocomp']}`)?.cpu });
    if (PROGRAMS.has('mpv')) rows.push({ label: 'mpv --hwdec=no --vo=x11 --geometry=1024x650', cpu: mpv });

    const timing = (label: string, values: (number | undefined)[]) => `${label.padEnd(58)}${values.map((v) => f(v).padStart(14)).join('')}`;
    const first = MODES[0];
    const firstApp = first ? apps.get(first) : undefined;
    const firstBare = first ? bare.get(`bare page, ${MODE_LABEL[first]}`) : undefined;
    const lines = [
      `Playback of the demo 1080p stream (${STREAM}), CPU over ${CPU_SECONDS} s each; ${new Date().toISOString()}; load average at the start ${loadAtStart}`,
      '',
      ...cpuTable(rows, mpv),
      '',
      ...kindTable(rows),
      `${'ms'.padEnd(58)}${MODES.map((m) => `app, ${m}`.padStart(14)).join('')}${MODES.map((m) => `bare, ${m}`.padStart(14)).join('')}`,
      timing(`start: click (app, minus ${LOADING_STEP_MS} ms) / loadSource (bare) to frame`, [...MODES.map((m) => apps.get(m)?.startMs), ...MODES.map((m) => bare.get(`bare page, ${MODE_LABEL[m]}`)?.startMs)]),
      timing('seek +10 s by key (buffered): key to "seeking"', MODES.map((m) => apps.get(m)?.seek?.seekingMs)),
      timing('seek +10 s by key (buffered): key to "seeked"', MODES.map((m) => apps.get(m)?.seek?.seekedMs)),
      timing('seek +10 s by key (buffered): key to first frame at the target', MODES.map((m) => apps.get(m)?.seek?.frameMs)),
      timing(`outage ${OUTAGE_S} s: service back to first frame`, MODES.map((m) => apps.get(m)?.outage?.resumeMs)),
      timing(`outage ${OUTAGE_S} s: connections the app opened (per min)`, MODES.map((m) => { const c = apps.get(m)?.outage?.connections; return c === undefined ? undefined : (c * 60) / OUTAGE_S; })),
      timing('quality 1080p to 720p: click to frame', MODES.map((m) => apps.get(m)?.switchMs)),
      '',
      ...(native
        ? [
            `native engine: click to first frame ${f(native.startMs)} ms (minus ${LOADING_STEP_MS} ms); PSS of the tree while watching ${f(native.pss)} MiB; ` +
              `bridge calls per second ${f(native.callsPlaying)} playing, ${f(native.callsPaused)} paused (${ratio(native.callsPlaying, native.callsPaused)}); ` +
              `minimized ${ratio(native.minimized?.cpuS, native.hidden?.cpuS)} playing`,
            '',
          ]
        : []),
      ...(first ? [`memory, ${MODE_LABEL[first]}: PSS of the tree after 1 min ${f(firstApp?.pss1)} MiB (bare page ${f(firstBare?.pss1)}), after ${MINUTES} min ${f(firstApp?.pssEnd)} (bare page ${f(firstBare?.pssEnd)})`] : []),
      `bare pages: starts retried / seeks asked again: ${[...bare].map(([label, b]) => `${label} ${f(b.retried)}/${f(b.nudged)}`).join('; ')}`,
      '',
      ...memoryTable(`app, ${first ? MODE_LABEL[first] : ''}`, firstApp?.memory, firstApp?.afterLeaving),
      ...memoryTable(`bare page, ${first ? MODE_LABEL[first] : ''}`, firstBare?.memory),
      ...(failures.length ? ['steps that failed:', ...failures.map((x) => `  ${x}`)] : ['every step gave its figure']),
      ...(values.profile ? ['', 'profiled run: perf sampled the web processes and mpv during their CPU stretches; its own cost is in these figures'] : []),
    ];
    const table = lines.join('\n');
    console.log(table);
    writeProfiles();
    writeFileSync(join(OUT, 'playback.txt'), `${table}\n`);
    writeFileSync(join(OUT, 'playback.json'), JSON.stringify({ apps: Object.fromEntries(apps), native, bare: Object.fromEntries(bare), mpv, failures, minutes: MINUTES, cpuSeconds: CPU_SECONDS }, null, 2));
  } finally {
    await bench.close();
  }
}

try {
  await main();
} finally {
  for (const c of children) if (c.exitCode === null && c.signalCode === null) c.kill('SIGKILL');
  for (const t of temps) rmSync(t, { recursive: true, force: true });
  await stopDisplay();
}
