import { createServer, type IncomingMessage, type ServerResponse } from 'node:http';
import type { AddressInfo } from 'node:net';
import axios, { type AxiosInstance } from 'axios';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { installBridge } from '../test/bridge';
import { clearCookies, setCookies } from '../test/cookies';
import { ACCESS_PATH, HTTP_LIMITS, REFRESH_PATH, apiClient, plainClient } from './api';
import { INTERNET_INFO_PATH, loadInternetInfo } from './session';
import { setInternetInfo } from './store';

// Small bounds for the tests; the clients' own are restored after each.
const CAP = 1000;
const LIMIT_MS = 400;

// A JSON text of exactly `bytes` bytes: a string of "a"s in quotes.
const jsonOf = (bytes: number) => `"${'a'.repeat(bytes - 2)}"`;

type Handler = (req: IncomingMessage, res: ServerResponse) => void;
const CORS = { 'Access-Control-Allow-Origin': '*', 'Content-Type': 'application/json', 'Cache-Control': 'no-store' };

// Answers written by hand: with and without a length, in pieces, endless,
// stalled after the headers, or never.
const handlers: Record<string, Handler> = {
  sized: (req, res) => {
    const body = jsonOf(Number(new URL(req.url ?? '/', 'http://x').searchParams.get('n')));
    res.writeHead(200, { ...CORS, 'Content-Length': Buffer.byteLength(body) }).end(body);
  },
  chunked: (req, res) => {
    const body = jsonOf(Number(new URL(req.url ?? '/', 'http://x').searchParams.get('n')));
    res.writeHead(200, CORS);
    // Pieces apart in time, so the client reads them one by one.
    const pieces = body.match(/[^]{1,300}/g) ?? [];
    const next = () => {
      const piece = pieces.shift();
      if (piece === undefined) return void res.end();
      res.write(piece);
      setTimeout(next, 5);
    };
    next();
  },
  endless: (_req, res) => {
    res.writeHead(200, CORS);
    res.write('"');
    const timer = setInterval(() => res.write('a'.repeat(256)), 2);
    res.on('close', () => {
      clearInterval(timer);
      endlessClosed();
    });
  },
  stalled: (_req, res) => {
    res.writeHead(200, CORS);
    res.write('{"animes": [');
  },
  silent: () => {},
  echo: (req, res) => {
    let body = '';
    req.on('data', (chunk: Buffer) => (body += chunk.toString()));
    req.on('end', () => res.writeHead(200, CORS).end(JSON.stringify({ type: req.headers['content-type'], body })));
  },
  [REFRESH_PATH]: () => {},
  [ACCESS_PATH]: () => {},
  [INTERNET_INFO_PATH]: () => {},
  'users/me': (req, res) => {
    seenAuthorization.push(req.headers.authorization);
    res.writeHead(200, CORS).end('{"id":"1"}');
  },
};

let endlessClosed: () => void = () => {};
let seenAuthorization: Array<string | undefined> = [];
let server: ReturnType<typeof createServer>;
let base = '';

beforeAll(async () => {
  server = createServer((req, res) => {
    if (req.method === 'OPTIONS') {
      return void res
        .writeHead(204, { ...CORS, 'Access-Control-Allow-Headers': 'authorization, content-type', 'Access-Control-Allow-Methods': 'GET, POST' })
        .end();
    }
    const path = new URL(req.url ?? '/', 'http://x').pathname.slice(1);
    (handlers[path] ?? ((_q, r) => r.writeHead(404, CORS).end('{}')))(req, res);
  });
  await new Promise<void>((ok) => server.listen(0, '127.0.0.1', ok));
  base = `http://127.0.0.1:${(server.address() as AddressInfo).port}/`;
});
afterAll(async () => {
  server.closeAllConnections();
  await new Promise<void>((ok) => server.close(() => ok()));
});

const clients: Record<string, AxiosInstance> = { apiClient, plainClient };
beforeEach(() => {
  clearCookies();
  installBridge({ apiUrl: base });
  seenAuthorization = [];
  for (const client of Object.values(clients)) {
    client.defaults.timeout = LIMIT_MS;
    client.defaults.maxContentLength = CAP;
  }
});
afterEach(() => {
  for (const client of Object.values(clients)) {
    client.defaults.timeout = HTTP_LIMITS.timeoutMs;
    client.defaults.maxContentLength = HTTP_LIMITS.maxBytes;
  }
  // Stalled answers of a test end with it.
  server.closeAllConnections();
});

const failureOf = (request: Promise<unknown>) =>
  request.then(
    () => undefined,
    (error: unknown) => error,
  );

// A failure of axios with this code and no answer with it.
function expectFailure(error: unknown, code: string) {
  expect(axios.isAxiosError(error)).toBe(true);
  expect(error).toMatchObject({ code });
  expect((error as { response?: unknown }).response).toBeUndefined();
}

