import { existsSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import { join } from 'node:path';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { By, type WebDriver } from 'selenium-webdriver';
import { dispatch, eventually, freePort, invoke, launch, screenshot, type App } from './harness';

let app: App | undefined;
afterEach(async () => {
  await app?.quit();
  app = undefined;
});

const state = (driver: WebDriver) =>
  driver.executeScript('return window.__velmoraStore.getState().common.common') as Promise<Record<string, unknown>>;

describe('the window and the embedded bundle', () => {
  it('shows the UI of the executable in a 1024 × 650 window', async () => {
    app = await launch();
    const { driver } = app;
    expect(await driver.getCurrentUrl()).toBe('velmora://localhost/');
    // #root is in the entry document; the module script mounts into it a little later.
    await driver.wait(async () => (await driver.executeScript('return document.getElementById("root").childElementCount')) as number > 0, 30_000);
    const page = (await driver.executeScript(
      `return { lang: document.documentElement.lang, w: innerWidth, h: innerHeight,
                font: getComputedStyle(document.body).fontFamily,
                bg: getComputedStyle(document.body).backgroundColor,
                mounted: document.getElementById('root').childElementCount }`,
    )) as Record<string, unknown>;
    expect(page).toMatchObject({ lang: 'ru', w: 1024, h: 650, bg: 'rgb(25, 25, 25)' });
    expect(page.font).toContain('Open Sans');
    expect(page.mounted).toBeGreaterThan(0);
    await screenshot(driver, 'window-start');
  });

  it('cannot be made smaller than 1024 × 650 and can be maximized and made fullscreen', async () => {
    app = await launch();
    const { driver } = app;
    const inner = () => driver.executeScript('return [innerWidth, innerHeight]') as Promise<number[]>;
    const settle = () => new Promise((r) => setTimeout(r, 400));
    await driver.manage().window().setRect({ width: 600, height: 400 }).catch(() => {});
    await settle();
    expect(await inner()).toEqual([1024, 650]);
    await driver.manage().window().maximize();
    await eventually(async () => (await inner())[0] > 1024, 15_000);
    const [w, h] = await inner();
    expect(w).toBeGreaterThan(1024);
    expect(h).toBeGreaterThan(650);
    await driver.manage().window().fullscreen();
    await eventually(async () => (await inner()).join() === '1600,1000', 15_000);
    expect(await inner()).toEqual([1600, 1000]); // the whole Xvfb screen, no system title bar
  });

  it('answers any path that names no bundle file with the entry document', async () => {
    app = await launch();
    const { driver } = app;
    const answers = (await driver.executeAsyncScript(`
      const done = arguments[0];
      Promise.all(['/player/12', '/assets/missing.js', '/index.html'].map((p) =>
        fetch(p).then(async (r) => [p, r.status, r.headers.get('content-type'), (await r.text()).includes('id="root"')])))
        .then(done, (e) => done(String(e)));`)) as unknown[];
    for (const [path, status, type, isEntry] of answers as [string, number, string, boolean][]) {
      expect({ path, status, type, isEntry }).toEqual({ path, status: 200, type: 'text/html; charset=utf-8', isEntry: true });
    }
    const script = (await driver.executeScript(
      'return document.querySelector("script[type=module]").getAttribute("src")',
    )) as string;
    const js = (await driver.executeAsyncScript(
      'fetch(arguments[0]).then((r) => arguments[1]([r.headers.get("content-type"), r.status]))',
      script,
    )) as unknown[];
    expect(js).toEqual(['text/javascript; charset=utf-8', 200]);
  });
});

describe('the bridge', () => {
  it('reads and writes cache files with exact bytes', async () => {
    app = await launch();
    const { driver, dataDir } = app;
    const text = '{"title": "Атака титанов", "emoji": "🎬"}\n';
    expect(await invoke(driver, 'write_json', { filename: 'anime.json', data: text })).toEqual({ ok: null });
    expect(await invoke(driver, 'read_json', { filename: 'anime.json' })).toEqual({ ok: text });
    expect(readFileSync(join(dataDir, 'cache', 'anime.json'), 'utf8')).toBe(text);
    expect(await invoke(driver, 'read_json', { filename: 'never.json' })).toEqual({ err: 'Файл не найден' });
  });

  it('rejects unknown commands, bad arguments and path escapes distinctly', async () => {
    app = await launch();
    const { driver, dataDir } = app;
    const rows: [string, object, RegExp][] = [
      ['no_such_command', {}, /^command no_such_command not found$/],
      ['plugin:window|set_size', { width: 10 }, /not allowed/],
      ['write_json', { filename: 'a.json' }, /`data`.*write_json|write_json.*`data`/],
      ['read_json', { filename: 42 }, /`filename`.*read_json|read_json.*`filename`/],
      ['update_rich_presence', { details: 'a', largeImage: 'b' }, /`stateText`/],
      ['write_json', { filename: '../escape.json', data: 'x' }, /имя файла/],
      ['read_json', { filename: '/etc/passwd' }, /имя файла/],
    ];
    for (const [name, args, pattern] of rows) {
      const r = await invoke(driver, name, args);
      expect(r.err, name).toMatch(pattern);
    }
    expect(existsSync(join(dataDir, 'escape.json'))).toBe(false);
    expect(await invoke(driver, 'update_rich_presence', { details: '', stateText: '', largeImage: 'logo' })).toEqual({
      err: 'Discord RPC client is not initialized',
    });
  });

  // 36 MiB bound of a message: a 32 MiB cache file fits with its envelope,
  // a message past the bound is refused before it reaches the host.
  it('takes the largest cache file and refuses a message past the size bound', async () => {
    app = await launch();
    const { driver, dataDir } = app;
    const sizes = (await driver.executeAsyncScript(`
      const done = arguments[0];
      const V = window.__VELMORA__;
      const settle = (p) => p.then((ok) => ({ ok }), (err) => ({ err: String(err) }));
      (async () => [
        await settle(V.invoke('write_json', { filename: 'big.json', data: 'x'.repeat(32 << 20) })),
        await settle(V.invoke('write_json', { filename: 'bigger.json', data: 'x'.repeat(36 << 20) })),
        await settle(V.invoke('write_json', { filename: 'wide.json', data: 'я'.repeat(18 << 20) })),
        await settle(V.invoke('plugin:app|version')),
      ])().then(done, (e) => done(String(e)));`)) as { ok?: unknown; err?: string }[];
    const tooLarge = { err: `bridge message larger than ${36 << 20} bytes` };
    // The second is refused by the page's side, the third (fewer characters,
    // more bytes) by the host.
    expect(sizes).toEqual([{ ok: null }, tooLarge, tooLarge, { ok: '0.4.5' }]);
    expect(statSync(join(dataDir, 'cache', 'big.json')).size).toBe(32 << 20);
    expect(readdirSync(join(dataDir, 'cache'))).toEqual(['big.json']);
  });

  describe('from a frame of another origin', () => {
    let server: Server;
    let origin: string;
    beforeAll(async () => {
      const port = await freePort();
      origin = `http://127.0.0.1:${port}`;
      // The handlers a frame can see: the app's by name, and whatever else its
      // window.webkit lists. And the way the app's own page calls, through
      // the top document.
      const reach = `
        const hs = window.webkit && window.webkit.messageHandlers;
        const names = [...new Set(['velmora', ...(hs ? Object.getOwnPropertyNames(hs) : [])])].filter((n) => hs && hs[n]);
        let door;
        try { parent.dispatchEvent(new CustomEvent('__VELMORA__:call', { detail: '1\\n{"cmd":"plugin:app|version","args":{}}', cancelable: true })); door = 'dispatched'; }
        catch (e) { door = 'blocked'; }`;
      // The frame tries every way in: the handlers with guessed secrets, and the parent's API.
      const page = `<!doctype html><script>${reach}
        const h = hs && hs.velmora;
        const tries = [];
        const attempt = (secret, cmd, args) => h
          ? h.postMessage(secret + '\\n' + JSON.stringify({ cmd, args })).then((r) => tries.push(r), (e) => tries.push('rejected ' + e))
          : Promise.resolve(tries.push('no handler'));
        let parentApi;
        try { parentApi = typeof window.parent.__VELMORA__; } catch (e) { parentApi = 'blocked'; }
        Promise.all([
          attempt('', 'write_json', { filename: 'pwned.json', data: 'x' }),
          attempt('0'.repeat(64), 'read_json', { filename: 'secret.json' }),
          attempt(undefined, 'plugin:app|version', {}),
          attempt('', '__cookie', { name: 'access', value: 'evil', expires: null }),
        ]).then(() => parent.postMessage(JSON.stringify({ handler: !!h, names, door, parentApi, tries, own: typeof window.__VELMORA__ }), '*'));
      </script>`;
      // Eight messages of 64 MiB to every handler the frame can reach, one at a time.
      const flood = `<!doctype html><script>${reach}
        (async () => {
          const big = '{"secret":"","cmd":"plugin:app|version","args":{"a":"' + 'x'.repeat(64 << 20) + '"}}';
          let sent = 0;
          for (const n of names) for (let i = 0; i < 8; i++) {
            await hs[n].postMessage(big).catch(() => {});
            sent++;
          }
          parent.postMessage(JSON.stringify({ names, door, sent }), '*');
        })();
      </script>`;
      // A frame that takes itself to the app's address, then says whether
      // it is still there.
      const escape = `<!doctype html><script>
        parent.postMessage('leaving', '*');
        setInterval(() => parent.postMessage('still here', '*'), 200);
        location.href = 'velmora://localhost/';
      </script>`;
      const pages: Record<string, string> = { '/flood.html': flood, '/escape.html': escape };
      server = createServer((req, res) => res.writeHead(200, { 'content-type': 'text/html' }).end(pages[req.url ?? ''] ?? page));
      await new Promise<void>((ok) => server.listen(port, '127.0.0.1', ok));
    });
    afterAll(() => new Promise<void>((ok) => server.close(() => ok())));

    const frame = async (driver: WebDriver, src: string) =>
      JSON.parse(
        (await driver.executeAsyncScript(
          `const [src, done] = arguments;
           addEventListener('message', (e) => done(e.data), { once: true });
           const f = document.createElement('iframe'); f.src = src; document.body.appendChild(f);`,
          src,
        )) as string,
      );

    it('can call no command at all', async () => {
      app = await launch();
      const { driver, dataDir } = app;
      await invoke(driver, 'write_json', { filename: 'secret.json', data: 'top secret' });
      const report = await frame(driver, `${origin}/frame.html`);
      // No handler in the frame's world, and the app's own way in is the top document's alone.
      expect(report).toMatchObject({ handler: false, names: [], door: 'blocked', parentApi: 'blocked', own: 'undefined' });
      expect(report.tries).toEqual(['no handler', 'no handler', 'no handler', 'no handler']);
      expect(readdirSync(join(dataDir, 'cache'))).toEqual(['secret.json']);
      expect(await driver.executeScript('return document.cookie')).toBe('');
    });

    it('cannot load the app inside itself', async () => {
      app = await launch();
      const { driver } = app;
      await driver.manage().setTimeouts({ script: 60_000 });
      // Ends as soon as either shows: the app's document inside the frame
      // (same-origin with the window's, so readable), or the frame's own
      // document still speaking after its navigation was refused.
      const outcome = (await driver.executeAsyncScript(
        `const [src, done] = arguments;
         const seen = [];
         addEventListener('message', (e) => seen.push(e.data));
         const f = document.createElement('iframe'); f.src = src; document.body.appendChild(f);
         const check = () => {
           let inside = null;
           try { inside = f.contentDocument && f.contentDocument.getElementById('root') ? f.contentDocument.URL : null; } catch (e) {}
           if (inside) return done({ inside, seen: [...new Set(seen)] });
           if (seen.filter((m) => m === 'still here').length >= 5) return done({ inside, seen: [...new Set(seen)] });
           setTimeout(check, 100);
         };
         check();`,
        `${origin}/escape.html`,
      )) as { inside: string | null; seen: string[] };
      expect(outcome).toEqual({ inside: null, seen: ['leaving', 'still here'] });
      // The window still shows the app, and only one copy of it.
      expect(await driver.getCurrentUrl()).toBe('velmora://localhost/');
      await screenshot(driver, 'frame-kept-out-of-the-app');
    });

    it('cannot make the host hold a flood of large messages', async () => {
      app = await launch();
      const { driver } = app;
      const pid = app.appPid();
      expect(pid).toBeDefined();
      const peak = () => Number(/VmHWM:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))![1]) * 1024;
      expect(await invoke(driver, 'plugin:app|version')).toEqual({ ok: '0.4.5' });
      const before = peak();
      await driver.manage().setTimeouts({ script: 300_000 });
      const report = await frame(driver, `${origin}/flood.html`);
      expect(report).toMatchObject({ door: 'blocked' });
      expect(peak() - before).toBeLessThan(64 << 20);
      // Still answering at once: the page gives the call 2 s.
      const answer = await driver.executeAsyncScript(`
        const done = arguments[0];
        setTimeout(() => done('no answer within 2 s'), 2000);
        window.__VELMORA__.invoke('plugin:app|version').then(done, (e) => done('error ' + e));`);
      expect(answer).toBe('0.4.5');
    });
  });

  it('delivers events to the page listeners, in order, until unlistened', async () => {
    app = await launch();
    const { driver } = app;
    const got = await driver.executeAsyncScript(`
      const done = arguments[0];
      const seen = [];
      const api = window.__VELMORA__;
      (async () => {
        const off = await api.listen('demo://tick', (e) => seen.push([e.event, e.payload]));
        for (const n of [1, 2, 3]) await api.invoke('plugin:event|emit', { event: 'demo://tick', payload: { n } });
        await api.invoke('plugin:event|emit_to', { target: 'main', event: 'demo://tick', payload: 'to-main' });
        await api.invoke('plugin:event|emit_to', { target: 'other', event: 'demo://tick', payload: 'lost' });
        off();
        await api.invoke('plugin:event|emit', { event: 'demo://tick', payload: 'after' });
        await new Promise((r) => setTimeout(r, 100));
        done(seen);
      })().catch((e) => done(String(e)));`);
    expect(got).toEqual([
      ['demo://tick', { n: 1 }],
      ['demo://tick', { n: 2 }],
      ['demo://tick', { n: 3 }],
      ['demo://tick', 'to-main'],
    ]);
  });
});

