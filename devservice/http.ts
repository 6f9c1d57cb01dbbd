// The small HTTP toolkit of the demo service: routes, JSON answers, CORS.
import { createHash } from 'node:crypto';
import type { IncomingMessage, ServerResponse } from 'node:http';

export interface Reply {
  status: number;
  body?: unknown; // sent as JSON
  // Sent as it is instead of the JSON body (images). With `cacheSeconds` of
  // IMMUTABLE_SECONDS it is answered as a CDN answers a file that never
  // changes at its address: cacheable that long, with validators, and 304 for
  // a matching revalidation.
  raw?: { type: string; data: Buffer; cacheSeconds?: number };
}

export interface Request {
  method: string;
  // The path without its leading "/", as the client's paths are written.
  path: string;
  query: URLSearchParams;
  headers: IncomingMessage['headers'];
  body: unknown;
  remoteAddress: string;
  // The token of an "Authorization: Bearer" header, if any.
  bearer: string | undefined;
  // The body's bytes, for routes that take them (uploads).
  raw?: Buffer;
}

export type Handler = (req: Request) => Reply | Promise<Reply>;

export interface Route {
  method: string;
  path: string;
  handler: Handler;
  // The route reads the body's bytes itself, up to this many.
  rawBodyLimit?: number;
}

export class BodyTooLarge extends Error {}

export const json = (status: number, body?: unknown): Reply => ({ status, body });
export const fail = (status: number, message: string): Reply => ({ status, body: { statusCode: status, message } });

// A route path ending in "*" takes every path that starts with the rest.
export function findRoute(routes: Route[], method: string, path: string): Route | undefined {
  const matches = (pattern: string) => (pattern.endsWith('*') ? path.startsWith(pattern.slice(0, -1)) : pattern === path);
  return routes.find((r) => r.method === method && matches(r.path));
}

// A declared length over the limit is refused before a byte is read.
export async function readRawBody(req: IncomingMessage, limit: number): Promise<Buffer> {
  if (Number(req.headers['content-length']) > limit) throw new BodyTooLarge();
  const chunks: Buffer[] = [];
  let size = 0;
  for await (const chunk of req as AsyncIterable<Buffer>) {
    size += chunk.length;
    if (size > limit) throw new BodyTooLarge();
    chunks.push(chunk);
  }
  return Buffer.concat(chunks);
}

export async function readJsonBody(req: IncomingMessage, limit = 1 << 20): Promise<unknown> {
  let text = '';
  for await (const chunk of req) {
    text += chunk;
    if (text.length > limit) throw new Error('body too large');
  }
  if (!text) return undefined;
  // The web site's own forms post as a browser does.
  if (req.headers['content-type']?.startsWith('application/x-www-form-urlencoded')) {
    return Object.fromEntries(new URLSearchParams(text));
  }
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

export function bearerOf(headers: IncomingMessage['headers']): string | undefined {
  const match = /^Bearer (.+)$/.exec(headers.authorization ?? '');
  return match?.[1];
}

// Only the app's own origins may read answers; other pages get none of the
// CORS headers, so a browser keeps the answer from them.
export function applyCors(req: IncomingMessage, res: ServerResponse, allowedOrigins: readonly string[]): void {
  res.setHeader('Vary', 'Origin');
  const origin = req.headers.origin;
  if (!origin || !allowedOrigins.includes(origin)) return;
  res.setHeader('Access-Control-Allow-Origin', origin);
  res.setHeader('Access-Control-Allow-Methods', 'GET, POST, PUT, PATCH, DELETE');
  res.setHeader('Access-Control-Allow-Headers', 'Authorization, Content-Type');
  res.setHeader('Access-Control-Max-Age', '600');
}

// A year, as CDNs keep content-addressed files.
export const IMMUTABLE_SECONDS = 365 * 24 * 3600;
// The demo's pictures are drawn the same way since this date.
const PICTURES_SINCE = new Date(Date.UTC(2024, 0, 1)).toUTCString();

export const etagOf = (data: Buffer) => `"${createHash('sha256').update(data).digest('base64url').slice(0, 22)}"`;

function revalidated(headers: IncomingMessage['headers'], etag: string): boolean {
  const tags = headers['if-none-match'];
  if (tags !== undefined) return tags.split(',').some((t) => t.trim().replace(/^W\//, '') === etag || t.trim() === '*');
  const since = Date.parse(headers['if-modified-since'] ?? '');
  return Number.isFinite(since) && since >= Date.parse(PICTURES_SINCE);
}

export function send(res: ServerResponse, reply: Reply, headers: IncomingMessage['headers'] = {}): void {
  if (reply.raw) {
    const { type, data, cacheSeconds } = reply.raw;
    // Only what never changes at its address gets the CDN's year and
    // validators; the rest (generated video) a plain lifetime.
    if (!cacheSeconds || cacheSeconds < IMMUTABLE_SECONDS || reply.status !== 200) {
      res.writeHead(reply.status, {
        'Content-Type': type,
        'Content-Length': data.length,
        'Cache-Control': cacheSeconds ? `public, max-age=${cacheSeconds}` : 'no-store',
      });
      res.end(data);
      return;
    }
    const etag = etagOf(data);
    const validators = {
      'Cache-Control': `public, max-age=${cacheSeconds}, immutable`,
      ETag: etag,
      'Last-Modified': PICTURES_SINCE,
    };
    if (revalidated(headers, etag)) {
      res.writeHead(304, validators);
      res.end();
      return;
    }
    res.writeHead(200, { 'Content-Type': type, 'Content-Length': data.length, ...validators });
    res.end(data);
    return;
  }
  const body = reply.body === undefined ? '' : JSON.stringify(reply.body);
  res.writeHead(reply.status, {
    'Content-Type': 'application/json; charset=utf-8',
    // Answers are per user and per moment; nothing may be served from a cache.
    'Cache-Control': 'no-store',
  });
  res.end(body);
}
