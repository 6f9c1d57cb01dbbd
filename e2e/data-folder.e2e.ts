// The data folder is one copy's at a time, and a start that cannot use it
// says why in a window (a start from the desktop has nobody reading stderr).
import { execFileSync, spawn, type ChildProcess } from 'node:child_process';
import { mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterEach, describe, expect, it } from 'vitest';
import { ARTIFACTS, BIN, eventually, invoke, launch, makeHome, type App } from './harness';
import { xdotool } from './windows';

let app: App | undefined;
let other: ChildProcess | undefined;
afterEach(async () => {
  other?.kill('SIGKILL');
  other = undefined;
  await app?.quit();
  app = undefined;
});

function displayShot(name: string) {
  mkdirSync(ARTIFACTS, { recursive: true });
  execFileSync('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'x11grab', '-i', process.env.DISPLAY!, '-frames:v', '1', join(ARTIFACTS, `${name}.png`)], { timeout: 30_000 });
}

// Every file under `dir` but WebKit's own storage (the running copy's web
// process writes there when it likes), with its size, time and content.
function snapshot(dir: string): Record<string, string> {
  const out: Record<string, string> = {};
  const walk = (d: string) => {
    for (const e of readdirSync(d, { withFileTypes: true })) {
      const p = join(d, e.name);
      if (e.isDirectory()) {
        if (p !== join(dir, 'webkit')) walk(p);
      } else if (e.isFile()) {
        const st = statSync(p);
        out[p] = `${st.size} ${st.mtimeMs} ${readFileSync(p).toString('base64')}`;
      } else {
        out[p] = 'other';
      }
    }
  };
  walk(dir);
  return out;
}

// Starts the program straight (no driver), to a window of its own.
function startAlone(env: NodeJS.ProcessEnv): { proc: ChildProcess; exit: Promise<number | null>; output: () => string } {
  const proc = spawn(BIN, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let text = '';
  proc.stdout!.on('data', (d) => (text += d));
  proc.stderr!.on('data', (d) => (text += d));
  // Bounded: a window that does not close must not hold the run.
  const exit = new Promise<number | null>((ok) => {
    proc.once('exit', (code) => ok(code));
    setTimeout(() => ok(-1), 60_000).unref();
  });
  return { proc, exit, output: () => text };
}

async function windowNamed(title: string): Promise<string> {
  let id = '';
  const found = await eventually(() => {
    try {
      id = xdotool('search', '--onlyvisible', '--name', `^${title}$`).split('\n')[0];
    } catch {
      id = ''; // none yet
    }
    return id !== '';
  }, 60_000);
  if (!found) throw new Error(`no window "${title}"`);
  return id;
}

describe('the data folder', () => {
  it('a second copy that got past the single-instance socket says Velmora is running, and writes nothing', async () => {
    app = await launch();
    const { env, dataDir, home } = app;
    // Something of the first copy's in the folder, a half-written file among it.
    expect(await invoke(app.driver, 'write_json', { filename: 'a.json', data: '{}' })).toEqual({ ok: null });
    writeFileSync(join(dataDir, 'cache', 'a.json.tmp-99999'), 'half');
    const before = snapshot(dataDir);

    // Its own socket: as when another user holds the shared one.
    const second = startAlone({ ...env, VELMORA_INSTANCE_SOCKET: join(home, 'other.sock') });
    other = second.proc;
    const id = await windowNamed('Velmora уже запущена');
    displayShot('data-folder-second-copy');
    expect(xdotool('getwindowname', id)).toBe('Velmora уже запущена');
    // Its one button, in Russian, closes it from the keyboard.
    xdotool('windowactivate', '--sync', id);
    xdotool('key', 'Return');
    expect(await second.exit).toBeGreaterThan(0);
    expect(second.output()).toContain('another copy uses');
    expect(snapshot(dataDir)).toEqual(before);
    // The first copy goes on.
    expect(await invoke(app.driver, 'plugin:app|version')).toEqual({ ok: '0.4.5' });
  });

  it('a data folder that cannot be made is explained in a window', async () => {
    const home = makeHome();
    // A file where a folder must be: as a home that is missing or read-only.
    writeFileSync(join(home, 'blocked'), '');
    const start = startAlone({
      ...process.env,
      HOME: home,
      XDG_DATA_HOME: join(home, 'blocked', 'data'),
      VELMORA_INSTANCE_SOCKET: join(home, 'si.sock'),
    });
    other = start.proc;
    const id = await windowNamed('Velmora не может сохранить свои данные');
    displayShot('data-folder-cannot-be-made');
    xdotool('windowactivate', '--sync', id);
    xdotool('key', 'Escape');
    expect(await start.exit).toBeGreaterThan(0);
    expect(start.output()).toContain('cannot create');
  });

  it('a write a kill cut short leaves nothing behind at the next start', async () => {
    const home = makeHome();
    const dataDir = join(home, 'data', 'net.velmora.papp');
    mkdirSync(join(dataDir, 'cache'), { recursive: true });
    writeFileSync(join(dataDir, 'cookies.json.tmp-4242'), '[{"name":"access"');
    writeFileSync(join(dataDir, 'cache', 'userinfo.json.tmp-4243'), '{"id"');
    writeFileSync(join(dataDir, 'cache', 'notes.tmp-x'), 'not ours');
    app = await launch({ home });
    expect(readdirSync(dataDir)).not.toContain('cookies.json.tmp-4242');
    expect(readdirSync(join(dataDir, 'cache')).sort()).toEqual(['notes.tmp-x']);
  });
});
