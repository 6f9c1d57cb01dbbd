import { afterEach, describe, expect, it, vi } from 'vitest';
import WebSocket from 'ws';
import { ACCOUNTS } from './accounts';
import { EVENTS_MAX_PAYLOAD } from './events';
import { startDevService, type DevService } from './service';

let service: DevService | undefined;
const logs: string[] = [];
afterEach(async () => {
  await service?.close();
  service = undefined;
  logs.length = 0;
});

async function start() {
  service = await startDevService({ log: (line) => logs.push(line) });
  return service;
}

const [demo, kira, blocked] = ACCOUNTS;

// Resolves with the open socket, or with the status the handshake got.
function open(url: string, token?: string): Promise<{ ws?: WebSocket; status?: number }> {
  return new Promise((ok, fail) => {
    const ws = new WebSocket(url, { headers: token ? { Authorization: `Bearer ${token}` } : {} });
    ws.once('open', () => ok({ ws }));
    ws.once('unexpected-response', (_req, res) => ok({ status: res.statusCode }));
    ws.once('error', fail);
  });
}

// What the client sees when the connection ends: the close code, 1006 for a cut.
const ended = (ws: WebSocket) => new Promise<number>((ok) => ws.once('close', (code) => ok(code)));

const report = { anime_id: 7, episode: 2, translation: 610, time: 31.5, agent: 'Desktop App', anime_title: 'Демо' };

