// Playback figures of build/velmora on one demo stream, side by side with a
// bare WebKitGTK page (bench/floor.c showing hls.js with the player's options)
// and mpv (software decoding, drawing into an X11 window on the same display).
// Sound goes nowhere, in real time: GStreamer's clocked fake audio sink for the
// two web views, mpv's null output. Numbers only; see bench/README.md.
//   npx tsx bench/playback.ts [--minutes 10] [--cpu-seconds 60]
import { execFileSync, spawn, type ChildProcess } from 'node:child_process';
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import type { AddressInfo } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { parseArgs } from 'node:util';
import { By, Key, until, type WebDriver } from 'selenium-webdriver';
import { ACCOUNTS, publicRecord } from '../devservice/accounts';
import { APP_ORIGINS, startDevService } from '../devservice/service';
import { setup as startDisplay, teardown as stopDisplay } from '../e2e/display';
import { BIN, MEDIA_IN_REAL_TIME, launch, makeHome } from '../e2e/harness';
import { presetCacheFile, presetSession } from '../e2e/session-helpers';
import { ENGINE_OPTIONS } from '../ui/playback/playerLogic';
import { TICKS, cpuOver, cpuSeconds, tree } from './procs';

const ROOT = resolve(import.meta.dirname, '..');
const OUT = join(ROOT, 'bench', 'out');
const { values } = parseArgs({ options: { minutes: { type: 'string', default: '10' }, 'cpu-seconds': { type: 'string', default: '60' } } });
const MINUTES = Number(values.minutes);
const CPU_SECONDS = Number(values['cpu-seconds']);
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
const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));
const log = (...a: unknown[]) => console.error('bench:', ...a);
const children: ChildProcess[] = [];
const temps: string[] = [];

// --- processes ---------------------------------------------------------------

// PSS and anonymous PSS (Pss_Anon + Pss_Shmem, not shared with other programs)
// per kind of process (velmora, WebKitWebProcess, ...), in MiB.
type Memory = Record<string, { pss: number; anon: number }>;
function memoryByKind(pids: number[]): Memory {
  const out: Memory = {};
  for (const p of pids) {
    try {
      const text = readFileSync(`/proc/${p}/smaps_rollup`, 'utf8');
      const field = (name: string) => Number(new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(text)?.[1] ?? 0) / 1024;
      const kind = readFileSync(`/proc/${p}/comm`, 'utf8').trim();
      out[kind] ??= { pss: 0, anon: 0 };
      out[kind].pss += field('Pss');
      out[kind].anon += field('Pss_Anon') + field('Pss_Shmem');
    } catch {
      // Gone meanwhile.
    }
  }
  return out;
}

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

// --- in-page measurements ----------------------------------------------------

// Resolves with performance.now() of the first frame presented at or after
// `media` seconds (requestVideoFrameCallback, else the next paint after "playing").
const FIRST_FRAME = `
window.__firstFrame = (v, media) => new Promise((done) => {
  if (v.requestVideoFrameCallback) {
    const each = (now, meta) => (meta.mediaTime >= media - 0.05 ? done(now) : v.requestVideoFrameCallback(each));
    v.requestVideoFrameCallback(each);
  }
  // WebKitGTK never calls requestVideoFrameCallback with compositing off
  // (the app's mode over a software GL renderer): then the paint after the frame counts,
  // unless the callback comes within 100 ms of it.
  const check = () => (v.currentTime >= media && v.readyState >= 2 && !v.paused ? requestAnimationFrame((t) => setTimeout(() => done(t), 100)) : setTimeout(check, 5));
  check();
});`;

const quality = (driver: WebDriver) =>
  driver.executeScript(`const q = document.querySelector('video').getVideoPlaybackQuality(); return [q.droppedVideoFrames, q.totalVideoFrames, document.querySelector('video').currentTime]`) as Promise<[number, number, number]>;

interface PageFigures {
  startMs: number; // median of the runs
  starts: number[];
  seekMs?: number;
  switchMs?: number;
  cpuS: number;
  dropped: number;
  frames: number;
  mediaS: number;
  pss1: number;
  pssEnd?: number;
  memory?: MemorySample[];
  afterLeaving?: Memory; // LEFT_SETTLE_MS after leaving the player
  retried?: number; // starts that showed no frame in time and were tried again
  nudged?: number; // seeks that WebKit did not finish until asked again
}

