// The small HTTP toolkit of the demo service: routes, JSON answers, CORS.
import type { IncomingMessage, ServerResponse } from 'node:http';

export interface Reply {
  status: number;
  body?: unknown; // sent as JSON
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
}

export type Handler = (req: Request) => Reply | Promise<Reply>;

export interface Route {
  method: string;
  path: string;
  handler: Handler;
}

export const json = (status: number, body?: unknown): Reply => ({ status, body });
export const fail = (status: number, message: string): Reply => ({ status, body: { statusCode: status, message } });

export function findRoute(routes: Route[], method: string, path: string): Route | undefined {
  return routes.find((r) => r.method === method && r.path === path);
}

export async function readJsonBody(req: IncomingMessage, limit = 1 << 20): Promise<unknown> {
  let text = '';
  for await (const chunk of req) {
    text += chunk;
    if (text.length > limit) throw new Error('body too large');
  }
  if (!text) return undefined;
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

export function send(res: ServerResponse, reply: Reply): void {
  const body = reply.body === undefined ? '' : JSON.stringify(reply.body);
  res.writeHead(reply.status, {
    'Content-Type': 'application/json; charset=utf-8',
    // Answers are per user and per moment; nothing may be served from a cache.
    'Cache-Control': 'no-store',
  });
  res.end(body);
}
