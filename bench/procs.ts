// Processes of the benchmarks: a process tree and its CPU time, read from /proc.
import { execFileSync } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';

export const TICKS = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim()) || 100;

export function statOf(pid: number): string[] | undefined {
  try {
    const text = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return text.slice(text.lastIndexOf(')') + 2).split(' ');
  } catch {
    return undefined;
  }
}

export function tree(root: number): number[] {
  const kids = new Map<number, number[]>();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    const ppid = Number(statOf(Number(name))?.[1]);
    if (!kids.has(ppid)) kids.set(ppid, []);
    kids.get(ppid)!.push(Number(name));
  }
  const out: number[] = [];
  const todo = [root];
  while (todo.length) {
    const p = todo.pop()!;
    out.push(p);
    todo.push(...(kids.get(p) ?? []));
  }
  return out;
}

// utime + stime of each process of the tree, in seconds.
export function cpuSeconds(pids: number[]): Map<number, number> {
  const m = new Map<number, number>();
  for (const p of pids) {
    const s = statOf(p);
    if (s) m.set(p, (Number(s[11]) + Number(s[12])) / TICKS);
  }
  return m;
}

export function cpuOver(before: Map<number, number>, after: Map<number, number>): number {
  let total = 0;
  for (const [p, v] of after) total += v - (before.get(p) ?? 0);
  return total;
}

// A process's kind as the figures name it: its name, with the host's player
// process (the app's executable started for playback) apart as "player".
export function kindOf(pid: number): string | undefined {
  try {
    const name = readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
    return name === 'velmora' && readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes('--player-process') ? 'player' : name;
  } catch {
    return undefined; // gone meanwhile
  }
}

// CPU seconds per kind of process between two readings.
export function cpuByKind(before: Map<number, number>, after: Map<number, number>): Record<string, number> {
  const out: Record<string, number> = {};
  for (const [p, v] of after) {
    const kind = kindOf(p) ?? '?';
    out[kind] = (out[kind] ?? 0) + v - (before.get(p) ?? 0);
  }
  return out;
}

// PSS and anonymous PSS (Pss_Anon + Pss_Shmem, not shared with other programs)
// per kind of process, in MiB.
export type Memory = Record<string, { pss: number; anon: number }>;
export function memoryByKind(pids: number[]): Memory {
  const out: Memory = {};
  for (const p of pids) {
    try {
      const text = readFileSync(`/proc/${p}/smaps_rollup`, 'utf8');
      const field = (name: string) => Number(new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(text)?.[1] ?? 0) / 1024;
      const kind = kindOf(p);
      if (kind === undefined) continue;
      out[kind] ??= { pss: 0, anon: 0 };
      out[kind].pss += field('Pss');
      out[kind].anon += field('Pss_Anon') + field('Pss_Shmem');
    } catch {
      // Gone meanwhile.
    }
  }
  return out;
}

export const pssTotal = (memory: Memory) => Object.values(memory).reduce((sum, m) => sum + m.pss, 0);

// The processes of a tree with this name (as ps shows it, at most 15 characters).
export function byName(pids: number[], name: string): number[] {
  return pids.filter((p) => {
    try {
      return readFileSync(`/proc/${p}/comm`, 'utf8').trim() === name.slice(0, 15);
    } catch {
      return false;
    }
  });
}

// For executeAsyncScript: bridge calls of a cheap command, one after another,
// answered per second over `seconds`; -1 when one fails.
export const bridgeCallsPerSecond = (seconds: number) => `const done = arguments[0]; const end = performance.now() + ${seconds * 1000}; let n = 0;
  const next = () => (performance.now() >= end ? done(n / ${seconds}) : window.__VELMORA__.invoke('plugin:app|version', {}).then(() => { n++; next(); }, () => done(-1)));
  next();`;

// mpv drawing a file as the app's window does: its size, software decoding, X11.
export const mpvArgs = (file: string, ...more: string[]) => [
  '--no-config', '--msg-level=all=error', '--hwdec=no', '--vo=x11', '--ao=null', '--geometry=1024x650', '--loop-playlist=inf', ...more, file,
];
