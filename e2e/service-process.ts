// The demo service as a process of its own, for outages a test cannot make
// inside its own process: stopped (SIGSTOP, then SIGCONT: connections stay,
// nothing answers) or gone (SIGUSR1 closes its port and cuts every
// connection, SIGUSR2 opens it again on the same address, state kept).
// Tokens are minted here with the service's own key file.
import { execFileSync, spawn, type ChildProcess } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { TokenIssuer, loadOrCreateKey } from '../devservice/tokens';
import { DEFAULT_LIFETIMES } from '../devservice/service';

const ROOT = resolve(import.meta.dirname, '..');

export interface ServiceProcess {
  url: string;
  eventsUrl: string;
  pid: number;
  tokens: (accessSeconds?: number) => TokenIssuer;
  output: () => string;
  control: <T>(path: string, init?: { method?: string; body?: unknown }) => Promise<T>;
  stall: () => void;
  goOn: () => void;
  goAway: () => Promise<void>;
  comeBack: () => Promise<void>;
  stop: () => Promise<void>;
}

export async function startServiceProcess(env: Record<string, string> = {}): Promise<ServiceProcess> {
  const media = execFileSync(join(ROOT, 'scripts/demo-media'), { encoding: 'utf8', timeout: 900_000 }).trim();
  const dir = mkdtempSync(join(tmpdir(), 'velmora-service-'));
  const urlFile = join(dir, 'url');
  const keyFile = join(dir, 'key');
  // node itself with tsx's loader: one process, so a signal reaches the server.
  const child: ChildProcess = spawn(process.execPath, ['--import', 'tsx', 'devservice/main.ts', '--url-file', urlFile, '--key-file', keyFile, '--media-dir', media], {
    cwd: ROOT,
    env: { ...process.env, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let log = '';
  child.stdout?.on('data', (d) => (log += d));
  child.stderr?.on('data', (d) => (log += d));
  const end = Date.now() + 120_000;
  while (!existsSync(urlFile) || readFileSync(urlFile, 'utf8').trim() === '') {
    if (child.exitCode !== null || Date.now() > end) throw new Error(`the demo service did not start:\n${log}`);
    await new Promise((r) => setTimeout(r, 100));
  }
  const url = readFileSync(urlFile, 'utf8').trim();
  const key = loadOrCreateKey(keyFile);
  const waitFor = async (line: string, from: number) => {
    const until = Date.now() + 30_000;
    while (!log.slice(from).includes(line)) {
      if (Date.now() > until) throw new Error(`the demo service never said "${line}"`);
      await new Promise((r) => setTimeout(r, 20));
    }
  };
  const signal = (name: NodeJS.Signals) => process.kill(child.pid!, name);
  return {
    url,
    eventsUrl: `${url.replace(/^http/, 'ws')}events/ws/connect`,
    pid: child.pid!,
    tokens: (accessSeconds = DEFAULT_LIFETIMES.accessSeconds) => new TokenIssuer({ ...DEFAULT_LIFETIMES, accessSeconds }, Date.now, key),
    output: () => log,
    control: async (path, init = {}) => {
      const res = await fetch(url + path, {
        method: init.method ?? (init.body === undefined ? 'GET' : 'POST'),
        headers: init.body === undefined ? {} : { 'Content-Type': 'application/json' },
        body: init.body === undefined ? undefined : JSON.stringify(init.body),
      });
      return res.json();
    },
    stall: () => signal('SIGSTOP'),
    goOn: () => signal('SIGCONT'),
    goAway: async () => {
      const from = log.length;
      signal('SIGUSR1');
      await waitFor('gone away', from);
    },
    comeBack: async () => {
      const from = log.length;
      signal('SIGUSR2');
      await waitFor('back on the same port', from);
    },
    stop: async () => {
      if (child.exitCode === null && child.signalCode === null) {
        signal('SIGCONT');
        const exited = new Promise((ok) => child.once('exit', ok));
        signal('SIGTERM');
        await Promise.race([exited, new Promise((ok) => setTimeout(ok, 5000))]);
        if (child.exitCode === null && child.signalCode === null) signal('SIGKILL');
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
