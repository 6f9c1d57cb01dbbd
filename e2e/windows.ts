// Other windows on the test display, and the app's own, through xdotool: to
// take the focus away from the app and give it back, as a user switching
// windows does.
import { execFileSync, spawn, type ChildProcess } from 'node:child_process';
import { eventually, type App } from './harness';

export const xdotool = (...args: string[]) =>
  execFileSync('xdotool', args, { env: process.env, encoding: 'utf8', timeout: 30_000 }).trim();

// The ids xdotool finds by these criteria ([] while none match).
function search(...criteria: string[]): string[] {
  try {
    return xdotool('search', ...criteria).split('\n').filter(Boolean);
  } catch {
    return []; // xdotool exits 1 while nothing matches
  }
}

// The app's window, also when minimized (not a visible one then): GTK's
// other window of the process, its small group leader, is not it.
export async function appWindow(app: App): Promise<string> {
  let id: string | undefined;
  const found = await eventually(() => {
    id = search('--pid', String(app.appPid())).find((w) => {
      const width = /WIDTH=(\d+)/.exec(xdotool('getwindowgeometry', '--shell', w))?.[1];
      return Number(width) >= 1024;
    });
    return id !== undefined;
  }, 30_000);
  if (!found || !id) throw new Error('the app has no window');
  return id;
}

// Another program's window, focused; kill() closes it. Callers wait for what
// the page sees, not for the window manager.
export async function focusAnotherWindow(): Promise<ChildProcess> {
  const title = `another window ${process.pid}`;
  const other = spawn('xmessage', ['-geometry', '300x80+0+0', '-title', title, 'another window'], { stdio: 'ignore' });
  let id: string | undefined;
  if (!(await eventually(() => (id = search('--onlyvisible', '--name', `^${title}$`)[0]) !== undefined, 30_000))) {
    other.kill();
    throw new Error('the other window did not show');
  }
  xdotool('windowactivate', id!);
  return other;
}

// The app's window back in front, with the focus (un-minimized too).
export async function focusApp(app: App): Promise<void> {
  xdotool('windowactivate', await appWindow(app));
}