async function measureApp(serviceUrl: string, eventsUrl: string): Promise<PageFigures> {
  const home = makeHome();
  temps.push(home);
  const [, kira] = ACCOUNTS; // Premium: no prompt over the video
  const service = serviceUrl;
  presetSession(home, bench.tokens.pair(kira.id));
  presetCacheFile(home, 'userinfo.json', publicRecord(kira));
  const app = await launch({ home, env: { VELMORA_API_URL: service, VELMORA_EVENTS_URL: eventsUrl, VELMORA_VIDEO_HOST_URL: service, VELMORA_SITE_URL: service, VELMORA_MEDIA_URL: service } });
  const { driver } = app;
  try {
    await driver.wait(until.elementLocated(By.css('.page.fs')), 60_000);
    await driver.executeScript(FIRST_FRAME);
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
      log(`app: first frame ${Math.round(ms)} ms after the click`);
      starts.push(ms - LOADING_STEP_MS);
    }
    const playStart = Date.now();

    // A keyboard seek, once playback has settled.
    await sleep(3000);
    const seek = await measureSeek(driver);

    const pids = () => tree(appPid(home));
    await driver.executeScript(`document.querySelector('.video_container_video').loop = true`);
    const [d0, f0] = await quality(driver);
    const c0 = cpuSeconds(pids());
    const t0 = Date.now();
    const m0 = (await quality(driver))[2];
    await sleep(CPU_SECONDS * 1000);
    const cpuS = cpuOver(c0, cpuSeconds(pids()));
    const [d1, f1, m1] = await quality(driver);
    const wall = (Date.now() - t0) / 1000;
    log(`app: ${cpuS.toFixed(1)} CPU s over ${wall.toFixed(0)} s`);
    const memory = await sampleMemory(pids, async () => (await driver.executeScript(BUFFERED)) as number, playStart, playStart + MINUTES * 60_000);
    // Last, so that everything above is of the 1080p stream.
    const qualitySwitch = await measureQualitySwitch(driver);
    // What stays once the player is left: the page lets go of its engine and
    // the element's source, the rest is the web view's to give back.
    await driver.executeScript(`window.__velmoraStore.dispatch({ type: 'common/setPage', payload: 'anime' })`);
    await driver.wait(async () => (await driver.findElements(By.css('.video_container_video'))).length === 0, 60_000);
    await sleep(LEFT_SETTLE_MS);
    const afterLeaving = memoryByKind(pids());
    return { startMs: median(starts), starts, seekMs: seek, switchMs: qualitySwitch, cpuS, dropped: d1 - d0, frames: f1 - f0, mediaS: m1 - m0, ...ends(memory), memory, afterLeaving };
  } finally {
    await app.quit();
  }
}

// The tree's PSS after 1 minute and at the end, from the samples.
function ends(memory: MemorySample[]): { pss1: number; pssEnd?: number } {
  const total = (m: MemorySample) => Object.values(m.memory).reduce((sum, k) => sum + k.pss, 0);
  const one = memory.find((m) => m.minute >= 1 - 0.01) ?? memory.at(-1);
  return { pss1: one ? total(one) : NaN, pssEnd: MINUTES > 1 && memory.length ? total(memory.at(-1)!) : undefined };
}

async function measureSeek(driver: WebDriver): Promise<number> {
  const pending = driver.executeAsyncScript(`const done = arguments[0];
    const v = document.querySelector('.video_container_video');
    window.addEventListener('keyup', (e) => {
      const at = e.timeStamp, target = Math.min(Math.round(v.currentTime) + 10, v.duration - 1);
      window.__firstFrame(v, target).then((t) => done(t - at));
    }, { capture: true, once: true });`) as Promise<number>;
  await sleep(200);
  await driver.actions().sendKeys(Key.ARROW_RIGHT).perform();
  const ms = await pending;
  log(`app: seek frame ${Math.round(ms)} ms after the key`);
  return ms;
}

// From the click on the 720p entry of the settings panel to the first frame
// of that stream at the position the 1080p one left.
async function measureQualitySwitch(driver: WebDriver): Promise<number> {
  await driver.actions().move({ origin: await driver.findElement(By.css('.video_container')) }).perform();
  await driver.findElement(By.css('button[aria-label="settings"]')).click();
  await driver.findElement(By.xpath("//button[contains(., 'Качество')]")).click();
  const entry = await driver.findElement(By.xpath("//button[contains(@class, 'qua_button')][.//*[text()='720p']]"));
  const pending = driver.executeAsyncScript(`const done = arguments[0];
    const v = document.querySelector('.video_container_video');
    document.addEventListener('click', (e) => {
      const at = e.timeStamp, target = Math.floor(v.currentTime) - 1;
      if (v.requestVideoFrameCallback) {
        const each = (now, meta) => (meta.height === 720 && meta.mediaTime >= target ? done(now - at) : v.requestVideoFrameCallback(each));
        v.requestVideoFrameCallback(each);
      } else {
        const check = () => (v.videoHeight === 720 && v.currentTime >= target && v.readyState >= 2 && !v.paused ? requestAnimationFrame((t) => done(t - at)) : setTimeout(check, 5));
        check();
      }
    }, { capture: true, once: true });`) as Promise<number>;
  await sleep(200);
  await entry.click();
  const ms = await pending;
  log(`app: quality switch frame ${Math.round(ms)} ms after the click`);
  return ms;
}

