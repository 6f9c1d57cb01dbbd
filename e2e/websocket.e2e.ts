import type { AddressInfo } from 'node:net';
import { afterEach, describe, expect, it } from 'vitest';
import { WebSocket, WebSocketServer } from 'ws';
import { launch, screenshot, type App } from './harness';

let app: App | undefined;
let server: WebSocketServer | undefined;
afterEach(async () => {
  await app?.quit();
  app = undefined;
  await new Promise((done) => (server ? server.close(done) : done(undefined)));
  server = undefined;
});

// A server that sends what it is given to every client, then waits.
async function serve(frames: Array<Buffer | string>) {
  server = new WebSocketServer({ host: '127.0.0.1', port: 0 });
  server.on('connection', (socket) => {
    for (const f of frames) socket.send(f, { binary: typeof f !== 'string' });
  });
  await new Promise((ok) => server!.once('listening', ok));
  return `ws://127.0.0.1:${(server.address() as AddressInfo).port}/`;
}

// Connects from the page; what arrives is kept in window.__items: texts as
// they are, binary items as their kind and size, not their bytes.
const connectFromPage = `
  const [url, done] = arguments;
  window.__items = [];
  window.__frames = 0;
  (function tick() { window.__frames++; requestAnimationFrame(tick); })();
  const channel = new window.__VELMORA__.Channel();
  channel.onmessage = (item) => window.__items.push(
    typeof item === 'string' ? item
      : item.type === 'Text' ? { type: item.type, data: item.data }
      : { type: item.type, size: Array.isArray(item.data) ? item.data.length : -1 });
  window.__VELMORA__.invoke('plugin:websocket|connect', { url, onMessage: channel, config: { headers: [] } })
    .then((id) => done({ id, channel: channel.id }), (err) => done({ err }));`;

describe('binary WebSocket messages', () => {
  it('reach the page up to 64 KiB; a larger one ends the connection with an error text, and the window stays live', async () => {
    const url = await serve([Buffer.alloc(64 * 1024, 7), Buffer.alloc(3 * 1024 * 1024, 7), 'after']);
    app = await launch();
    const { driver } = app;
    const connected = (await driver.executeAsyncScript(connectFromPage, url)) as { id?: number; err?: unknown };
    expect(connected.err).toBeUndefined();
    await driver.wait(async () => ((await driver.executeScript('return window.__items.length')) as number) >= 2, 30_000);
    const items = (await driver.executeScript('return window.__items')) as unknown[];
    expect(items[0]).toEqual({ type: 'Binary', size: 64 * 1024 });
    expect(items).toHaveLength(2);
    expect(typeof items[1]).toBe('string');
    expect(items[1]).toContain('error');
    // The page keeps drawing frames after the large message.
    const before = (await driver.executeScript('return window.__frames')) as number;
    await driver.wait(async () => ((await driver.executeScript('return window.__frames')) as number) > before + 5, 10_000);
    await screenshot(driver, 'websocket-after-large-binary');
  });
});

describe('a reloaded document', () => {
  it('does not get what the previous document\'s channel of the same id is sent later', async () => {
    // The server keeps every connection, in order, and sends only when told.
    const sockets: WebSocket[] = [];
    server = new WebSocketServer({ host: '127.0.0.1', port: 0 });
    server.on('connection', (socket) => sockets.push(socket));
    await new Promise((ok) => server!.once('listening', ok));
    const url = `ws://127.0.0.1:${(server.address() as AddressInfo).port}/`;
    const items = async () => (await app!.driver.executeScript('return window.__items')) as unknown[];

    app = await launch();
    const { driver } = app;
    const first = (await driver.executeAsyncScript(connectFromPage, url)) as { id?: number; channel?: number; err?: unknown };
    expect(first.err).toBeUndefined();
    await driver.wait(() => sockets.length === 1, 30_000);
    sockets[0].send('for the first document');
    await driver.wait(async () => (await items()).length === 1, 30_000);
    expect(await items()).toEqual([{ type: 'Text', data: 'for the first document' }]);

    await driver.executeScript('window.__before = true; setTimeout(() => location.reload(), 0)');
    await driver.wait(async () => (await driver.executeScript('return !window.__before && !!window.__VELMORA__').catch(() => false)) === true, 60_000);
    const second = (await driver.executeAsyncScript(connectFromPage, url)) as { id?: number; channel?: number; err?: unknown };
    expect(second.err).toBeUndefined();
    expect(second.channel).toBe(first.channel); // the new document numbers its channels afresh
    await driver.wait(() => sockets.length === 2, 30_000);

    // The old connection still lives in the host until its server speaks:
    // that message finds no page and ends it as going away, and what the new
    // connection sends after that reaches the page after it would have.
    const closed = new Promise<number>((ok) => sockets[0].once('close', (code) => ok(code)));
    sockets[0].send('late, for the first document');
    expect(await closed).toBe(1001);
    sockets[1].send('for the second document');
    await driver.wait(async () => (await items()).length >= 1, 30_000);
    expect(await items()).toEqual([{ type: 'Text', data: 'for the second document' }]);
  });
});
