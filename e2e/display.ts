// The run's surroundings, set up once before any test file: one Xvfb display
// with a window manager (window state needs one), one folder that holds every
// temporary file of the run (removed at the end, also after failures), and a
// first start of the app that pays for what is cold on a fresh machine.
import { spawn, spawnSync, type ChildProcess } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

let xvfb: ChildProcess | undefined;
let wm: ChildProcess | undefined;
let runDir: string | undefined;

async function waitFor(check: () => boolean, what: string, ms = 30_000) {
  const end = Date.now() + ms;
  while (!check()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

function windowManagerRuns(display: string): boolean {
  const r = spawnSync('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'], { env: { ...process.env, DISPLAY: display } });
  return r.status === 0 && /window id/.test(r.stdout.toString());
}

export async function setup() {
  // Test files run in processes forked after this, so they inherit TMPDIR:
  // os.tmpdir() in tests and in the harness lands here.
  runDir = mkdtempSync(join(tmpdir(), 'velmora-e2e-run-'));
  process.env.TMPDIR = runDir;
  // GStreamer scans its plugins into a registry file on first use; one file
  // for the run instead of one per fresh HOME. In a folder of its own: the
  // web process's sandbox is lent the registry's folder, and the run's folder
  // holds every test's home.
  mkdirSync(join(runDir, 'gstreamer'));
  process.env.GST_REGISTRY_1_0 = join(runDir, 'gstreamer', 'registry.bin');

  if (process.env.VELMORA_E2E_DISPLAY) {
    process.env.DISPLAY = process.env.VELMORA_E2E_DISPLAY;
  } else {
    // Xvfb picks a free display itself and writes its number on fd 3, so runs
    // side by side never share one.
    xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp'], {
      stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
    });
    let announced = '';
    xvfb.stdio[3]!.on('data', (d) => (announced += d));
    await waitFor(() => announced.endsWith('\n'), 'Xvfb');
    const n = Number(announced.trim());
    await waitFor(() => existsSync(`/tmp/.X11-unix/X${n}`), 'Xvfb');
    process.env.DISPLAY = `:${n}`;
    wm = spawn('openbox', [], { stdio: 'ignore', env: { ...process.env, DISPLAY: `:${n}` } });
    // openbox announces itself on the root window once it manages windows.
    await waitFor(() => windowManagerRuns(`:${n}`), 'openbox');
  }

  // A fresh machine reads the web engine's libraries from disk, builds font
  // and media caches, and starts slowly once; the first test must not pay it.
  const { launch } = await import('./harness');
  const started = Date.now();
  const app = await launch({ firstStart: true });
  console.log(`e2e: first start of the app took ${Date.now() - started} ms`);
  // The web process starts GStreamer on the first question about media:
  // loading it and scanning every plugin into the run's registry (above) is
  // paid here rather than inside the first test that plays a video.
  const media = Date.now();
  try {
    await app.driver.manage().setTimeouts({ script: 180_000 });
    const playable = await app.driver.executeScript(
      `return MediaSource.isTypeSupported('video/mp4; codecs="avc1.640028,mp4a.40.2"')`,
    );
    console.log(`e2e: the first question about media took ${Date.now() - media} ms (H.264 in MSE: ${playable})`);
  } finally {
    await app.quit();
  }
}

export async function teardown() {
  wm?.kill();
  xvfb?.kill();
  if (runDir) rmSync(runDir, { recursive: true, force: true });
}
