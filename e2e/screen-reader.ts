// The desktop a screen-reader user has, on the test's display: a session
// bus, the accessibility bus (AT-SPI) with accessibility switched on, a
// listener that hears every AT-SPI event of the app, and Orca speaking
// through speech-dispatcher and espeak-ng into the null sound device, with
// what it says read back from its debug log.
import { spawn, spawnSync, type ChildProcess } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { createInterface } from 'node:readline';

export interface Described {
  role: string;
  name: string;
  description: string;
  states: string[];
  value: { now: number | null; text: string | null } | null;
  valuetext?: string | null;
  haspopup?: string | null;
  text: string | null;
  children: number;
  ancestors: { role: string; name: string }[];
}

export interface AtspiEvent {
  event: string;
  detail1: number;
  detail2: number;
  data: string | number | null;
  source: Described;
  at: number; // ms since the listener started
}

const START_MS = 60_000;

async function until(check: () => boolean, what: string, ms: number) {
  const end = Date.now() + ms;
  while (!check()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

export class ScreenReader {
  readonly dir: string;
  readonly env: Record<string, string>;
  readonly events: AtspiEvent[] = [];
  private procs: ChildProcess[] = [];
  private listener?: ChildProcess;
  private replies = new Map<number, (reply: any) => void>();
  private nextId = 1;
  private started = Date.now();
  private orcaLog: string;
  private spoken = 0; // lines of speech taken by `speechSince`

  private constructor(dir: string, bus: string) {
    this.dir = dir;
    this.orcaLog = join(dir, 'orca.log');
    this.env = { DBUS_SESSION_BUS_ADDRESS: bus };
  }

  static async start(): Promise<ScreenReader> {
    const dir = mkdtempSync(join(tmpdir(), 'velmora-sr-'));
    for (const d of ['.config/speech-dispatcher', '.local/share', '.cache', 'run']) mkdirSync(join(dir, d), { recursive: true });
    writeFileSync(join(dir, '.asoundrc'), 'pcm.!default { type null }\nctl.!default { type null }\n');
    // speech-dispatcher waits for PulseAudio by default, and Orca with it.
    const system = '/etc/speech-dispatcher/speechd.conf';
    const conf = existsSync(system) ? readFileSync(system, 'utf8') : '';
    writeFileSync(join(dir, '.config/speech-dispatcher/speechd.conf'), `${conf}\nAudioOutputMethod "alsa"\n`);

    const base = {
      ...process.env,
      HOME: dir,
      XDG_CONFIG_HOME: join(dir, '.config'),
      XDG_DATA_HOME: join(dir, '.local/share'),
      XDG_CACHE_HOME: join(dir, '.cache'),
      XDG_RUNTIME_DIR: join(dir, 'run'),
    } as Record<string, string>;
    delete base.NO_AT_BRIDGE;
    delete base.GTK_MODULES;
    delete base.DBUS_SESSION_BUS_ADDRESS;

    const busProc = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1', `--address=unix:dir=${dir}`], { env: base, stdio: ['ignore', 'pipe', 'inherit'] });
    let address = '';
    busProc.stdout!.on('data', (d) => (address += d));
    await until(() => address.includes('\n'), 'the session bus', START_MS).catch((e) => {
      busProc.kill();
      throw e;
    });
    const sr = new ScreenReader(dir, address.trim());
    sr.procs.push(busProc);
    try {
      await sr.begin(base);
    } catch (e) {
      await sr.stop();
      throw e;
    }
    return sr;
  }

  private async begin(base: Record<string, string>) {
    const sr = this;
    const env = { ...base, ...sr.env };

    sr.procs.push(spawn('/usr/libexec/at-spi-bus-launcher', ['--launch-immediately'], { env, stdio: 'ignore' }));
    await until(
      () => spawnSync('gdbus', ['call', '--session', '--dest', 'org.a11y.Bus', '--object-path', '/org/a11y/bus', '--method', 'org.a11y.Bus.GetAddress'], { env }).status === 0,
      'the accessibility bus',
      START_MS,
    );
    spawnSync('gsettings', ['set', 'org.gnome.desktop.interface', 'toolkit-accessibility', 'true'], { env });
    spawnSync('gdbus', ['call', '--session', '--dest', 'org.a11y.Bus', '--object-path', '/org/a11y/bus', '--method', 'org.freedesktop.DBus.Properties.Set', 'org.a11y.Status', 'IsEnabled', '<true>'], { env });

    const listener = spawn('/usr/bin/python3', [resolve(import.meta.dirname, 'atspi-listen.py'), 'velmora'], { env, stdio: ['pipe', 'pipe', 'inherit'] });
    sr.procs.push(listener);
    sr.listener = listener;
    let ready = false;
    createInterface({ input: listener.stdout! }).on('line', (line) => {
      let msg: any;
      try {
        msg = JSON.parse(line);
      } catch {
        return;
      }
      if (msg.ready) ready = true;
      else if (msg.event) sr.events.push({ ...msg, at: Date.now() - sr.started });
      else if (typeof msg.id === 'number') sr.replies.get(msg.id)?.(msg);
    });
    await until(() => ready, 'the AT-SPI listener', START_MS);

    {
      const orcaProc = spawn('/usr/bin/python3', [resolve(import.meta.dirname, 'run-orca.py'), `--debug-file=${sr.orcaLog}`], { env, stdio: ['ignore', 'pipe', 'pipe'] });
      let said = '';
      orcaProc.stdout!.on('data', (d) => (said += d));
      orcaProc.stderr!.on('data', (d) => (said += d));
      sr.procs.push(orcaProc);
      await until(() => existsSync(sr.orcaLog) && /SPEECH OUTPUT/.test(readFileSync(sr.orcaLog, 'utf8')), 'Orca to speak', START_MS).catch((e) => {
        throw new Error(`${e.message}: ${said.slice(-2000)}`);
      });
    }
  }

  private ask(cmd: object, ms = 20_000): Promise<any> {
    const id = this.nextId++;
    return new Promise((ok, fail) => {
      const timer = setTimeout(() => (this.replies.delete(id), fail(new Error(`no answer from the AT-SPI listener to ${JSON.stringify(cmd)}`))), ms);
      this.replies.set(id, (reply) => {
        clearTimeout(timer);
        this.replies.delete(id);
        ok(reply);
      });
      this.listener!.stdin!.write(`${JSON.stringify({ ...cmd, id })}\n`);
    });
  }

  // The object that last took the focus in the app, as AT-SPI describes it now.
  focused = async (): Promise<Described | null> => (await this.ask({ cmd: 'focused' })).focused;
  find = async (role: string, name?: string): Promise<Described[]> => (await this.ask({ cmd: 'find', role, name })).found;
  appOnBus = async (): Promise<boolean> => (await this.ask({ cmd: 'ping' })).app;

  // Events from now on: `mark()` then `eventsSince(mark)`.
  mark = () => this.events.length;
  eventsSince = (mark: number) => this.events.slice(mark);

  // What Orca has said, line by line, since the last call (or ever).
  speech(): string[] {
    if (!existsSync(this.orcaLog)) return [];
    // An utterance may run over several lines; the echo of a key pressed
    // ("tab ") is left out.
    return [...readFileSync(this.orcaLog, 'utf8').matchAll(/SPEECH OUTPUT: '([\s\S]*?)'(?: voice=\w+)?[ \t]*(?:\{[^\n]*\})?[ \t]*$/gm)]
      .map((m) => m[1])
      .filter((text) => !/^\S+ $/.test(text))
      .map((text) => text.replace(/\s+/g, ' ').trim());
  }
  speechSince(): string[] {
    const all = this.speech();
    const fresh = all.slice(this.spoken);
    this.spoken = all.length;
    return fresh;
  }
  speechMark(): void {
    this.spoken = this.speech().length;
  }

  // What Orca logged, kept with the run's screenshots.
  keepLog(file: string) {
    if (existsSync(this.orcaLog)) copyFileSync(this.orcaLog, file);
  }

  async stop() {
    this.listener?.stdin?.end();
    for (const p of this.procs.reverse()) if (p.exitCode === null && p.signalCode === null) p.kill();
    // speech-dispatcher was started by Orca, in its own session: it ends with the bus.
    rmSync(this.dir, { recursive: true, force: true });
  }
}
