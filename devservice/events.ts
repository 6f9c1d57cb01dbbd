// The live events endpoint: a WebSocket on the API's own port. The handshake
// must carry a valid access token; watch reports are logged per user. Tests
// can refuse handshakes, drop connections and push messages.
import { STATUS_CODES, type IncomingMessage, type Server } from 'node:http';
import type { Duplex } from 'node:stream';
import { WebSocketServer, type RawData, type WebSocket } from 'ws';
import { byId } from './accounts';
import { bearerOf, fail, json, type Route } from './http';
import type { TokenIssuer } from './tokens';

export const EVENTS_PATH = 'events/ws/connect';
// A report is a few hundred bytes; anything near this is an abuse.
export const EVENTS_MAX_PAYLOAD = 64 * 1024;

export interface Handshake {
  user?: string; // the user name the token belongs to; never the token
  status: number; // 101 when accepted
  at: number; // ms since the epoch
}

export interface WatchReport {
  user: string;
  value: unknown;
}

export type DropMode = 'terminate' | 'close';

export class EventsControl {
  readonly handshakes: Handshake[] = [];
  readonly reports: WatchReport[] = [];
  // Told of every watch report as it arrives.
  onReport?: (user: string, value: unknown) => void;
  #refusal: { status: number; times?: number } | undefined;
  #cutsAfterOpen = 0;
  readonly #open = new Map<WebSocket, string>();

  // Answer the next handshakes (all, or `times` of them) with this status.
  refuseHandshakes(status = 503, times?: number): void {
    if (!Number.isInteger(status) || status < 400 || status > 599) throw new Error('a refusal needs an HTTP error status');
    this.#refusal = { status, times };
  }

  acceptHandshakes(): void {
    this.#refusal = undefined;
  }

  // Accept the next `times` handshakes and cut each connection at once, as a
  // server that is up but broken behind its proxy would.
  cutRightAfterOpen(times: number): void {
    if (!Number.isInteger(times) || times < 0) throw new Error('a count of connections to cut');
    this.#cutsAfterOpen = times;
  }

