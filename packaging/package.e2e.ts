// The program as the Debian package installs it (unpacked by
// packaging/test-package into VELMORA_PACKAGE_ROOT) never updates itself:
// the demo update server has a newer signed release, and no request of the
// packaged copy reaches it. The tree's own copy, laid out by `make install`,
// finds the same release on the same server.
import { execFileSync, spawnSync } from 'node:child_process';
import { chmodSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { arch, tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { By } from 'selenium-webdriver';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { demoSigningKey, demoTls, startUpdateServer, type UpdateServer } from '../devservice/updates';
import { BIN, eventually, invoke, launch, screenshot, type App } from '../e2e/harness';

const ROOT = process.env.VELMORA_PACKAGE_ROOT;
if (!ROOT) throw new Error('VELMORA_PACKAGE_ROOT: the unpacked package (packaging/test-package sets it)');
const PACKAGED = join(ROOT, 'usr', 'bin', 'velmora');
const ARCH = arch() === 'x64' ? 'x86_64' : arch() === 'arm64' ? 'aarch64' : arch();
const WHY = "updater: this copy is updated by the system's package manager, not by itself: no update check";

let dir: string;
let server: UpdateServer;
let env: Record<string, string>;
let app: App | undefined;

beforeAll(async () => {
  dir = mkdtempSync(join(tmpdir(), 'velmora-package-'));
  const tls = demoTls(join(dir, 'tls'));
  server = await startUpdateServer({ releaseDir: join(dir, 'release'), tls });
  const key = demoSigningKey(join(dir, 'keys'));
  // Version 0.5.0, signed with the key the copies trust.
  const next = join(dir, 'next', 'velmora');
  mkdirSync(next, { recursive: true });
  writeFileSync(join(next, 'velmora'), '#!/bin/sh\necho "velmora 0.5.0"\n');
  chmodSync(join(next, 'velmora'), 0o755);
  execFileSync(resolve(import.meta.dirname, '../scripts/release'), ['--program-dir', next, '--version', '0.5.0',
    '--key', key.secretKey, '--base-url', server.url, '--out', join(dir, 'release'), '--arch', ARCH], { stdio: 'ignore' });
  env = {
    VELMORA_UPDATE_URL: server.manifestTemplate,
    VELMORA_UPDATE_CA_FILE: tls.cert,
    VELMORA_UPDATE_PUBKEY: key.pubkeyBase64,
    VELMORA_CONSOLE: '1',
  };
});

afterAll(async () => {
  await app?.quit();
  await server?.close();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

const count = (text: string, line: string) => text.split('\n').filter((l) => l.includes(line)).length;

describe('the packaged copy', () => {
  it('answers every update check with no update, asks no server, and says why once', async () => {
    app = await launch({ binary: PACKAGED, env });
    const { driver } = app;
    // The update gate's own check at start, then one more from the page.
    expect(await eventually(() => app!.output().includes(WHY), 60_000)).toBe(true);
    const answer = (await invoke(driver, 'plugin:updater|check')) as { ok: Record<string, unknown> };
    expect(answer.ok).toMatchObject({ available: false, rid: null, version: '' });
    expect(count(app.output(), WHY)).toBe(1);
    expect(app.output()).not.toContain('found update');
    // The application itself, not the update screen.
    await driver.wait(async () => (await driver.findElements(By.css('.auth_container_2'))).length > 0, 60_000);
    expect(await driver.findElements(By.css('.update_container_2'))).toHaveLength(0);
    // The form fades in; the picture shows it once it is there.
    await driver.wait(() => driver.executeScript(
      `return document.querySelector('.auth_container_2').getAnimations().every((a) => a.playState === 'finished')`), 10_000);
    await screenshot(driver, 'package-no-update');
    expect(server.requests).toEqual([]);
    await app.quit();
    app = undefined;
  });

  it('refuses the administrator install step', () => {
    const r = spawnSync(PACKAGED, ['--install-update', ROOT, join(dir, 'archive'), 'sig', 'key'], { encoding: 'utf8' });
    expect(r.status).toBe(1);
    expect(r.stderr).toContain("this copy is updated by the system's package manager; --install-update refused");
    expect(server.requests).toEqual([]);
  });

  it('while a copy laid out by `make install` finds the release on the same server', async () => {
    const prefix = join(dir, 'installed');
    execFileSync(resolve(import.meta.dirname, '../scripts/install'), [], {
      stdio: 'ignore',
      env: { ...process.env, BUILD: dirname(BIN), PREFIX: prefix, HOME: join(dir, 'home'), XDG_DATA_HOME: join(dir, 'home', 'data') },
    });
    app = await launch({ binary: join(prefix, 'lib', 'velmora', 'velmora'), env });
    expect(await eventually(() => server.requests.some((r) => r.path === `/vevur/linux/${ARCH}/manifest.json`), 60_000)).toBe(true);
    expect(await eventually(() => app!.output().includes('found update 0.5.0'), 30_000)).toBe(true);
    expect(app.output()).not.toContain(WHY);
  });
});
