import { createServer, type IncomingMessage } from 'node:http';
import type { AddressInfo } from 'node:net';

export interface RecordedRequest {
  method: string;
  path: string;
  authorization: string | undefined;
  contentType: string | undefined;
  body: unknown;
}

export interface Answer {
  status?: number;
  body?: unknown; // JSON-encoded unless it is a string
  drop?: boolean; // close the connection without an answer
}

export type Responder = (request: RecordedRequest) => Answer | Promise<Answer>;

async function readBody(req: IncomingMessage): Promise<unknown> {
  let text = '';
  for await (const chunk of req) text += chunk;
  if (!text) return undefined;
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

// A loopback HTTP server that records every request (preflights aside) and
// answers by path; unknown paths get 404. CORS is open, as the test DOM
// sends cross-origin requests.
export async function startServer(routes: Record<string, Responder> = {}) {
  const requests: RecordedRequest[] = [];
  const server = createServer(async (req, res) => {
    res.setHeader('Access-Control-Allow-Origin', '*');
    res.setHeader('Access-Control-Allow-Headers', 'authorization, content-type');
    res.setHeader('Access-Control-Allow-Methods', 'GET, POST, PUT, PATCH, DELETE');
    if (req.method === 'OPTIONS') return void res.writeHead(204).end();
    const path = new URL(req.url ?? '/', 'http://x').pathname.slice(1);
    const recorded: RecordedRequest = {
      method: req.method ?? '',
      path,
      authorization: req.headers.authorization,
      contentType: req.headers['content-type'],
      body: await readBody(req),
    };
    requests.push(recorded);
    const answer = (await routes[path]?.(recorded)) ?? { status: 404, body: { error: 'not found' } };
    if (answer.drop) return void req.socket.destroy();
    const body = typeof answer.body === 'string' ? answer.body : JSON.stringify(answer.body ?? {});
    res.writeHead(answer.status ?? 200, { 'Content-Type': 'application/json', 'Cache-Control': 'no-store' }).end(body);
  });
  await new Promise<void>((ok) => server.listen(0, '127.0.0.1', ok));
  const { port } = server.address() as AddressInfo;
  return {
    url: `http://127.0.0.1:${port}/`,
    requests,
    routes,
    close: () => new Promise<void>((ok) => server.close(() => ok())),
  };
}

export type TestServer = Awaited<ReturnType<typeof startServer>>;
