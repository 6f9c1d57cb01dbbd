// The local stand-in for the Velmora service: one loopback HTTP server whose
// routes come from the modules under routes/.
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { Control, applyFault, controlRoutes } from './control';
import { attachEventsEndpoint, eventsControlRoutes, EVENTS_PATH } from './events';
import { BodyTooLarge, applyCors, bearerOf, fail, findRoute, readJsonBody, readRawBody, send, type Reply, type Route } from './http';
import { startKodikEmbed } from './kodik';
import { catalogueControlRoutes, catalogueRoutes } from './routes/catalogue';
import { kodikRoutes } from './routes/kodik';
import { sessionRoutes } from './routes/session';
import { mediaRoutes } from './routes/media';
import { KEPT, playbackControlRoutes, playbackRoutes } from './routes/playback';
import { siteRoutes } from './routes/site';
import { skipRoutes } from './routes/skips';
import { socialRoutes } from './routes/social';
import { userRoutes } from './routes/users';
import { PasswordBook } from './accounts';
import { StateFile } from './state';
import { TokenIssuer, loadOrCreateKey, type TokenLifetimes } from './tokens';

export interface DevServiceOptions {
  port?: number; // 0 (default): a free port
  tokens?: Partial<TokenLifetimes>;
  keyFile?: string; // keeps the signing key across restarts; random per process without it
  // Origins whose pages may read the answers: the app, and Vite's dev server for `make dev`.
  origins?: readonly string[];
  now?: () => number;
  // The folder scripts/demo-media printed; without it the video paths are not found.
  mediaDir?: string;
  log?: (line: string) => void;
  // A full renewal gives up the refresh token it was given, as a rotating
  // service does (VELMORA_DEV_ROTATE_REFRESH=1 for `make run`).
  rotateRefreshTokens?: boolean;
  // Where users' saves and friends outlive the process (`make run`); without
  // it everything starts afresh, as tests want.
  stateFile?: string;
  // Starts with the demo's own state, removing what stateFile kept.
  fresh?: boolean;
}

export const APP_ORIGINS = ['velmora://localhost', 'http://127.0.0.1:5173'] as const;
export const DEFAULT_LIFETIMES: TokenLifetimes = { accessSeconds: 43200, refreshSeconds: 604800 };

export interface DevService {
  url: string; // the service API base URL, ending in "/"
  eventsUrl: string; // the live events WebSocket on the same port
  kodikOrigin: string; // the embedded player's own server, another port
  control: Control;
  tokens: TokenIssuer;
  // The service goes away as a network outage looks to a client: the port
  // closes (connections refused) and every open connection, the events
  // channel's too, is cut. comeBack() listens on the same address again,
  // with everything it held before.
  goAway(): Promise<void>;
  comeBack(): Promise<void>;
  close(): Promise<void>;
}

