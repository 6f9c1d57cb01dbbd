import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { By, until, type WebDriver } from 'selenium-webdriver';
import { ACCOUNTS, publicRecord } from '../devservice/accounts';
import { startDevService, type DevService } from '../devservice/service';
import {
  appOutput,
  cookieFile,
  presetCacheFile,
  presetCookies,
  presetSession,
  readCacheFile,
  recordIssuedTokens,
  useOutputKeepingBinary,
} from './session-helpers';

// Before the harness reads VELMORA_BIN: the app's output must be kept.
useOutputKeepingBinary();
const { launch, makeHome, screenshot } = await import('./harness');
type App = Awaited<ReturnType<typeof launch>>;

const [demo, , blocked] = ACCOUNTS;
const cachedDemo = { id: demo.id, username: 'demo', level: 1, sub: false, subscriptions: [], from: 'an earlier run' };

let service: DevService;
let app: App | undefined;
// Every token the service hands out, to look for in the logs.
let issued: string[];

beforeEach(async () => {
  service = await startDevService();
  issued = [];
  recordIssuedTokens(service, issued);
});
afterEach(async () => {
  await app?.quit();
  app = undefined;
  await service.close();
});

// A library preloaded into the app that ends it with SIGKILL right after its
// first replacement of the cookie file: a power cut at the worst moment.
function killAfterFirstCookieWrite(): string {
  const dir = mkdtempSync(join(tmpdir(), 'velmora-kill-'));
  const source = join(dir, 'kill.c');
  writeFileSync(
    source,
    `#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>
int rename(const char* from, const char* to) {
  int (*real)(const char*, const char*) = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
  int r = real(from, to);
  const char* name = "/cookies.json";
  size_t n = strlen(to), m = strlen(name);
  if (r == 0 && n >= m && strcmp(to + n - m, name) == 0) kill(getpid(), SIGKILL);
  return r;
}
`,
  );
  const library = join(dir, 'kill.so');
  execFileSync('cc', ['-shared', '-fPIC', '-o', library, source, '-ldl']);
  return library;
}

const running = (pid: number) => {
  try {
    return !/^State:\s+Z/m.test(readFileSync(`/proc/${pid}/status`, 'utf8'));
  } catch {
    return false;
  }
};

const start = (home: string) => launch({ home, env: { VELMORA_API_URL: service.url, VELMORA_CONSOLE: '1' } });
const userInfo = (driver: WebDriver) =>
  driver.executeScript('return window.__velmoraStore.getState().common.common.userInfo') as Promise<unknown>;
const cookies = (driver: WebDriver) => driver.executeScript('return document.cookie') as Promise<string>;
const answered = (path: string) => service.control.requests.filter((r) => r.path === path && r.status !== undefined);
const received = (path: string) => service.control.requests.filter((r) => r.path === path);

function signedInHome(account = demo) {
  const home = makeHome();
  presetSession(home, service.tokens.pair(account.id));
  return home;
}

