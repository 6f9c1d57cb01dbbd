// The window's close asks the page first: what must reach the service before
// the app ends (the player's last save) runs, for at most CLOSE_GRACE_MS, and
// then the page lets the window go. The host waits no longer than its own
// bound either, so a page that never answers cannot keep the window open.
import { invoke, listen } from './native';

export const CLOSE_REQUESTED_EVENT = 'window://close-requested';
export const CLOSE_GRACE_MS = 900;

type CloseTask = () => Promise<unknown>;
const tasks = new Set<CloseTask>();

// Adds work to run before the window closes; returns its removal.
export function beforeWindowClose(task: CloseTask): () => void {
  tasks.add(task);
  return () => void tasks.delete(task);
}

// Runs every task, each failure ignored, until all settled or the grace ran out.
export function runCloseTasks(graceMs = CLOSE_GRACE_MS): Promise<void> {
  const all = Promise.allSettled([...tasks].map((task) => Promise.resolve().then(task)));
  let timer: ReturnType<typeof setTimeout> | undefined;
  const grace = new Promise<void>((ok) => (timer = setTimeout(ok, graceMs)));
  return Promise.race([all.then(() => {}), grace]).finally(() => clearTimeout(timer));
}

// Installed once by the app: the host's request to close is answered by
// closing again once the tasks are done.
export function answerCloseRequests(): void {
  void listen(CLOSE_REQUESTED_EVENT, () => {
    const asked = performance.now();
    void runCloseTasks().then(() => {
      console.log(`closing the window, ${Math.round(performance.now() - asked)} ms after it was asked`);
      return invoke('plugin:window|close').catch((error: unknown) => console.error('close:', error));
    });
  });
}