// The bare page: hls.js with the player's options in floor's window; it posts its figures here.
function barePage(stream: string, reportUrl: string): string {
  return `<!doctype html><meta charset="utf-8"><body style="margin:0;background:#000">
<video id="v" style="width:100vw;height:100vh" autoplay></video>
<script src="hls.min.js"></script>
<script>${FIRST_FRAME}
const post = (what, value) => fetch(${JSON.stringify(reportUrl)} + what, { method: 'POST', body: JSON.stringify(value) });
const v = document.getElementById('v');
// Each run a fresh document and engine, as the player makes one per visit.
const runNo = Number(location.hash.slice(1) || '1');
const t0 = performance.now();
const hls = new Hls(${JSON.stringify(ENGINE_OPTIONS)});
hls.on(Hls.Events.MEDIA_ATTACHED, () => v.play().catch(() => {}));
hls.loadSource(${JSON.stringify(stream)});
hls.attachMedia(v);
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
const watchdog = setTimeout(() => post('stall', runNo).finally(() => location.reload()), ${BARE_START_LIMIT_MS});
window.__firstFrame(v, 0).then((t) => (clearTimeout(watchdog), post('start', t - t0))).then(() => {
  if (runNo >= ${START_RUNS}) return void (v.loop = true);
  location.hash = String(runNo + 1);
  location.reload();
});
setInterval(() => {
  const q = v.getVideoPlaybackQuality();
  let held = 0;
  for (let i = 0; i < v.buffered.length; i++) held += v.buffered.end(i) - v.buffered.start(i);
  post('quality', [q.droppedVideoFrames, q.totalVideoFrames, v.currentTime, held]);
}, 1000);
</script>`;
}

async function measureBare(streamUrl: string): Promise<PageFigures> {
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
  writeFileSync(join(dir, 'index.html'), barePage(streamUrl, reportUrl));
  copyFileSync(join(ROOT, 'node_modules/hls.js/dist/hls.min.js'), join(dir, 'hls.min.js'));
  const floor = join(OUT, 'bin', 'floor');
  const child = spawn(floor, [dir], { env: { ...process.env, HOME: nullSoundHome(), GST_PLUGIN_FEATURE_RANK: MEDIA_IN_REAL_TIME }, stdio: ['ignore', 'ignore', process.env.BENCH_DEBUG ? 'inherit' : 'ignore'] });
  children.push(child);
  try {
    const until = async (key: string, ms = 60_000) => {
      const end = Date.now() + ms;
      while (!(key in reports)) {
        if (Date.now() > end) throw new Error(`bare page: no ${key} report`);
        await sleep(50);
      }
    };
    // A run that shows no frame is retried by the page itself; the bound here
    // is for a page that stopped altogether.
    const end = Date.now() + START_RUNS * 3 * BARE_START_LIMIT_MS;
    while (starts.length < START_RUNS && Date.now() < end) await sleep(50);
    if (starts.length === 0) throw new Error('bare page: no start showed a frame');
    log(`bare: first frames ${starts.map(Math.round).join(', ')} ms after loadSource; ${counts.stall} starts retried, ${counts.nudge} seeks asked again`);
    const playStart = Date.now();
    await sleep(3000);
    await until('quality');
    const q0 = reports.quality as number[];
    const c0 = cpuSeconds(tree(child.pid!));
    await sleep(CPU_SECONDS * 1000);
    const cpuS = cpuOver(c0, cpuSeconds(tree(child.pid!)));
    const q1 = reports.quality as number[];
    const memory = await sampleMemory(() => tree(child.pid!), async () => (reports.quality as number[])[3], playStart, playStart + MINUTES * 60_000);
    return { startMs: median(starts), starts, cpuS, dropped: q1[0] - q0[0], frames: q1[1] - q0[1], mediaS: q1[2] - q0[2], ...ends(memory), memory, retried: counts.stall, nudged: counts.nudge };
  } finally {
    child.kill('SIGTERM');
    server.close();
  }
}