export async function startDevService(options: DevServiceOptions = {}): Promise<DevService> {
  const log = options.log ?? (() => {});
  const origins = options.origins ?? APP_ORIGINS;
  const lifetimes: TokenLifetimes = {
    accessSeconds: options.tokens?.accessSeconds ?? DEFAULT_LIFETIMES.accessSeconds,
    refreshSeconds: options.tokens?.refreshSeconds ?? DEFAULT_LIFETIMES.refreshSeconds,
  };
  const key = options.keyFile ? loadOrCreateKey(options.keyFile) : undefined;
  const tokens = new TokenIssuer(lifetimes, options.now, key);
  const control = new Control(options.now);
  const passwords = new PasswordBook();
  const kept = options.stateFile ? new StateFile(options.stateFile, log) : undefined;
  if (kept && options.fresh) kept.remove();
  const restored = kept?.load();
  if (restored) {
    control.playback.saves.push(...restored.saves.slice(-KEPT));
    control.social.restore(restored.social);
    log(`users' saves and friends taken from ${kept!.path}`);
  }
  // After anything that may have changed them; a write that fails is said
  // and the service goes on with what it holds.
  const keep = () => {
    if (!kept) return;
    try {
      kept.save({ version: 1, saves: control.playback.saves, social: control.social.snapshot() });
    } catch (error) {
      log(`could not keep the users' state in ${kept.path}: ${(error as Error).message}`);
    }
  };
  const kodik = await startKodikEmbed({ mediaDir: options.mediaDir, log });
  // Later endpoints join here, one module per area.
  const apiRoutes: Route[] = [
    ...sessionRoutes(tokens, control, log, { rotateRefreshTokens: options.rotateRefreshTokens ?? false, passwords }),
    ...userRoutes(tokens, passwords, log),
    ...socialRoutes(tokens, control.social),
    // Before the catalogue, whose pictures take the rest of media/.
    ...mediaRoutes(tokens, control.social),
    ...catalogueRoutes(tokens, (user) => control.playback.savedBy(user)),
    ...playbackRoutes(tokens, control.playback, options.mediaDir),
    ...kodikRoutes((animeId) => kodik.linkFor(animeId)),
    ...skipRoutes(),
    // After the catalogue: its anime/ paths come first, the site's title pages take the rest.
    ...siteRoutes(tokens, passwords),
  ];
  const ownRoutes = [...controlRoutes(control), ...eventsControlRoutes(control.events), ...catalogueControlRoutes(control.catalogue), ...playbackControlRoutes(control.playback)];

  const server: Server = createServer(async (req, res) => {
    const url = new URL(req.url ?? '/', 'http://127.0.0.1');
    const path = url.pathname.replace(/^\//, '');
    const method = req.method ?? 'GET';
    const isControl = path.startsWith('_control/');
    if (!isControl) applyCors(req, res, origins);
    if (method === 'OPTIONS') return void res.writeHead(204).end();

    let reply: Reply;
    const entry = isControl ? undefined : { method, path, authorized: bearerOf(req.headers) !== undefined, status: undefined as number | undefined };
    if (entry) control.requests.push(entry);
    try {
      if (isControl && method === 'POST' && !req.headers['content-type']?.startsWith('application/json')) {
        reply = fail(415, 'control requests are JSON');
      } else {
        const route = findRoute(isControl ? ownRoutes : apiRoutes, method, path);
        const raw = route?.rawBodyLimit !== undefined ? await readRawBody(req, route.rawBodyLimit) : undefined;
        const body = raw ? undefined : await readJsonBody(req);
        const fault = isControl ? undefined : control.takeFault(method, path);
        const injected = fault ? await applyFault(fault, control) : undefined;
        reply =
          injected ??
          (route
            ? await route.handler({
                method,
                path,
                query: url.searchParams,
                headers: req.headers,
                body,
                raw,
                remoteAddress: req.socket.remoteAddress ?? '',
                bearer: bearerOf(req.headers),
              })
            : fail(404, `Cannot ${method} /${path}`));
      }
    } catch (error) {
      // Whatever is left of an oversized body is not read; the connection goes.
      if (error instanceof BodyTooLarge) res.setHeader('Connection', 'close');
      reply = error instanceof BodyTooLarge ? fail(413, 'Payload Too Large') : fail(500, 'Internal Server Error');
      log(`error on ${method} /${path}: ${(error as Error).message}`);
    }
    if (entry) entry.status = reply.status;
    if (method !== 'GET' && method !== 'HEAD') keep();
    if (!isControl) log(`${method} /${path} ${reply.status}`);
    if (!res.destroyed) send(res, reply, req.headers);
  });

  const events = attachEventsEndpoint(server, tokens, control.events, log);

  // Loopback only: the demo hands out tokens for fixed passwords.
  await new Promise<void>((ok, failed) => {
    server.once('error', failed);
    server.listen(options.port ?? 0, '127.0.0.1', ok);
  }).catch(async (error: unknown) => {
    await kodik.close();
    throw error;
  });
  const { port } = server.address() as AddressInfo;
  return {
    goAway: () =>
      new Promise<void>((ok) => {
        control.release();
        control.events.drop('terminate');
        server.close(() => ok());
        server.closeAllConnections();
        log('gone away: the port is closed');
      }),
    comeBack: () =>
      new Promise<void>((ok, failed) => {
        server.once('error', failed);
        server.listen(port, '127.0.0.1', () => {
          server.off('error', failed);
          log('back on the same port');
          ok();
        });
      }),
    url: `http://127.0.0.1:${port}/`,
    eventsUrl: `ws://127.0.0.1:${port}/${EVENTS_PATH}`,
    kodikOrigin: kodik.origin,
    control,
    tokens,
    close: () =>
      Promise.all([
        new Promise<void>((ok) => {
          control.release();
          events.close();
          server.close(() => ok());
          server.closeAllConnections();
        }),
        kodik.close(),
      ]).then(() => {}),
  };
}