  takeCutAfterOpen(): boolean {
    if (this.#cutsAfterOpen <= 0) return false;
    this.#cutsAfterOpen -= 1;
    return true;
  }

  takeRefusal(): number | undefined {
    const refusal = this.#refusal;
    if (refusal?.times !== undefined && --refusal.times <= 0) this.#refusal = undefined;
    return refusal?.status;
  }

  // User names of the open connections, in order of opening.
  open(): string[] {
    return [...this.#open.values()];
  }

  added(socket: WebSocket, user: string): void {
    this.#open.set(socket, user);
    socket.once('close', () => this.#open.delete(socket));
  }

  // "terminate" cuts the TCP connection with no close frame, as a crashed
  // server or a lost network would; "close" ends it with a close frame.
  drop(mode: DropMode = 'terminate', code = 1001, reason = 'Server going away'): number {
    const sockets = [...this.#open.keys()];
    for (const socket of sockets) {
      if (mode === 'close') socket.close(code, reason);
      else socket.terminate();
      this.#open.delete(socket);
    }
    return sockets.length;
  }

  // A text frame to every open connection.
  broadcast(text: string): number {
    for (const socket of this.#open.keys()) socket.send(text);
    return this.#open.size;
  }

  reset(): void {
    this.#refusal = undefined;
    this.#cutsAfterOpen = 0;
    this.handshakes.length = 0;
    this.reports.length = 0;
  }
}

// The codes a server may put in a close frame (1004-1006 and 1015 are
// reserved, below 1000 and 1016-2999 unassigned).
export function mayCloseWith(code: unknown): code is number {
  return (
    typeof code === 'number' &&
    Number.isInteger(code) &&
    ((code >= 1000 && code <= 1014 && ![1004, 1005, 1006].includes(code)) || (code >= 3000 && code <= 4999))
  );
}

function refuse(socket: Duplex, status: number): void {
  socket.end(`HTTP/1.1 ${status} ${STATUS_CODES[status] ?? 'Error'}\r\nConnection: close\r\nContent-Length: 0\r\n\r\n`);
}

function parse(data: RawData): unknown {
  try {
    return JSON.parse(String(data));
  } catch {
    return undefined;
  }
}

export function attachEventsEndpoint(
  server: Server,
  tokens: TokenIssuer,
  control: EventsControl,
  log: (line: string) => void,
): { close(): void } {
  const wss = new WebSocketServer({ noServer: true, maxPayload: EVENTS_MAX_PAYLOAD });

  server.on('upgrade', (req: IncomingMessage, socket: Duplex, head: Buffer) => {
    socket.on('error', () => socket.destroy());
    const path = new URL(req.url ?? '/', 'http://127.0.0.1').pathname.replace(/^\//, '');
    if (path !== EVENTS_PATH) return refuse(socket, 404);
    const sub = tokens.verify(bearerOf(req.headers), 'access');
    const account = sub ? byId(sub) : undefined;
    const status = control.takeRefusal() ?? (!account ? 401 : account.blocked ? 403 : undefined);
    if (status !== undefined) {
      control.handshakes.push({ user: account?.username, status, at: Date.now() });
      log(`events: handshake refused with ${status}${account ? ` for ${account.username}` : ''}`);
      return refuse(socket, status);
    }
    const user = account!.username;
    wss.handleUpgrade(req, socket, head, (ws) => {
      control.handshakes.push({ user, status: 101, at: Date.now() });
      if (control.takeCutAfterOpen()) {
        log(`events: ${user} connected and cut at once`);
        ws.terminate();
        return;
      }
      control.added(ws, user);
      log(`events: ${user} connected`);
      ws.on('message', (data, isBinary) => {
        const message = isBinary ? undefined : (parse(data) as { key?: unknown; value?: unknown } | undefined);
        if (message?.key === 'send_watch_data') {
          control.reports.push({ user, value: message.value });
          control.onReport?.(user, message.value);
          log(`events: send_watch_data from ${user}: ${JSON.stringify(message.value)}`);
        } else {
          log(`events: ${isBinary ? 'binary' : 'text'} message of ${(data as Buffer).length} bytes from ${user}`);
        }
      });
      // Oversized frames and protocol faults: ws closes the connection itself.
      ws.on('error', (error) => log(`events: connection of ${user} failed: ${error.message}`));
      ws.on('close', (code) => log(`events: ${user} disconnected (${code})`));
    });
  });

  return {
    // Upgraded sockets are no longer the HTTP server's: end them here.
    close: () => {
      control.drop('terminate');
      wss.close();
    },
  };
}

// The same controls over HTTP, for scripts, under /_control/events.
export function eventsControlRoutes(control: EventsControl): Route[] {
  const field = (body: unknown, name: string): unknown =>
    body !== null && typeof body === 'object' ? (body as Record<string, unknown>)[name] : undefined;
  return [
    {
      method: 'GET',
      path: '_control/events',
      handler: () => json(200, { open: control.open(), handshakes: control.handshakes, reports: control.reports }),
    },
    {
      method: 'POST',
      path: '_control/events/refuse',
      handler: (req) => {
        const status = field(req.body, 'status') ?? 503;
        const times = field(req.body, 'times');
        try {
          control.refuseHandshakes(status as number, typeof times === 'number' ? times : undefined);
          return json(201, { ok: true });
        } catch (error) {
          return fail(400, (error as Error).message);
        }
      },
    },
    { method: 'DELETE', path: '_control/events/refuse', handler: () => (control.acceptHandshakes(), json(200, { ok: true })) },
    {
      method: 'POST',
      path: '_control/events/drop',
      handler: (req) => {
        if (field(req.body, 'mode') !== 'close') return json(200, { dropped: control.drop('terminate') });
        const code = field(req.body, 'code') ?? 1001;
        const reason = field(req.body, 'reason') ?? 'Server going away';
        if (!mayCloseWith(code)) return fail(400, 'a close needs a code a close frame may carry');
        if (typeof reason !== 'string' || Buffer.byteLength(reason) > 123) return fail(400, 'a close reason is a text of at most 123 bytes');
        return json(200, { dropped: control.drop('close', code, reason) });
      },
    },
    {
      method: 'POST',
      path: '_control/events/send',
      handler: (req) => {
        const text = field(req.body, 'text');
        if (typeof text !== 'string') return fail(400, 'send needs a text');
        return json(200, { sent: control.broadcast(text) });
      },
    },
  ];
}
