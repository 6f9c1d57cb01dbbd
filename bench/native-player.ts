// The native player's figures on this machine, host side: the app playing the
// demo's 1080p stream through plugin:player (libmpv in its sandboxed process,
// painted beneath the transparent web view, a static bar of controls over it)
// in its 1024 × 650 window, next to mpv drawing the same stream into an X11
// window of the same size. CPU seconds of the whole process tree, PSS, and
// the bridge's round trips per second while playing and paused. Numbers only.
//   npx tsx bench/native-player.ts [--seconds 25]
import { spawn } from 'node:child_process';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { parseArgs } from 'node:util';
import { startDevService } from '../devservice/service';
import { setup as startDisplay, teardown as stopDisplay } from '../e2e/display';
import { eventually, invoke, launch, makeHome } from '../e2e/harness';
import { xdotool, appWindow } from '../e2e/windows';
import { bridgeCallsPerSecond, cpuByKind, cpuOver, cpuSeconds, memoryByKind, mpvArgs, pssTotal, tree } from './procs';

const { values } = parseArgs({ options: { seconds: { type: 'string', default: '25' } } });
const SECONDS = Number(values.seconds);
const STREAM = 'video/ep1/1080/index.m3u8';
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));
const log = (...a: unknown[]) => console.error('bench:', ...a);

// CPU seconds of the tree over the stretch, and by process name.
async function cpuOf(pids: () => number[], seconds = SECONDS) {
  const before = cpuSeconds(pids());
  const t0 = Date.now();
  await sleep(seconds * 1000);
  const after = cpuSeconds(pids());
  const cpuS = cpuOver(before, after);
  return { cpuS, wallS: (Date.now() - t0) / 1000, byName: cpuByKind(before, after) };
}

// PSS of the processes in MiB, in all and by kind of process.
function pssMiB(pids: number[]): { total: number; byName: Record<string, number> } {
  const memory = memoryByKind(pids);
  return { total: pssTotal(memory), byName: Object.fromEntries(Object.entries(memory).map(([kind, m]) => [kind, m.pss])) };
}

const ROUND_TRIPS = bridgeCallsPerSecond(5);

// BENCH_PULSE=1: a PulseAudio server of the bench's own with a null sink, so
// the player's sound goes somewhere in real time, as on a desktop.
function startPulse(): Record<string, string> {
  const runtime = mkdtempSync(join(tmpdir(), 'velmora-bench-pulse-'));
  mkdirSync(join(runtime, 'pulse'));
  const config = join(runtime, 'default.pa');
  writeFileSync(config, `load-module module-null-sink sink_name=bench\nload-module module-native-protocol-unix socket=${join(runtime, 'pulse', 'native')}\n`);
  const env = { ...process.env, XDG_RUNTIME_DIR: runtime, HOME: runtime, PULSE_RUNTIME_PATH: join(runtime, 'pulse') };
  execFileSync('pulseaudio', ['--system=false', '-n', '-F', config, '--exit-idle-time=-1', '--daemonize=yes', '--use-pid-file=no'], { env, stdio: 'ignore' });
  return { XDG_RUNTIME_DIR: runtime };
}

