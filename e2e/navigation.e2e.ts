// The window only ever shows the app: navigations elsewhere are refused, a
// user's link goes to the default browser, pop-ups never open, and a crashed
// web process brings the app back.
import { createServer, type Server } from 'node:http';
import { join } from 'node:path';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { By, type WebDriver } from 'selenium-webdriver';
import { ACCOUNTS } from '../devservice/accounts';
import { startDevService } from '../devservice/service';
import { descendantsOf, freePort, launch, makeHome, screenshot, eventually, type App } from './harness';
import { homeWithRecordingBrowser } from './recording-browser';
import { presetSession } from './session-helpers';

let app: App | undefined;
afterEach(async () => {
  await app?.quit();
  app = undefined;
});

let server: Server;
let origin: string;
const served: string[] = [];
beforeAll(async () => {
  const port = await freePort();
  origin = `http://127.0.0.1:${port}`;
  server = createServer((req, res) => {
    served.push(req.url ?? '');
    // A frame that tries to take the whole window over.
    if (req.url === '/buster.html') {
      res.writeHead(200, { 'content-type': 'text/html' }).end(`<script>top.location.href = '${origin}/taken';</script>`);
      return;
    }
    res.writeHead(200, { 'content-type': 'text/html' }).end('<title>outside</title><h1 id="outside">not the app</h1>');
  });
  await new Promise<void>((ok) => server.listen(port, '127.0.0.1', ok));
});
afterAll(() => new Promise<void>((ok) => server.close(() => ok())));

// A mark in the current document: it survives only if the document does.
const mark = (driver: WebDriver) => driver.executeScript('window.__stillHere = true');
const stillTheSameApp = async (driver: WebDriver) =>
  (await driver.executeScript(
    `return window.__stillHere === true && typeof window.__VELMORA__ === 'object' && location.origin === 'velmora://localhost'`,
  )) as boolean;

describe('navigation policy', () => {
  it('refuses top-level navigations that a script or a foreign frame starts; the app stays', async () => {
    app = await launch();
    const { driver } = app;
    await mark(driver);
    await driver.executeScript(`location.href = arguments[0]`, `${origin}/by-script`);
    expect(await eventually(() => app!.output().includes(`refused a navigation to ${origin}`))).toBe(true);
    await driver.executeScript(
      `const f = document.createElement('iframe'); f.src = arguments[0]; document.body.appendChild(f);`,
      `${origin}/buster.html`,
    );
    expect(await eventually(() => served.includes('/buster.html'))).toBe(true);
    await driver.executeScript(`location.assign(arguments[0])`, `${origin}/assigned`);
    expect(await eventually(() => app!.output().split(`refused a navigation to ${origin}`).length > 2)).toBe(true);
    expect(await stillTheSameApp(driver)).toBe(true);
    expect(await driver.getCurrentUrl()).toBe('velmora://localhost/');
    expect(await driver.findElements(By.css('#outside'))).toHaveLength(0);
    await screenshot(driver, 'navigation-refused');
  });

  it('hands a link the user clicks, and a window the user opens, to the default browser; a script pop-up is dropped', async () => {
    const browser = homeWithRecordingBrowser(makeHome());
    app = await launch({ home: browser.home, env: { XDG_CONFIG_HOME: join(browser.home, 'config') } });
    const { driver } = app;
    await mark(driver);
    await driver.executeScript(`
      const box = document.createElement('div');
      box.style.cssText = 'position:fixed;left:300px;top:200px;z-index:2147483647;background:#333;padding:10px';
      box.innerHTML = '<a id="plain" href="https://example.org/plain" style="color:#fff;font-size:20px">plain link</a>' +
        '<button id="pop" style="font-size:20px">pop</button>';
      document.body.appendChild(box);
      document.getElementById('pop').addEventListener('click', () => window.open('https://example.org/from-click'));
      // The link interception never sees it: the page handles it first.
      document.getElementById('plain').addEventListener('click', (e) => e.stopPropagation());`);
    // Without a user's press there is no window, here or outside.
    expect(await driver.executeScript(`return window.open(arguments[0])`, 'https://example.org/by-script')).toBeNull();

    await driver.findElement(By.css('#plain')).click();
    expect(await eventually(() => browser.opened().length === 1)).toBe(true);
    await driver.findElement(By.css('#pop')).click();
    expect(await eventually(() => browser.opened().length === 2)).toBe(true);
    await new Promise((r) => setTimeout(r, 500));
    expect(browser.opened()).toEqual(['https://example.org/plain', 'https://example.org/from-click']);
    expect(await stillTheSameApp(driver)).toBe(true);
  });
});

describe('web process crash', () => {
  it('loads the app again when the web process dies, and logs it', async () => {
    // The driver's session ends with the page it drove, so the app shows it is
    // back the way a user's app would: it asks the service for the user again.
    const service = await startDevService();
    try {
      const home = makeHome();
      presetSession(home, service.tokens.pair(ACCOUNTS[0].id));
      app = await launch({ home, env: { VELMORA_API_URL: service.url } });
      const asksForUser = () => service.control.requests.filter((r) => r.path === 'users/me').length;
      expect(await eventually(() => asksForUser() >= 1, 30_000)).toBe(true);
      await screenshot(app.driver, 'navigation-before-crash');
      const appPid = app.appPid();
      const [web] = descendantsOf(appPid, 'WebKitWebProcess');
      expect(web).toBeDefined();
      const before = asksForUser();
      process.kill(web, 'SIGKILL');
      expect(await eventually(() => app!.output().includes('the web process crashed; loading the app again'), 30_000)).toBe(true);
      expect(await eventually(() => asksForUser() > before, 60_000)).toBe(true);
      const [again] = descendantsOf(appPid, 'WebKitWebProcess');
      expect(again).toBeDefined();
      expect(again).not.toBe(web);
    } finally {
      await app?.quit();
      app = undefined;
      await service.close();
    }
  });
});