// mpv's CPU time: a shell runs it, then reads its own stat, whose cutime and
// cstime hold the waited-for child's. Its own null audio output keeps real time.
function measureMpv(playlist: string): { cpuS: number } {
  const script = `mpv --no-config --msg-level=all=error --hwdec=no --vo=x11 --ao=null --length=${CPU_SECONDS} "$1" >"$HOME/mpv.log" 2>&1; cat /proc/$$/stat`;
  const home = nullSoundHome();
  const stat = execFileSync('sh', ['-c', script, 'sh', playlist], { env: { ...process.env, HOME: home }, encoding: 'utf8', timeout: (CPU_SECONDS + 60) * 1000 });
  log(`mpv: ${readFileSync(join(home, 'mpv.log'), 'utf8').slice(-300)}`);
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return { cpuS: (Number(fields[13]) + Number(fields[14])) / TICKS };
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

async function main() {
  mkdirSync(OUT, { recursive: true });
  buildFloor();
  const media = execFileSync(join(ROOT, 'scripts', 'demo-media'), { encoding: 'utf8' }).trim();
  await startDisplay();
  // floor's page lives at floor://localhost and reads the stream across origins.
  bench = await startDevService({ mediaDir: media, origins: [...APP_ORIGINS, 'floor://localhost'] });
  const streamUrl = bench.url + STREAM;
  try {
    // The bare page first: started after the app's long run it has been seen never to play.
    const bare = await measureBare(streamUrl).catch((error: unknown) => {
      log(`bare page failed: ${String(error)}`);
      return {} as PageFigures;
    });
    const app = process.env.BENCH_DEBUG === 'bare' ? ({} as PageFigures) : await measureApp(bench.url, bench.eventsUrl);
    // mpv reads the same playlist from the media folder (its HTTP reader does not take the demo service's answers).
    const mpv = measureMpv(join(media, STREAM.replace(/^video\//, '')));
    const f = (x: number | undefined, d = 0) => (x === undefined || Number.isNaN(x) ? '-' : x.toFixed(d));
    const lines = [
      `Playback of the demo 1080p stream (${STREAM}), CPU over ${CPU_SECONDS} s; ${new Date().toISOString()}`,
      `${'figure'.padEnd(44)}${'app'.padStart(10)}${'bare page'.padStart(12)}${'mpv'.padStart(10)}`,
      `start: click (app, minus 500 ms) / loadSource (bare) to first frame, ms, median of ${START_RUNS}`,
      `${''.padEnd(44)}${f(app.startMs).padStart(10)}${f(bare.startMs).padStart(12)}${'-'.padStart(10)}`,
      `${'seek: key to first frame at the target, ms'.padEnd(44)}${f(app.seekMs).padStart(10)}${'-'.padStart(12)}${'-'.padStart(10)}`,
      `${'quality 1080p to 720p: click to frame, ms'.padEnd(44)}${f(app.switchMs).padStart(10)}${'-'.padStart(12)}${'-'.padStart(10)}`,
      `${'CPU seconds of the process tree'.padEnd(44)}${f(app.cpuS, 1).padStart(10)}${f(bare.cpuS, 1).padStart(12)}${f(mpv.cpuS, 1).padStart(10)}`,
      `${'media seconds played in that time'.padEnd(44)}${f(app.mediaS, 1).padStart(10)}${f(bare.mediaS, 1).padStart(12)}${'-'.padStart(10)}`,
      `${'dropped / total frames'.padEnd(44)}${`${f(app.dropped)}/${f(app.frames)}`.padStart(10)}${`${f(bare.dropped)}/${f(bare.frames)}`.padStart(12)}${'-'.padStart(10)}`,
      `${'PSS of the tree after 1 min, MiB'.padEnd(44)}${f(app.pss1).padStart(10)}${f(bare.pss1).padStart(12)}${'-'.padStart(10)}`,
      `${`PSS of the tree after ${MINUTES} min, MiB`.padEnd(44)}${f(app.pssEnd).padStart(10)}${f(bare.pssEnd).padStart(12)}${'-'.padStart(10)}`,
      `${'bare page: starts retried / seeks asked again'.padEnd(44)}${'-'.padStart(10)}${`${f(bare.retried)}/${f(bare.nudged)}`.padStart(12)}${'-'.padStart(10)}`,
      '',
      ...memoryTable('app', app.memory, app.afterLeaving),
      ...memoryTable('bare page', bare.memory),
    ];
    const table = lines.join('\n');
    console.log(table);
    writeFileSync(join(OUT, 'playback.txt'), `${table}\n`);
    writeFileSync(join(OUT, 'playback.json'), JSON.stringify({ app, bare, mpv, minutes: MINUTES, cpuSeconds: CPU_SECONDS }, null, 2));
  } finally {
    await bench.close();
  }
}

try {
  await main();
} finally {
  for (const c of children) if (c.exitCode === null) c.kill('SIGKILL');
  for (const t of temps) rmSync(t, { recursive: true, force: true });
  await stopDisplay();
}