async function main() {
  await startDisplay();
  const pulse = process.env.BENCH_PULSE ? startPulse() : {};
  const media = execFileSync(resolve(import.meta.dirname, '../scripts/demo-media'), { encoding: 'utf8', timeout: 900_000 }).trim();
  const service = await startDevService({ mediaDir: media });
  const rows: string[] = [];
  const row = (label: string, f: { cpuS: number; wallS: number; byName: Record<string, number> }) =>
    rows.push(`${label.padEnd(58)}${f.cpuS.toFixed(1).padStart(7)} CPU s${((100 * f.cpuS) / f.wallS).toFixed(1).padStart(8)} % core   ` +
      Object.entries(f.byName).filter(([, v]) => v >= 0.05).map(([k, v]) => `${k} ${v.toFixed(1)}`).join(', '));
  try {
    // mpv at the client's window size, software decoding, X11 output.
    const home = makeHome();
    const mpv = spawn('mpv', mpvArgs(join(media, STREAM.replace(/^video\//, ''))), { env: { ...process.env, HOME: home }, stdio: 'ignore' });
    await sleep(3000);
    const mpvCpu = await cpuOf(() => [mpv.pid!]);
    mpv.kill('SIGTERM');
    row('mpv --hwdec=no --vo=x11 --geometry=1024x650', mpvCpu);

    const app = await launch({ env: { VELMORA_VIDEO_HOST_URL: service.url, ...pulse } });
    const { driver } = app;
    const pids = () => tree(app.appPid()!);
    try {
      await sleep(3000);
      row('app, before any video (login page)', await cpuOf(pids, 10));
      const idleCalls = (await driver.executeAsyncScript(ROUND_TRIPS)) as number;
      if (process.env.BENCH_STATIC_PAGE) await driver.executeScript('window.__benchStatic = true');
      await driver.executeScript(`
        window.__playerEvents = [];
        window.__VELMORA__.listen('player://event', (e) => window.__playerEvents.push(e.payload));
        const style = document.createElement('style');
        style.textContent = 'html.native-video, html.native-video body { background: transparent !important; }' +
          ' html.native-video body * { visibility: hidden !important; }' +
          ' html.native-video body #bench-bar { visibility: visible !important; position: fixed; left: 0; right: 0; bottom: 0; height: 60px; background: rgba(20, 20, 20, 0.8); }';
        document.head.append(style);
        const bar = document.createElement('div'); bar.id = 'bench-bar';
        if (window.__benchStatic) document.body.replaceChildren(bar); else document.body.append(bar);
        document.documentElement.classList.add('native-video');`);
      const t0 = Date.now();
      const loaded = await invoke(driver, 'plugin:player|load', { url: `${service.url}${STREAM}` });
      const n = (loaded.ok as { load: number }).load;
      const playing = () => driver.executeScript(`return window.__playerEvents.some((e) => e.load === ${n} && e.kind === 'playing')`) as Promise<boolean>;
      if (!(await eventually(playing, 30_000))) throw new Error('the native player did not start');
      const firstFrameMs = Date.now() - t0;
      await sleep(3000);
      const play = await cpuOf(pids);
      row('app, native engine playing, static bar over the picture', play);
      const pss = pssMiB(pids());
      const playCalls = (await driver.executeAsyncScript(ROUND_TRIPS)) as number;
      // Buffered seeks, by the page's clock: the command to the frame at the
      // target shown (seeking false). Each 4 s ahead, well within what is read.
      const seeks: number[] = [];
      for (let i = 0; i < 5; i++) {
        const ms = (await driver.executeAsyncScript(`
          const [n, done] = arguments;
          const events = window.__playerEvents;
          const last = [...events].reverse().find((e) => e.load === n && e.kind === 'position');
          const from = events.length;
          const t0 = performance.now();
          window.__VELMORA__.invoke('plugin:player|seek', { load: n, position: (last ? last.position : 0) + 4 });
          const tick = () => events.slice(from).some((e) => e.kind === 'seeking' && e.seeking === false) ? done(performance.now() - t0) : setTimeout(tick, 1);
          tick();`, n)) as number;
        seeks.push(ms);
        await sleep(1500);
      }

      await invoke(driver, 'plugin:player|pause', { load: n });
      await sleep(2000);
      const paused = await cpuOf(pids);
      row('app, native engine paused', paused);
      const pausedCalls = (await driver.executeAsyncScript(ROUND_TRIPS)) as number;

      await invoke(driver, 'plugin:player|play', { load: n });
      const win = await appWindow(app);
      xdotool('windowminimize', '--sync', win);
      await sleep(3000);
      row('app, native engine playing, window minimized', await cpuOf(pids));
      xdotool('windowmap', '--sync', win);
      xdotool('windowactivate', '--sync', win);

      await invoke(driver, 'plugin:player|stop');
      await sleep(3000);
      row('app, after stop (login page, compositing back off)', await cpuOf(pids, 10));

      rows.push('');
      rows.push(`native playing / mpv: ${(play.cpuS / mpvCpu.cpuS).toFixed(2)}`);
      rows.push(`paused: ${((100 * paused.cpuS) / paused.wallS).toFixed(2)} % of a core`);
      rows.push(`PSS of the app's tree while playing: ${pss.total.toFixed(0)} MiB (` +
        Object.entries(pss.byName).map(([k, v]) => `${k} ${v.toFixed(0)}`).join(', ') + ')');
      rows.push(`buffered seek to the frame at the target: ${seeks.map((m) => m.toFixed(0)).join(', ')} ms`);
      rows.push(`load to first frame: ${firstFrameMs} ms (the player process started for it)`);
      rows.push(`bridge round trips/s: before any video ${idleCalls.toFixed(0)}, playing ${playCalls.toFixed(0)}, paused ${pausedCalls.toFixed(0)} (playing / paused ${(playCalls / pausedCalls).toFixed(2)})`);
    } finally {
      await app.quit();
    }
  } finally {
    await service.close();
    await stopDisplay();
    if (pulse.XDG_RUNTIME_DIR) {
      try {
        execFileSync('pactl', ['exit'], { env: { ...process.env, PULSE_SERVER: `unix:${join(pulse.XDG_RUNTIME_DIR, 'pulse', 'native')}` }, stdio: 'ignore' });
      } catch {
        // already gone
      }
      rmSync(pulse.XDG_RUNTIME_DIR, { recursive: true, force: true });
    }
  }
  console.log(rows.join('\n'));
}

main().catch((e) => {
  log(e);
  process.exit(1);
});
