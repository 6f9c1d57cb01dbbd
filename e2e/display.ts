// Starts one Xvfb display with a window manager (window state needs one) for
// the whole run, unless the caller already provides a display.
import { spawn, type ChildProcess } from 'node:child_process';
import { existsSync } from 'node:fs';

let xvfb: ChildProcess | undefined;
let wm: ChildProcess | undefined;

async function waitFor(check: () => boolean, what: string, ms = 10_000) {
  const end = Date.now() + ms;
  while (!check()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

export async function setup() {
  if (process.env.VELMORA_E2E_DISPLAY) {
    process.env.DISPLAY = process.env.VELMORA_E2E_DISPLAY;
    return;
  }
  const n = 90 + (process.pid % 100);
  xvfb = spawn('Xvfb', [`:${n}`, '-screen', '0', '1600x1000x24', '-nolisten', 'tcp'], { stdio: 'ignore' });
  await waitFor(() => existsSync(`/tmp/.X11-unix/X${n}`), 'Xvfb');
  process.env.DISPLAY = `:${n}`;
  wm = spawn('openbox', [], { stdio: 'ignore', env: { ...process.env, DISPLAY: `:${n}` } });
  await new Promise((r) => setTimeout(r, 300));
}

export async function teardown() {
  wm?.kill();
  xvfb?.kill();
}