describe('restoring the session at start', () => {
  it('shows the cached user before users/me answers, then the answer; the same after a restart', async () => {
    const home = signedInHome();
    presetCacheFile(home, 'userinfo.json', cachedDemo);
    // users/me is held until the test lets it go: the cached user must be on
    // screen while it is outstanding, however long the start took.
    service.control.addFault({ path: 'users/me', hold: true, times: 1 });

    app = await start(home);
    const { driver } = app;
    await driver.wait(() => service.control.heldCount('users/me') === 1, 30_000);
    await driver.wait(async () => (await driver.findElements(By.css('.page.fs'))).length === 1, 30_000);
    expect(await driver.findElements(By.css('.page.fs'))).toHaveLength(1);
    expect(await userInfo(driver)).toEqual(cachedDemo);
    expect(answered('users/me')).toHaveLength(0);
    expect(await driver.findElements(By.css('.auth_container'))).toHaveLength(0);
    await screenshot(driver, 'session-cached-user');

    const fresh = publicRecord(demo);
    service.control.release('users/me');
    await driver.wait(async () => ((await userInfo(driver)) as { level?: number }).level === demo.level, 30_000);
    expect(await userInfo(driver)).toEqual(fresh);
    expect(answered('users/me')).toEqual([{ method: 'GET', path: 'users/me', authorized: true, status: 200 }]);
    await driver.wait(() => readCacheFile(home, 'userinfo.json') === JSON.stringify(fresh, null, 2), 30_000);
    expect(answered('i')).toEqual([{ method: 'GET', path: 'i', authorized: false, status: 200 }]);
    await app.quit();

    // Restart: the cookies and the cache written by the first run are enough.
    service.control.reset();
    service.control.addFault({ path: 'users/me', hold: true, times: 1 });
    app = await start(home);
    await app.driver.wait(() => service.control.heldCount('users/me') === 1, 30_000);
    await app.driver.wait(async () => (await app!.driver.findElements(By.css('.page.fs'))).length === 1, 30_000);
    expect(await userInfo(app.driver)).toEqual(fresh);
    expect(answered('users/me')).toHaveLength(0);
    expect(received('users/me')[0].authorized).toBe(true);
  });

  it('users/me answering 403 removes the cookies and shows the login screen, once', async () => {
    const home = signedInHome(blocked);
    presetCacheFile(home, 'userinfo.json', { ...publicRecord(blocked), from: 'an earlier run' });

    app = await start(home);
    const { driver } = app;
    // The login screen shows first, goes for the cached user and comes back:
    // a look that meets it while it goes finds a stale element.
    const loginShown = () => driver.findElements(By.css('.auth_container')).then((found) => found.length === 1, () => false);
    await driver.wait(async () => answered('users/me').length === 1 && (await loginShown()), 10_000);
    expect(await driver.findElements(By.css('.page.fs'))).toHaveLength(0);
    expect(await driver.executeScript('return window.__velmoraStore.getState().common.common.userInfo === undefined')).toBe(true);
    expect(await cookies(driver)).toBe('');
    await screenshot(driver, 'session-signed-out');

    // No bootstrap follows the sign-out.
    await new Promise((ok) => setTimeout(ok, 1000));
    expect(received('users/me')).toEqual([{ method: 'GET', path: 'users/me', authorized: true, status: 403 }]);
    await app.quit();
    app = undefined;
    for (const token of issued) expect(cookieFile(home)).not.toContain(token);
  });
});

describe('renewal against the demo service', () => {
  it('a refresh cookie alone renews both tokens; failures are logged; no token reaches any log', async () => {
    const home = makeHome();
    presetCookies(home, { refresh: { value: service.tokens.pair(demo.id).refreshToken, maxAge: 604800 } });
    // No cached user: the home page would mount at once and its four requests
    // would each renew the tokens too, so only the bootstrap's renewals are counted.

    app = await start(home);
    const { driver } = app;
    await driver.wait(() => answered('users/me').length === 1, 10_000);
    const renewals = service.control.requests.filter((r) => r.path.startsWith('users/'));
    expect(renewals).toEqual([
      { method: 'POST', path: 'users/auth/refresh', authorized: false, status: 201 },
      { method: 'POST', path: 'users/auth/access', authorized: false, status: 201 },
      { method: 'GET', path: 'users/me', authorized: true, status: 200 },
    ]);
    const names = (await cookies(driver)).split('; ').map((c) => c.split('=')[0]);
    expect(names.sort()).toEqual(['access', 'refresh', 'refreshTime']);
    await driver.wait(async () => (await userInfo(driver) as { level?: number })?.level === demo.level, 5000);

    // A failing access renewal: the request goes on without a token and its
    // 401 keeps the user on screen.
    service.control.addFault({ path: 'users/auth/access', status: 500 });
    await driver.executeScript(`
      document.cookie = 'access=; max-age=-1';
      window.__velmoraStore.dispatch({ type: 'common/setUserInfo', payload: null });`);
    await driver.wait(() => answered('users/me').length === 2, 10_000);
    expect(answered('users/me')[1]).toEqual({ method: 'GET', path: 'users/me', authorized: false, status: 401 });
    expect(await driver.findElements(By.css('.page.fs'))).toHaveLength(1);
    await screenshot(driver, 'session-renewal-failed');
    await app.quit();
    app = undefined;

    const output = appOutput(home);
    // The page's console did reach the output, failures included.
    expect(output).toContain('Данные сохранены!');
    expect(output).toContain('Access token renewal failed: HTTP 500');
    expect(output).toContain('User check failed: HTTP 401');
    expect(issued.length).toBeGreaterThanOrEqual(4);
    for (const token of issued) {
      const [payload, signature] = token.split('.');
      expect(output).not.toContain(payload);
      expect(output).not.toContain(signature);
    }
  });
});