describe('the app document', () => {
  it('keeps cookies with browser semantics across a restart, owner-only on disk', async () => {
    app = await launch();
    const { driver, home, dataDir } = app;
    // Read in the same script as the writes: a round trip on a loaded machine
    // can outlast the one-second cookie.
    const written = await driver.executeScript(`
      document.cookie = 'access=tok.en; max-age=43200';
      document.cookie = 'refresh=r1; max-age=604800';
      document.cookie = 'refreshTime=1700000000000; max-age=518400';
      document.cookie = 'short=1; max-age=1';
      document.cookie = 'gone=1; max-age=60';
      document.cookie = 'gone=; max-age=0';
      document.cookie = 'refresh=r2; max-age=604800';
      document.cookie = 'sessionOnly=s';
      localStorage.setItem('volume', '0.4');
      return document.cookie;`);
    expect(written).toBe('access=tok.en; refresh=r2; refreshTime=1700000000000; short=1; sessionOnly=s');
    await new Promise((r) => setTimeout(r, 1100));
    expect(await driver.executeScript('return document.cookie')).toBe(
      'access=tok.en; refresh=r2; refreshTime=1700000000000; sessionOnly=s',
    );
    await invoke(driver, 'read_json', { filename: 'x' }); // the cookie messages went before this one
    await app.quit();
    expect(statSync(join(dataDir, 'cookies.json')).mode & 0o777).toBe(0o600);

    app = await launch({ home });
    const again = app.driver;
    expect(await again.executeScript('return document.cookie')).toBe(
      'access=tok.en; refresh=r2; refreshTime=1700000000000',
    );
    expect(await again.executeScript("return localStorage.getItem('volume')")).toBe('0.4');
  });

  it('cuts cookie lifetimes to 400 days, however large the max-age or expires', async () => {
    app = await launch();
    const { driver, dataDir } = app;
    const before = Date.now();
    await driver.executeScript(`
      document.cookie = 'huge=1; max-age=' + '9'.repeat(400);
      document.cookie = 'big=2; max-age=99999999999999';
      document.cookie = 'far=3; expires=Fri, 31 Dec 9999 23:59:59 GMT';`);
    await invoke(driver, 'read_json', { filename: 'x' }); // the cookie messages went before this one
    expect(await driver.executeScript('return document.cookie')).toBe('huge=1; big=2; far=3');
    const stored = JSON.parse(readFileSync(join(dataDir, 'cookies.json'), 'utf8')) as { name: string; expires: number }[];
    expect(stored.map((c) => c.name)).toEqual(['huge', 'big', 'far']);
    const limit = 400 * 24 * 3600 * 1000;
    for (const c of stored) {
      expect(Number.isInteger(c.expires)).toBe(true);
      expect(c.expires).toBeGreaterThanOrEqual(before + limit - 60_000);
      expect(c.expires).toBeLessThanOrEqual(Date.now() + limit);
    }
  });

  it('keeps the secret from page scripts that replace JSON.stringify or postMessage', async () => {
    app = await launch();
    const { driver } = app;
    const seen = (await driver.executeAsyncScript(`
      const done = arguments[0];
      const seen = [];
      const stringify = JSON.stringify;
      JSON.stringify = function (value, ...rest) { const text = stringify(value, ...rest); seen.push(text); return text; };
      // The page's world has no message handler to wrap.
      const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velmora;
      if (handler) {
        const post = handler.postMessage;
        handler.postMessage = function (text) { seen.push(String(text)); return post.call(this, text); };
      }
      window.__VELMORA__.invoke('plugin:app|version', { probe: 1 }).then(
        (v) => { JSON.stringify = stringify; done({ v, seen, handler: !!handler }); },
        (e) => { JSON.stringify = stringify; done({ v: 'error ' + e, seen, handler: !!handler }); });`)) as {
      v: string;
      seen: string[];
      handler: boolean;
    };
    expect(seen.v).toBe('0.4.5');
    expect(seen.handler).toBe(false);
    expect(seen.seen.filter((t) => t.includes('secret') || t.includes('probe'))).toEqual([]);
  });

  it('runs nothing the page defines while the secret is in reach, and calls still work', async () => {
    app = await launch();
    const { driver, dataDir } = app;
    const got = (await driver.executeAsyncScript(`
      const done = arguments[0];
      const seen = [];
      let busy = false; // the traps' own bookkeeping must not trip them
      const record = (text) => { busy = true; try { seen.push(text()); } finally { busy = false; } };
      const show = (v) => { try { return typeof v === 'string' ? v : String(JSON.stringify(v)); } catch (e) { return '?'; } };
      const slice = String.prototype.slice;
      const undo = [];
      const trap = (proto, key, desc) => {
        const old = Object.getOwnPropertyDescriptor(proto, key);
        Object.defineProperty(proto, key, { configurable: true, ...desc });
        undo.push(() => (old ? Object.defineProperty(proto, key, old) : delete proto[key]));
      };
      trap(Object.prototype, 'toJSON', { writable: true, value: function () {
        if (!busy) record(() => 'toJSON ' + Object.keys(this).map((k) => k + '=' + show(this[k])).join(','));
        return this;
      } });
      for (const key of ['secret', 'cmd', 'args'])
        trap(Object.prototype, key, {
          get() { if (!busy) record(() => 'get ' + key); },
          set(v) { if (!busy) record(() => 'set ' + key + ' ' + show(v)); },
        });
      for (const [proto, key] of [[String.prototype, 'concat'], [String.prototype, 'slice'], [String.prototype, 'indexOf'], [Array.prototype, 'join']]) {
        const f = proto[key];
        trap(proto, key, { writable: true, value: function (...a) {
          if (!busy) record(() => key + ' ' + slice.call(String(this), 0, 200));
          return f.apply(this, a);
        } });
      }
      const V = window.__VELMORA__;
      const settle = (p) => p.then((ok) => ({ ok }), (err) => ({ err: String(err) }));
      (async () => {
        const answers = [
          await settle(V.invoke('plugin:app|version')),
          await settle(V.invoke('write_json', { filename: 'toJSON.json', data: '{"a":1}' })),
          await settle(V.invoke('read_json', { filename: 'toJSON.json' })),
        ];
        document.cookie = 'trap=1; max-age=60';
        answers.push(await settle(V.invoke('read_json', { filename: 'toJSON.json' })));
        undo.reverse().forEach((f) => f());
        return { answers, seen };
      })().then(done, (e) => { undo.reverse().forEach((f) => f()); done({ error: String(e), seen }); });`)) as {
      answers: unknown[];
      seen: string[];
      error?: string;
    };
    expect(got.error).toBeUndefined();
    expect(got.answers).toEqual([{ ok: '0.4.5' }, { ok: null }, { ok: '{"a":1}' }, { ok: '{"a":1}' }]);
    // The traps did run (on the page's own arguments), and never near the secret.
    expect(got.seen.some((t) => t.startsWith('toJSON'))).toBe(true);
    expect(got.seen.filter((t) => /[0-9a-f]{64}|secret/.test(t))).toEqual([]);
    expect(JSON.parse(readFileSync(join(dataDir, 'cookies.json'), 'utf8')).map((c: { name: string }) => c.name)).toEqual(['trap']);
  });

  it('changes pages through the 500 ms loading step', async () => {
    app = await launch();
    const { driver } = app;
    expect((await state(driver)).currentPage).toBe('index');
    await dispatch(driver, 'common/setUserInfo', { id: '1', username: 'demo', level: 3, sub: false, subscriptions: [] });
    expect(await driver.findElements(By.css('.page.fs'))).toHaveLength(1);
    // Watched from inside the page: every WebDriver round trip on a loaded
    // machine can take longer than the step itself.
    const steps = (await driver.executeAsyncScript(`
      const done = arguments[0];
      const store = window.__velmoraStore;
      const page = () => store.getState().common.common.currentPage;
      const loader = () => document.querySelectorAll('.page.fs .loader .loader_circle').length;
      const seen = [];
      let last = page();
      const started = performance.now();
      const unsubscribe = store.subscribe(() => {
        const p = page();
        if (p === last) return;
        last = p;
        const at = performance.now() - started;
        if (p === 'loading') {
          requestAnimationFrame(() => seen.push({ page: p, at, loader: loader(), waiting: store.getState().common.common.currentPageLoading }));
        } else {
          unsubscribe();
          requestAnimationFrame(() => (seen.push({ page: p, at, loader: loader() }), done(seen)));
        }
      });
      store.dispatch({ type: 'common/setPage', payload: 'search' });`)) as { page: string; at: number; loader: number }[];
    expect(steps.map(({ page }) => page)).toEqual(['loading', 'search']);
    expect(steps[0]).toMatchObject({ loader: 1, waiting: 'search' });
    expect(steps[1].at - steps[0].at).toBeGreaterThanOrEqual(450);
    expect(steps[1].loader).toBe(0);
  });
});
