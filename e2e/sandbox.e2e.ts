// The web process runs the pages' scripts (and a player of another site in a
// frame) inside WebKit's bubblewrap sandbox: its view of the file system has
// no data folder, no cache folder and no home beyond what media needs.
import { existsSync, mkdirSync, readlinkSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { afterEach, describe, expect, it } from 'vitest';
import { descendantsOf, eventually, launch, makeHome, type App } from './harness';
import { presetCacheFile, presetCookies } from './session-helpers';

let app: App | undefined;
afterEach(async () => {
  await app?.quit();
  app = undefined;
});

const SECRET = 'only-the-host-reads-this-7f3a';

async function start(env: Record<string, string> = {}): Promise<{ app: App; web: number }> {
  const home = makeHome();
  presetCookies(home, { probe: { value: SECRET, maxAge: 3600 } });
  presetCacheFile(home, 'notes.json', { secret: SECRET });
  writeFileSync(join(home, 'letter.txt'), SECRET);
  mkdirSync(join(home, '.cache', 'another-program'), { recursive: true });
  writeFileSync(join(home, '.cache', 'another-program', 'state'), SECRET);
  const started = await launch({ home, env });
  let web: number | undefined;
  expect(await eventually(() => (web = descendantsOf(started.appPid(), 'WebKitWebProcess')[0]) !== undefined, 30_000)).toBe(true);
  return { app: started, web: web! };
}

describe('the web process sandbox', () => {
  // GStreamer's registry is the one folder of the user's the web process
  // writes: the run's registry (set for every test), or the app's own when
  // none is set.
  const registries: { registry: string; env: Record<string, string>; folder: (home: string) => string }[] = [
    { registry: 'the run\'s', env: {}, folder: (_home: string) => dirname(process.env.GST_REGISTRY_1_0!) },
    {
      registry: 'the app\'s own',
      env: { GST_REGISTRY_1_0: '' },
      folder: (home: string) => join(home, '.cache', 'net.velmora.papp', 'gstreamer'),
    },
  ];
  it.each(registries)(
    "sees none of the user's files but what media needs, in a mount namespace of its own ($registry registry)",
    async ({ env, folder }) => {
      let web: number;
      ({ app, web } = await start(env));
      const diskCache = join(app.home, '.cache', 'net.velmora.papp', 'webkit');
      // The network process makes its disk cache as it starts.
      expect(await eventually(() => existsSync(diskCache), 30_000)).toBe(true);
      expect(readlinkSync(`/proc/${web}/ns/mnt`)).not.toBe(readlinkSync('/proc/self/ns/mnt'));
      const inside = (path: string) => existsSync(`/proc/${web}/root${path}`);
      // What the web process must see: the system's libraries, ALSA's
      // configuration in the home folder (the null device of these runs) and
      // the registry's folder.
      for (const needed of ['/usr/lib', join(app.home, '.asoundrc'), folder(app.home)]) {
        expect(existsSync(needed), needed).toBe(true);
        expect(inside(needed), needed).toBe(true);
      }
      const hidden = [
        join(app.dataDir, 'cookies.json'),
        join(app.dataDir, 'cache', 'notes.json'),
        join(app.dataDir, 'lock'),
        join(app.home, 'letter.txt'),
        diskCache,
        join(app.home, '.cache', 'another-program', 'state'),
      ];
      for (const path of hidden) {
        expect(existsSync(path), path).toBe(true);
        expect(inside(path), path).toBe(false);
      }
    },
  );

  it('keeps a file of the data folder from scripts of the page and of a frame of another origin', async () => {
    ({ app } = await start());
    const file = `file://${join(app.dataDir, 'cookies.json')}`;
    // Each way in reports what it got: the text, or how it was refused.
    const attempts = `
      const file = ${JSON.stringify(file)};
      const byFetch = fetch(file).then((r) => r.text()).then((t) => 'read: ' + t, (e) => 'refused: ' + e);
      const byXhr = new Promise((done) => {
        try {
          const x = new XMLHttpRequest();
          x.open('GET', file);
          x.onload = () => done('read: ' + x.responseText);
          x.onerror = () => done('refused: error event');
          x.send();
        } catch (e) {
          done('refused: ' + e);
        }
      });`;
    const page = (await app.driver.executeAsyncScript(
      `const done = arguments[0];
       ${attempts}
       Promise.all([byFetch, byXhr]).then(done);`,
    )) as string[];
    const frame = (await app.driver.executeAsyncScript(
      `const [attempts, done] = arguments;
       const f = document.createElement('iframe');
       f.setAttribute('sandbox', 'allow-scripts');
       f.srcdoc = '<script>' + attempts + ' Promise.all([byFetch, byXhr]).then((r) => parent.postMessage({sandboxProbe: r}, "*"));<' + '/script>';
       addEventListener('message', (e) => { if (e.data && e.data.sandboxProbe) { f.remove(); done(e.data.sandboxProbe); } });
       document.body.appendChild(f);`,
      attempts,
    )) as string[];
    for (const [who, results] of [['page', page], ['frame', frame]] as const) {
      expect(results, who).toHaveLength(2);
      for (const r of results) {
        expect(r, who).toMatch(/^refused: /);
        expect(r, who).not.toContain(SECRET);
      }
    }
  });
});