describe('the size cap on answer bodies', () => {
  const rows = Object.keys(clients).flatMap((client) =>
    ['sized', 'chunked'].flatMap((kind) => [
      { client, kind, bytes: CAP, passes: true },
      { client, kind, bytes: CAP + 1, passes: false },
    ]),
  );
  it.each(rows)('$client, $kind body of $bytes bytes: passes $passes', async ({ client, kind, bytes, passes }) => {
    const request = clients[client].get<unknown>(`${base}${kind}?n=${bytes}`);
    if (passes) {
      const answer = await request;
      expect(answer.data).toBe('a'.repeat(bytes - 2));
      return;
    }
    const error = await failureOf(request);
    expectFailure(error, 'ERR_BAD_RESPONSE');
  });

  it('an endless body fails at the cap and the download stops', async () => {
    const closed = new Promise<void>((ok) => (endlessClosed = ok));
    // A limit the cap is reached well before.
    const error = await failureOf(apiClient.get(`${base}endless`, { timeout: 20_000 }));
    expectFailure(error, 'ERR_BAD_RESPONSE');
    await closed;
  });
});

describe('request bodies', () => {
  it.each([
    { name: 'an object goes as JSON', data: { a: 1 }, type: /^application\/json/, body: /^\{"a":1\}$/ },
    { name: 'a form goes as multipart with its boundary', data: 'form', type: /^multipart\/form-data; boundary=/, body: /name="upload"[^]*PNG/ },
  ])('$name', async ({ data, type, body }) => {
    let sent: unknown = data;
    if (data === 'form') {
      const form = new FormData();
      form.append('upload', new Blob(['PNG'], { type: 'image/png' }), 'avatar.png');
      sent = form;
    }
    const answer = await apiClient.post<{ type: string; body: string }>(`${base}echo`, sent);
    expect(answer.data.type).toMatch(type);
    expect(answer.data.body).toMatch(body);
  });
});

describe('download progress', () => {
  it('reports the running count, up to the whole body', async () => {
    const loaded: number[] = [];
    await apiClient.get(`${base}chunked?n=900`, { onDownloadProgress: (event) => void loaded.push(event.loaded) });
    expect(loaded.length).toBeGreaterThan(1);
    expect(loaded).toEqual([...loaded].sort((a, b) => a - b));
    expect(loaded.at(-1)).toBe(900);
  });
});

describe('the time limit', () => {
  it.each([
    { name: 'headers then a stalled body', path: 'stalled' },
    { name: 'no answer at all', path: 'silent' },
  ])('$name fails after the limit, as a failure without an answer', async ({ path }) => {
    for (const client of Object.values(clients)) {
      const started = Date.now();
      const error = await failureOf(client.get(`${base}${path}`));
      expect(Date.now() - started).toBeGreaterThanOrEqual(LIMIT_MS - 20);
      expect(axios.isCancel(error)).toBe(false);
      expectFailure(error, 'ETIMEDOUT');
    }
  });

  it.each([
    { name: 'before the headers', path: 'silent' },
    { name: 'in the body', path: 'stalled' },
  ])('a caller that aborts $name gets a cancel at once', async ({ path }) => {
    const abort = new AbortController();
    const request = failureOf(apiClient.get(`${base}${path}`, { signal: abort.signal, timeout: 20_000 }));
    setTimeout(() => abort.abort(), 50);
    const error = await request;
    expect(axios.isCancel(error)).toBe(true);
    expect(error).toMatchObject({ code: 'ERR_CANCELED' });
  });
});

describe('requests outside the request step', () => {
  it.each([
    { name: 'full renewal', cookies: 'access=A-old; refresh=R-old', bearer: 'Bearer A-old' },
    { name: 'access renewal', cookies: 'refresh=R-old; refreshTime=1700000000000', bearer: undefined },
  ])('a $name that never answers gives up at the limit; the request goes on', async ({ cookies, bearer }) => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    setCookies(cookies);
    // The request's own limit stays long: only the renewal may run out.
    const answer = await apiClient.get('users/me', { timeout: 20_000 });
    expect(answer.data).toEqual({ id: '1' });
    expect(seenAuthorization).toEqual([bearer]);
    expect(errors).toHaveBeenCalledOnce();
    expect(String(errors.mock.calls[0])).toContain('ETIMEDOUT');
  });

  it.each([
    { name: 'never answers', answer: (_q: IncomingMessage, _r: ServerResponse) => {} },
    {
      name: 'answers past the cap',
      answer: (_q: IncomingMessage, res: ServerResponse) => res.writeHead(200, CORS).end(`{"country":${jsonOf(CAP)}}`),
    },
  ])('network information that $name leaves it unset', async ({ answer }) => {
    handlers[INTERNET_INFO_PATH] = answer;
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const dispatch = vi.fn();
    await loadInternetInfo()(dispatch, () => ({}) as never, undefined);
    expect(dispatch).not.toHaveBeenCalled();
    expect(errors).toHaveBeenCalledOnce();
  });

  it('network information within the cap is taken', async () => {
    const info = { country: 'RU', city: 'Moskva', ip: '10.0.0.1' };
    handlers[INTERNET_INFO_PATH] = (_q, res) => res.writeHead(200, CORS).end(JSON.stringify(info));
    const dispatch = vi.fn();
    await loadInternetInfo()(dispatch, () => ({}) as never, undefined);
    expect(dispatch.mock.calls).toEqual([[setInternetInfo(info)]]);
  });
});
