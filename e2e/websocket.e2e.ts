import type { AddressInfo } from 'node:net';
import { afterEach, describe, expect, it } from 'vitest';
import { WebSocketServer } from 'ws';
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

// Connects from the page; what arrives is kept in window.__items, each as
// its kind and size, not its bytes.
const connectFromPage = `
  const [url, done] = arguments;
  window.__items = [];
  window.__frames = 0;
  (function tick() { window.__frames++; requestAnimationFrame(tick); })();
  const channel = new window.__VELMORA__.Channel();
  channel.onmessage = (item) => window.__items.push(
    typeof item === 'string' ? item : { type: item.type, size: Array.isArray(item.data) ? item.data.length : -1 });
  window.__VELMORA__.invoke('plugin:websocket|connect', { url, onMessage: channel, config: { headers: [] } })
    .then((id) => done({ id }), (err) => done({ err }));`;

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