describe('bounds on answers in the web view', () => {
  it('network information past the size cap is dropped as a failure; within the cap it is taken', async () => {
    const home = signedInHome();
    presetCacheFile(home, 'userinfo.json', cachedDemo);
    // A JSON text of 4 MiB and one byte more.
    service.control.addFault({ path: 'i', status: 200, body: 'a'.repeat(4 * 1024 * 1024 - 1), times: 1 });
    app = await start(home);
    const { driver } = app;
    const internetInfo = () =>
      driver.executeScript('return window.__velmoraStore.getState().common.common.internetInfo') as Promise<unknown>;
    await driver.wait(() => answered('i').length === 1 && answered('users/me').length === 1, 30_000);
    await driver.wait(async () => (await userInfo(driver) as { level?: number })?.level === demo.level, 10_000);
    expect(await internetInfo()).toBeNull();

    // The next bootstrap asks again and gets the service's own answer.
    await driver.executeScript(`window.__velmoraStore.dispatch({ type: 'common/setUserInfo', payload: null });`);
    await driver.wait(async () => ((await internetInfo()) as { ip?: string } | null)?.ip !== undefined, 30_000);
    expect(answered('i').map((r) => r.status)).toEqual([200, 200]);
    await app.quit();
    app = undefined;
    expect(appOutput(home)).toContain('Network information failed: ERR_BAD_RESPONSE: maxContentLength size of 4194304 exceeded');
  });
});