describe('events endpoint', () => {
  it('accepts a valid access token, logs watch reports by user and never the token', async () => {
    const s = await start();
    const token = s.tokens.issue('access', kira.id);
    const { ws } = await open(s.eventsUrl, token);
    expect(s.control.events.open()).toEqual(['kira']);

    ws!.send(JSON.stringify({ key: 'send_watch_data', value: report }));
    ws!.send(JSON.stringify({ key: 'something_else' }));
    ws!.send(Buffer.from([1, 2, 3]));
    // Messages are handled in order: once the last is logged, all are.
    await vi.waitFor(() => expect(logs.some((l) => l.startsWith('events: binary message of 3 bytes from kira'))).toBe(true));
    expect(s.control.events.reports).toEqual([{ user: 'kira', value: report }]);
    expect(s.control.events.handshakes).toMatchObject([{ user: 'kira', status: 101 }]);
    expect(logs.filter((l) => l.includes('send_watch_data'))).toHaveLength(1);
    expect(logs.join('\n')).toContain('"anime_title":"Демо"');
    for (const part of token.split('.')) expect(logs.join('\n')).not.toContain(part);
  });

  it.each([
    { name: 'no token', token: () => undefined, status: 401, user: undefined },
    { name: 'a refresh token', token: (s: DevService) => s.tokens.issue('refresh', demo.id), status: 401, user: undefined },
    { name: 'a forged token', token: (s: DevService) => s.tokens.issue('access', demo.id).slice(0, -2) + 'xx', status: 401, user: undefined },
    { name: 'a blocked account', token: (s: DevService) => s.tokens.issue('access', blocked.id), status: 403, user: 'blocked' },
  ])('refuses the handshake for $name', async ({ token, status, user }) => {
    const s = await start();
    expect(await open(s.eventsUrl, token(s))).toEqual({ status });
    expect(s.control.events.handshakes.map(({ user, status }) => ({ user, status }))).toEqual([{ user, status }]);
    expect(s.control.events.open()).toEqual([]);
  });

  it('refuses other upgrade paths', async () => {
    const s = await start();
    expect(await open(s.url.replace('http', 'ws') + 'events/ws/other', s.tokens.issue('access', demo.id))).toEqual({ status: 404 });
  });

  it('the control refuses a number of handshakes, then accepts again', async () => {
    const s = await start();
    const token = s.tokens.issue('access', demo.id);
    const control = (path: string, body?: unknown) =>
      fetch(s.url + path, { method: body === undefined ? 'DELETE' : 'POST', headers: { 'Content-Type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body) });
    expect((await control('_control/events/refuse', { status: 503, times: 2 })).status).toBe(201);
    expect(await open(s.eventsUrl, token)).toEqual({ status: 503 });
    expect(await open(s.eventsUrl, token)).toEqual({ status: 503 });
    expect((await open(s.eventsUrl, token)).ws).toBeDefined();

    await control('_control/events/refuse', { status: 500 });
    expect(await open(s.eventsUrl, token)).toEqual({ status: 500 });
    await control('_control/events/refuse');
    expect((await open(s.eventsUrl, token)).ws).toBeDefined();
    expect(s.control.events.handshakes.map((h) => h.status)).toEqual([503, 503, 101, 500, 101]);
    expect((await control('_control/events/refuse', { status: 200 })).status).toBe(400);
  });

  it.each([
    { mode: 'terminate' as const, code: 1006 },
    { mode: 'close' as const, code: 1001 },
  ])('dropping connections ($mode) ends them with $code', async ({ mode, code }) => {
    const s = await start();
    const a = (await open(s.eventsUrl, s.tokens.issue('access', demo.id))).ws!;
    const b = (await open(s.eventsUrl, s.tokens.issue('access', kira.id))).ws!;
    expect(s.control.events.open()).toEqual(['demo', 'kira']);
    const codes = Promise.all([ended(a), ended(b)]);
    expect(s.control.events.drop(mode)).toBe(2);
    expect(await codes).toEqual([code, code]);
    expect(s.control.events.open()).toEqual([]);
  });

  it.each([
    { body: { mode: 'close', code: 1011, reason: 'Internal error' }, code: 1011, reason: 'Internal error' },
    { body: { mode: 'close' }, code: 1001, reason: 'Server going away' },
    { body: { mode: 'close', code: 4000, reason: '' }, code: 4000, reason: '' },
  ])('the control closes connections with the code it is given ($code)', async ({ body, code, reason }) => {
    const s = await start();
    const ws = (await open(s.eventsUrl, s.tokens.issue('access', demo.id))).ws!;
    const closed = new Promise<[number, string]>((ok) => ws.once('close', (c, r) => ok([c, String(r)])));
    const answer = await fetch(s.url + '_control/events/drop', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
    expect(await answer.json()).toEqual({ dropped: 1 });
    expect(await closed).toEqual([code, reason]);
  });

  it.each([
    { code: 1005 },
    { code: 1006 },
    { code: 999 },
    { code: 2000 },
    { code: 5000 },
    { code: 1001.5 },
    { code: '1001' },
    { code: 1001, reason: 'x'.repeat(124) },
  ])('the control refuses a close with $code and keeps the connection', async (body) => {
    const s = await start();
    await open(s.eventsUrl, s.tokens.issue('access', demo.id));
    const answer = await fetch(s.url + '_control/events/drop', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ mode: 'close', ...body }),
    });
    expect(answer.status).toBe(400);
    expect(s.control.events.open()).toEqual(['demo']);
  });

  it('cuts the next connections right after their handshake, then keeps them again', async () => {
    const s = await start();
    const token = s.tokens.issue('access', demo.id);
    s.control.events.cutRightAfterOpen(2);
    for (let i = 0; i < 2; i++) {
      const { ws } = await open(s.eventsUrl, token);
      expect(await ended(ws!)).toBe(1006);
    }
    const { ws } = await open(s.eventsUrl, token);
    expect(s.control.events.open()).toEqual(['demo']);
    ws!.close();
    expect(s.control.events.handshakes.map((h) => h.status)).toEqual([101, 101, 101]);
    expect(() => s.control.events.cutRightAfterOpen(-1)).toThrow();
  });

  it('pushes text to open connections; an oversized message ends the connection; closing the service ends all', async () => {
    const s = await start();
    const ws = (await open(s.eventsUrl, s.tokens.issue('access', demo.id))).ws!;
    const got = new Promise<string>((ok) => ws.once('message', (data) => ok(String(data))));
    expect(s.control.events.broadcast('{"type":"hello"}')).toBe(1);
    expect(await got).toBe('{"type":"hello"}');

    const tooBig = ended(ws);
    ws.send('x'.repeat(EVENTS_MAX_PAYLOAD + 1));
    expect(await tooBig).toBe(1009);

    const other = (await open(s.eventsUrl, s.tokens.issue('access', demo.id))).ws!;
    const gone = ended(other);
    await s.close();
    service = undefined;
    expect(await gone).toBe(1006);
  });
});
