// What tests can change and see: faults injected per path, the log of
// requests (never their tokens) and the mails the service "sent".
import { EventsControl } from './events';
import { fail, json, type Reply, type Route } from './http';
import { CatalogueControl } from './routes/catalogue';
import { PlaybackControl } from './routes/playback';
import { SocialState } from './social';

export interface FaultRule {
  path: string;
  method?: string; // any method when absent
  delayMs?: number; // wait this long before answering
  hold?: boolean; // wait until the test releases the answer (no guess of how long)
  status?: number; // answer with this status instead of the route
  body?: unknown; // with this body (default: an error record)
  times?: number; // apply this many times, then drop the rule (default: always)
}

export interface LoggedRequest {
  method: string;
  path: string;
  authorized: boolean; // whether a bearer header came with it
  status?: number; // set once answered
}

export interface Mail {
  to: string;
  code: string;
  link: string;
}

export class Control {
  readonly requests: LoggedRequest[] = [];
  readonly mails: Mail[] = [];
  readonly events = new EventsControl();
  readonly catalogue = new CatalogueControl();
  readonly playback = new PlaybackControl();
  readonly social: SocialState;
  #faults: FaultRule[] = [];
  #held: { path: string; release: () => void }[] = [];

  constructor(now?: () => number) {
    this.social = new SocialState(now);
    // Each watch report becomes the user's presence record.
    this.events.onReport = (user, value) => void this.social.watched(user, value);
  }

  addFault(rule: FaultRule): void {
    if (typeof rule?.path !== 'string') throw new Error('a fault needs a path');
    this.#faults.push({ ...rule, path: rule.path.replace(/^\//, '') });
  }

  clearFaults(): void {
    this.#faults = [];
  }

  // The first rule for this request, counted as used.
  takeFault(method: string, path: string): FaultRule | undefined {
    const rule = this.#faults.find((r) => r.path === path && (!r.method || r.method === method));
    if (rule?.times !== undefined && --rule.times <= 0) this.#faults.splice(this.#faults.indexOf(rule), 1);
    return rule;
  }

  // Parks an answer until release(); tests wait on heldCount() instead of a delay.
  hold(path: string): Promise<void> {
    return new Promise((release) => this.#held.push({ path, release }));
  }

  heldCount(path?: string): number {
    return this.#held.filter((h) => path === undefined || h.path === path).length;
  }

  // Lets the held answers of a path (of every path when none is named) go.
  release(path?: string): number {
    const going = this.#held.filter((h) => path === undefined || h.path === path);
    this.#held = this.#held.filter((h) => !going.includes(h));
    going.forEach((h) => h.release());
    return going.length;
  }

  reset(): void {
    this.release();
    this.clearFaults();
    this.requests.length = 0;
    this.mails.length = 0;
    this.events.reset();
    this.catalogue.reset();
    this.playback.reset();
    this.social.reset();
  }
}

export async function applyFault(rule: FaultRule, control?: Control): Promise<Reply | undefined> {
  if (rule.hold && control) await control.hold(rule.path);
  if (rule.delayMs) await new Promise((ok) => setTimeout(ok, rule.delayMs));
  if (rule.status === undefined) return undefined;
  return rule.body === undefined ? fail(rule.status, 'injected fault') : json(rule.status, rule.body);
}

// The same over HTTP, for scripts, under /_control/. These routes are never
// given CORS headers and POSTs must be JSON, so no web page can drive them.
export function controlRoutes(control: Control): Route[] {
  return [
    {
      method: 'POST',
      path: '_control/faults',
      handler: (req) => {
        try {
          control.addFault(req.body as FaultRule);
          return json(201, { ok: true });
        } catch (error) {
          return fail(400, String((error as Error).message));
        }
      },
    },
    { method: 'DELETE', path: '_control/faults', handler: () => (control.clearFaults(), json(200, { ok: true })) },
    {
      method: 'POST',
      path: '_control/release',
      handler: (req) => {
        const path = (req.body as { path?: unknown } | undefined)?.path;
        return json(200, { released: control.release(typeof path === 'string' ? path.replace(/^\//, '') : undefined) });
      },
    },
    { method: 'GET', path: '_control/requests', handler: () => json(200, control.requests) },
    { method: 'GET', path: '_control/mails', handler: () => json(200, control.mails) },
    { method: 'POST', path: '_control/reset', handler: () => (control.reset(), json(200, { ok: true })) },
  ];
}