describe('renewals and the session they were asked for', () => {
  // A service that rotates refresh tokens, and a home whose session is due a
  // full renewal (access and refresh, no refreshTime) with a cached user.
  async function renewalDueWithRotation(): Promise<string> {
    await service.close();
    service = await startDevService({ rotateRefreshTokens: true });
    recordIssuedTokens(service, issued);
    const home = makeHome();
    const { accessToken, refreshToken } = service.tokens.pair(demo.id);
    presetCookies(home, { access: { value: accessToken, maxAge: 43200 }, refresh: { value: refreshToken, maxAge: 604800 } });
    presetCacheFile(home, 'userinfo.json', cachedDemo);
    return home;
  }

  it('with rotating refresh tokens, requests that start together share one renewal, and the session lasts a restart', async () => {
    // The cached user lets the home page mount at once: users/me and its
    // four lists all go out together.
    const home = await renewalDueWithRotation();
    const env = { VELMORA_API_URL: service.url, VELMORA_MEDIA_URL: service.url, VELMORA_IMAGE_PROXY_URL: `${service.url}proxy?url=` };
    app = await launch({ home, env });
    await app.driver.wait(() => answered('users/me').length === 1 && answered('anime/filter').length === 4, 60_000);
    expect(received('users/auth/refresh')).toEqual([{ method: 'POST', path: 'users/auth/refresh', authorized: false, status: 201 }]);
    expect([...answered('users/me'), ...answered('anime/filter')].map((r) => [r.authorized, r.status])).toEqual(Array(5).fill([true, 200]));
    await app.quit();
    app = undefined;

    // The cookies hold the rotated token, which still works.
    service.control.requests.length = 0;
    app = await launch({ home, env });
    await app.driver.wait(() => answered('users/me').length === 1, 60_000);
    expect(answered('users/me')[0].status).toBe(200);
    expect(received('users/auth/refresh')).toEqual([]);
  });

  it('a kill right after a renewal\'s first write of the cookie file leaves a session that still renews', async () => {
    const home = await renewalDueWithRotation();
    service.control.addFault({ path: 'users/auth/refresh', hold: true, times: 1 });
    app = await launch({ home, env: { VELMORA_API_URL: service.url, LD_PRELOAD: killAfterFirstCookieWrite() } });
    const pid = app.appPid();
    expect(pid).toBeDefined();
    await app.driver.wait(() => service.control.heldCount('users/auth/refresh') === 1, 60_000);
    expect(service.control.release('users/auth/refresh')).toBe(1);
    // The renewal's answer rotated the refresh token; the app writes the
    // cookie file and is killed right after that first replacement.
    await app.driver.wait(() => answered('users/auth/refresh').length === 1, 30_000);
    expect(answered('users/auth/refresh')[0].status).toBe(201);
    await app.driver.wait(() => !running(pid!), 30_000, 'the app killed after its first write');
    await app.quit();
    app = undefined;

    // Restarted as it is: still signed in, and the refresh token on disk is
    // the rotated one, which renews (the one it replaced renews nothing).
    service.control.requests.length = 0;
    app = await launch({ home, env: { VELMORA_API_URL: service.url } });
    await app.driver.wait(() => answered('users/me').length >= 1, 60_000);
    expect(answered('users/me')[0].status).toBe(200);
    expect(answered('users/auth/refresh').every((r) => r.status === 201)).toBe(true);
    const stored = JSON.parse(cookieFile(home)) as Array<{ name: string; value: string }>;
    expect(stored.map((c) => c.name).sort()).toEqual(['access', 'refresh', 'refreshTime']);
    const refresh = stored.find((c) => c.name === 'refresh')!.value;
    const renewed = await fetch(`${service.url}users/auth/refresh`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ refreshToken: refresh }),
    });
    expect(renewed.status).toBe(201);
  });

  it('a renewal held back until after a sign-out writes no cookie', async () => {
    const home = makeHome();
    const { accessToken, refreshToken } = service.tokens.pair(demo.id);
    presetCookies(home, { access: { value: accessToken, maxAge: 43200 }, refresh: { value: refreshToken, maxAge: 604800 } });
    presetCacheFile(home, 'userinfo.json', cachedDemo);
    service.control.addFault({ path: 'users/auth/refresh', hold: true, times: 1 });
    app = await start(home);
    const { driver } = app;
    await driver.wait(() => service.control.heldCount('users/auth/refresh') === 1, 20_000);
    // The sidebar's sign-out control (it shows only while the sidebar is open).
    await driver.wait(until.elementLocated(By.css('.nav-user-exit[aria-label="Выйти из аккаунта"]')), 10_000);
    await driver.executeScript(`document.querySelector('.nav-user-exit[aria-label="Выйти из аккаунта"]').click()`);
    await driver.wait(async () => (await driver.findElements(By.css('.auth_container'))).length === 1, 10_000);
    expect(service.control.release('users/auth/refresh')).toBe(1);
    await driver.wait(() => answered('users/auth/refresh').length >= 1, 20_000);
    // Whatever the answers still set off has had its turn once users/me came back too.
    await driver.wait(() => received('users/me').every((r) => r.status !== undefined), 10_000);
    expect(await cookies(driver)).toBe('');
    expect(await driver.findElements(By.css('.auth_container'))).toHaveLength(1);
    expect(cookieFile(home)).not.toContain(refreshToken);
  });
});
