// The self-update from the start of the app to the new version: a demo
// update server over HTTPS, a release signed by minisign, the program laid
// out by scripts/install in its own folder that the update replaces.
import { execFileSync, spawnSync } from 'node:child_process';
import {
  chmodSync,
  copyFileSync,
  existsSync,
  lstatSync,
  mkdirSync,
  mkdtempSync,
  readdirSync,
  readFileSync,
  realpathSync,
  rmSync,
  statSync,
  writeFileSync,
} from 'node:fs';
import { arch, tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { By, type WebDriver } from 'selenium-webdriver';
import { afterEach, beforeEach, describe, expect, it, type TestContext } from 'vitest';
import { demoSigningKey, demoTls, startUpdateServer, type UpdateServer } from '../devservice/updates';
import { BIN, launch, screenshot, type App } from './harness';

const RELEASE = resolve(import.meta.dirname, '../scripts/release');
const INSTALL = resolve(import.meta.dirname, '../scripts/install');
const ARCH = arch() === 'x64' ? 'x86_64' : arch() === 'arm64' ? 'aarch64' : arch();

let app: App | undefined;
let dir: string;
let server: UpdateServer;
let installed: string; // the program folder the app runs from
let tls: { cert: string; key: string };
let readOnly: string | undefined; // a folder bind-mounted read-only by a test
let rootPlace: string | undefined; // a folder made where root alone owns every folder above it

// As `make install` lays it out, in a prefix of the test's own; the polkit
// action goes into the test's folder too.
function install(prefix: string) {
  const home = join(dir, 'install-home');
  execFileSync(INSTALL, [], {
    stdio: 'ignore',
    env: {
      ...process.env,
      BUILD: dirname(BIN),
      PREFIX: prefix,
      HOME: home,
      XDG_DATA_HOME: join(home, 'data'),
      XDG_CONFIG_HOME: join(home, 'config'),
      POLKIT_ACTIONS_DIR: join(dir, 'polkit-actions'),
    },
  });
  return join(prefix, 'lib', 'velmora');
}

beforeEach(async () => {
  dir = mkdtempSync(join(tmpdir(), 'velmora-e2e-update-'));
  tls = demoTls(join(dir, 'tls'));
  server = await startUpdateServer({ releaseDir: join(dir, 'release'), tls });
  installed = install(join(dir, 'installed'));
});

afterEach(async () => {
  await app?.quit();
  app = undefined;
  await server.close();
  if (readOnly) execFileSync('umount', [readOnly]);
  readOnly = undefined;
  if (rootPlace) rmSync(rootPlace, { recursive: true, force: true });
  rootPlace = undefined;
  rmSync(dir, { recursive: true, force: true });
});

// Version 0.5.0 (or `version`): a program that only says it ran, with which arguments.
function release(signingKey: string, version = '0.5.0') {
  const next = join(dir, 'next', 'velmora');
  mkdirSync(next, { recursive: true });
  writeFileSync(join(next, 'velmora'), `#!/bin/sh\nprintf "%s\\n" "velmora ${version}" "$@" > "$VELMORA_E2E_RELAUNCH_MARK"\n`);
  chmodSync(join(next, 'velmora'), 0o755);
  execFileSync(RELEASE, ['--program-dir', next, '--version', version, '--key', signingKey, '--base-url', server.url,
    '--out', join(dir, 'release'), '--notes', 'new player', '--arch', ARCH], { stdio: 'ignore' });
}

function start(pubkeyBase64: string, mark: string, binary = join(installed, 'velmora'), args: string[] = [], env = {}) {
  return launch({
    binary,
    args,
    env: {
      ...env,
      VELMORA_UPDATE_URL: server.manifestTemplate,
      VELMORA_UPDATE_CA_FILE: tls.cert,
      VELMORA_UPDATE_PUBKEY: pubkeyBase64,
      VELMORA_CONSOLE: '1',
      VELMORA_E2E_RELAUNCH_MARK: mark,
    },
  });
}

async function until(check: () => boolean, ms: number) {
  const end = Date.now() + ms;
  while (!check()) {
    if (Date.now() > end) return false;
    await new Promise((r) => setTimeout(r, 100));
  }
  return true;
}

// The update screen's rows as a person reads them, the check glyph left out.
async function rows(driver: WebDriver) {
  const texts = await Promise.all((await driver.findElements(By.css('.update_container_3'))).map((e) => e.getText()));
  return texts.map((t) => t.replace(/^check\s*/, ''));
}

describe('self-update', () => {
  it('shows its steps, installs the newer release into the program folder and relaunches into it', async () => {
    const key = demoSigningKey(join(dir, 'keys'));
    release(key.secretKey);
    const mark = join(dir, 'relaunched');
    let sendHeaders = () => {};
    let sendRest = () => {};
    server.holdArchive = {
      headers: new Promise((ok) => (sendHeaders = ok)),
      halfway: new Promise((ok) => (sendRest = ok)),
    };
    // A link that started this copy was handled by it; the new copy must not get it again.
    const link = 'velm://auth?access=started-with&refresh=started-with';
    app = await start(key.pubkeyBase64, mark, join(installed, 'velmora'), [link]);
    const { driver } = app;

    await driver.wait(async () => (await rows(driver))[0] === 'Найдено обновление...', 60_000);
    expect(await rows(driver)).toEqual(['Найдено обновление...']);
    await screenshot(driver, 'update-gate-found');
    sendHeaders();
    await driver.wait(async () => (await rows(driver))[0] === 'Обновление загружено...', 60_000);
    expect(await rows(driver)).toEqual(['Обновление загружено...', 'Найдено обновление', 'Загрузка обновления']);
    await screenshot(driver, 'update-gate-downloading');
    sendRest();

    expect(await until(() => existsSync(mark), 90_000)).toBe(true);
    const lines = readFileSync(mark, 'utf8').trim().split('\n');
    expect(lines[0]).toBe('velmora 0.5.0');
    expect(lines).toContain('--automation');
    expect(lines.filter((l) => l.startsWith('velm:'))).toEqual([]);
    expect(readFileSync(join(installed, 'velmora'), 'utf8')).toContain('velmora 0.5.0');
    expect(app.output()).toContain('found update 0.5.0 from ');
    expect(app.output()).toContain(' with notes new player');
    expect(app.output()).toMatch(/started downloading \d+ bytes/);
    const archive = server.requests.find((r) => r.path.endsWith('.tar.gz'))!;
    expect(archive.accept).toBe('application/octet-stream');
    expect(archive.userAgent).toBe('velmora-updater/1.0.0');
    const manifest = server.requests.find((r) => r.path === `/vevur/linux/${ARCH}/manifest.json`)!;
    expect(manifest.accept).toBe('application/json');
    // Beside the program folder only the old version is left, until the new
    // one has started; the new folder carries the marker, so the next update
    // may replace it in turn.
    expect(readdirSync(join(dir, 'installed', 'lib')).sort()).toEqual(['.velmora.previous', 'velmora']);
    expect(readFileSync(join(dir, 'installed', 'lib', '.velmora.previous', 'velmora')).equals(readFileSync(BIN))).toBe(true);
    expect(readFileSync(join(installed, '.velmora-program'), 'utf8')).toBe(
      'velmora program folder: an update replaces this whole folder\n',
    );
  });

  // A program in /opt, say: the user may not write the folder that holds the
  // program folder, so pkexec runs the program's install mode. The stand-in
  // pkexec on PATH makes the folder writable for that step, as root's rights
  // would, and read-only again after it. The step runs as root: it trusts
  // the key built into the program and a folder that root alone may write,
  // up to /. The program is the build's copy with the build's test key in.
  // `caller`: the uid the stand-in pkexec names as PKEXEC_UID (its own by default).
  function throughTheAdministratorStep(ctx: TestContext, program: string, caller = '$(id -u)') {
    if (process.getuid?.() !== 0) ctx.skip('the administrator step runs as root; this run is not');
    // /tmp may be written by anyone: the step refuses a program below it.
    const base = ['/run', '/var/lib', '/opt'].find((d) => {
      try {
        const st = statSync(d);
        return st.uid === 0 && (st.mode & 0o022) === 0;
      } catch {
        return false;
      }
    });
    if (!base) throw new Error('no folder owned by root alone to install into');
    rootPlace = mkdtempSync(join(base, 'velmora-e2e-update-'));
    installed = install(join(rootPlace, 'prefix'));
    // Whatever the umask made of them: root's alone.
    for (const d of [join(rootPlace, 'prefix'), join(rootPlace, 'prefix', 'lib'), installed]) chmodSync(d, 0o755);
    copyFileSync(program, join(installed, 'velmora'));
    const lib = dirname(installed);
    try {
      execFileSync('mount', ['--bind', lib, lib], { stdio: 'pipe' });
    } catch (e) {
      ctx.skip(`this machine cannot bind-mount a folder: ${e}`);
    }
    readOnly = lib;
    execFileSync('mount', ['-o', 'remount,bind,ro', lib]);
    expect(() => writeFileSync(join(lib, 'probe'), '')).toThrow(/EROFS/);
    const fake = join(dir, 'fake-bin');
    mkdirSync(fake);
    const seen = join(dir, 'pkexec-args');
    writeFileSync(
      join(fake, 'pkexec'),
      // pkexec names its caller to the program it runs, as PKEXEC_UID.
      `#!/bin/sh\nprintf '%s\\n' "$@" > '${seen}'\nmount -o remount,bind,rw '${lib}' || exit 127\n` +
        `PKEXEC_UID=${caller} "$@"\nstatus=$?\n` +
        `mount -o remount,bind,ro '${lib}'\nexit $status\n`,
      { mode: 0o755 },
    );
    return { lib, seen, path: `${fake}:${process.env.PATH}` };
  }

  it('installs through the administrator step when the parent folder is read-only', async (ctx) => {
    const testKey = join(dirname(BIN), 'test-update-key');
    const { lib, seen, path } = throughTheAdministratorStep(ctx, join(dirname(BIN), 'velmora-test-key'));
    // The action that names this program, for pkexec to pick.
    const policy = readFileSync(join(dir, 'polkit-actions', 'net.velmora.papp.install-update.policy'), 'utf8');
    expect(policy).toContain(`<annotate key="org.freedesktop.policykit.exec.path">${join(installed, 'velmora')}</annotate>`);
    expect(policy).toContain('<allow_active>auth_admin</allow_active>');
    // Only for the step: `pkexec velmora <link>` is not this action's to allow.
    expect(policy).toContain('<annotate key="org.freedesktop.policykit.exec.argv1">--install-update</annotate>');
    release(join(testKey, 'key.sec'));
    const mark = join(dir, 'relaunched');
    app = await start(readFileSync(join(testKey, 'key.pub')).toString('base64'), mark, join(installed, 'velmora'), [], {
      PATH: path,
    });

    expect(await until(() => existsSync(mark), 90_000)).toBe(true);
    expect(readFileSync(mark, 'utf8').split('\n')[0]).toBe('velmora 0.5.0');
    // No key on the command line: the step has its own built in.
    const args = readFileSync(seen, 'utf8').trim().split('\n');
    expect(args.slice(0, 3)).toEqual([join(installed, 'velmora'), '--install-update', installed]);
    expect(args).toHaveLength(5);
    // The archive waited in $TMPDIR for the step, and is gone.
    expect(existsSync(args[3])).toBe(false);
    expect(readFileSync(join(installed, 'velmora'), 'utf8')).toContain('velmora 0.5.0');
    expect(readdirSync(lib).sort()).toEqual(['.velmora.previous', 'velmora']);
    expect(readFileSync(join(installed, '.velmora-program'), 'utf8')).toBe(
      'velmora program folder: an update replaces this whole folder\n',
    );
    expect(statSync(installed).uid).toBe(0);
  });

  // The step opens the archive with the rights of whoever called pkexec: one
  // who may not read the file the copy left gets nothing installed.
  it('reads the archive with the rights of the user who called pkexec', async (ctx) => {
    const testKey = join(dirname(BIN), 'test-update-key');
    const { lib, seen, path } = throughTheAdministratorStep(ctx, join(dirname(BIN), 'velmora-test-key'), '65534');
    release(join(testKey, 'key.sec'));
    const mark = join(dir, 'relaunched');
    app = await start(readFileSync(join(testKey, 'key.pub')).toString('base64'), mark, join(installed, 'velmora'), [], {
      PATH: path,
    });

    expect(await until(() => app!.output().includes('Failed to move the new app into place'), 90_000)).toBe(true);
    expect(app.output()).toMatch(/cannot open the update archive .*Permission denied/);
    expect(existsSync(seen)).toBe(true);
    expect(readFileSync(join(installed, 'velmora')).equals(readFileSync(join(dirname(BIN), 'velmora-test-key')))).toBe(true);
    expect(readdirSync(lib)).toEqual(['velmora']);
    expect(existsSync(mark)).toBe(false);
  });

  // The key in the environment is the user's to set: it verifies what the
  // user's own copy installs, never what root does.
  it('installs nothing as root with a key from the environment alone', async (ctx) => {
    const { lib, seen, path } = throughTheAdministratorStep(ctx, BIN);
    const key = demoSigningKey(join(dir, 'keys'));
    release(key.secretKey);
    const mark = join(dir, 'relaunched');
    app = await start(key.pubkeyBase64, mark, join(installed, 'velmora'), [], { PATH: path });

    expect(await until(() => app!.output().includes('Failed to move the new app into place'), 90_000)).toBe(true);
    expect(app.output()).toContain('no update key built in');
    expect(existsSync(seen)).toBe(true);
    expect(readFileSync(join(installed, 'velmora')).equals(readFileSync(BIN))).toBe(true);
    expect(readdirSync(lib)).toEqual(['velmora']);
    expect(existsSync(mark)).toBe(false);
  });

  it('leaves a folder that holds the program among other files alone', async () => {
    const key = demoSigningKey(join(dir, 'keys'));
    release(key.secretKey);
    // The one executable copied into a folder of other programs, as into ~/.local/bin.
    const bin = join(dir, 'bin');
    mkdirSync(bin);
    copyFileSync(BIN, join(bin, 'velmora'));
    chmodSync(join(bin, 'velmora'), 0o755);
    writeFileSync(join(bin, 'other-tool'), '#!/bin/sh\necho other\n', { mode: 0o755 });
    writeFileSync(join(bin, 'notes.txt'), 'not the program\'s\n');
    const mark = join(dir, 'relaunched');
    app = await start(key.pubkeyBase64, mark, join(bin, 'velmora'));
    const { driver } = app;

    expect(await until(() => app!.output().includes('is not a Velmora program folder'), 60_000)).toBe(true);
    expect(app.output()).toContain(`The folder ${bin} is not a Velmora program folder`);
    // No update screen: the application itself is there to use.
    await driver.wait(async () => (await driver.findElements(By.css('.auth_container_2'))).length > 0, 60_000);
    // The form fades in; the picture shows it once it is there.
    await driver.wait(
      () => driver.executeScript(`return document.querySelector('.auth_container_2').getAnimations().every((a) => a.playState === 'finished')`),
      10_000,
    );
    expect(await driver.findElements(By.css('.update_container_3'))).toHaveLength(0);
    await screenshot(driver, 'update-not-program-folder');
    expect(readdirSync(bin).sort()).toEqual(['notes.txt', 'other-tool', 'velmora']);
    expect(readFileSync(join(bin, 'other-tool'), 'utf8')).toBe('#!/bin/sh\necho other\n');
    expect(readFileSync(join(bin, 'notes.txt'), 'utf8')).toBe("not the program's\n");
    expect(readFileSync(join(bin, 'velmora')).equals(readFileSync(BIN))).toBe(true);
    expect(server.requests).toEqual([]);
    expect(existsSync(mark)).toBe(false);
  });

  // The update server's manifest is nobody's signed word: an old release the
  // key once signed, served as a newer one, is refused by what its signature
  // says it is.
  it('refuses an old signed release that the manifest calls newer, and keeps the old program', async () => {
    const key = demoSigningKey(join(dir, 'keys'));
    release(key.secretKey, '0.0.1');
    const manifestFile = join(dir, 'release', 'vevur', 'linux', ARCH, 'manifest.json');
    writeFileSync(manifestFile, readFileSync(manifestFile, 'utf8').replace('"version": "0.0.1"', '"version": "9.0.0"'));
    const mark = join(dir, 'relaunched');
    app = await start(key.pubkeyBase64, mark);
    const { driver } = app;

    expect(await until(() => app!.output().includes('the signed release is version 0.0.1, not the 9.0.0'), 90_000)).toBe(true);
    expect(app.output()).toContain('found update 9.0.0 from ');
    expect(await rows(driver)).toEqual([
      'Установка обновления...',
      'Найдено обновление',
      'Загрузка обновления',
      'Обновление загружено',
    ]);
    await screenshot(driver, 'update-gate-older-release');
    expect(readFileSync(join(installed, 'velmora')).equals(readFileSync(BIN))).toBe(true);
    expect(readdirSync(join(dir, 'installed', 'lib'))).toEqual(['velmora']);
    expect(existsSync(mark)).toBe(false);
  });

  it('stays on "Установка обновления" when the signature is by another key, and keeps the old program', async () => {
    const trusted = demoSigningKey(join(dir, 'keys'));
    const other = demoSigningKey(join(dir, 'other-keys'));
    release(other.secretKey);
    const mark = join(dir, 'relaunched');
    app = await start(trusted.pubkeyBase64, mark);
    const { driver } = app;

    await driver.wait(async () => (await rows(driver))[0] === 'Установка обновления...', 60_000);
    expect(await rows(driver)).toEqual([
      'Установка обновления...',
      'Найдено обновление',
      'Загрузка обновления',
      'Обновление загружено',
    ]);
    expect(await until(() => app!.output().includes('UnexpectedKeyId'), 10_000)).toBe(true);
    await screenshot(driver, 'update-gate-bad-signature');
    // The application itself is gone from the screen: no login form under the gate.
    expect(await driver.findElements(By.css('.auth_container_2'))).toHaveLength(0);
    expect(readFileSync(join(installed, 'velmora')).equals(readFileSync(BIN))).toBe(true);
    expect(existsSync(mark)).toBe(false);
  });
});

// pkexec (or sudo) running the whole program: every start as root but the
// update's step is refused before it opens a socket, a display or a file.
describe('a start as root', () => {
  it('is refused with a clear message and leaves nothing behind', (ctx) => {
    if (process.getuid?.() !== 0) ctx.skip('a start as root needs root; this run is not');
    const home = mkdtempSync(join(dir, 'root-home-'));
    const env: NodeJS.ProcessEnv = {
      ...process.env,
      HOME: home,
      XDG_DATA_HOME: join(home, 'data'),
      XDG_CACHE_HOME: join(home, 'cache'),
      VELMORA_INSTANCE_SOCKET: join(home, 'si.sock'),
    };
    delete env.VELMORA_ALLOW_ROOT;
    for (const args of [[], ['velm://auth?access=a&refresh=b'], ['--automation'], ['velm://anime?id=7', '--install']]) {
      const r = spawnSync(BIN, args, { env, timeout: 60_000 });
      expect(r.status, args.join(' ')).toBe(1);
      expect(String(r.stderr)).toContain('velmora: refusing to run as root');
      expect(String(r.stderr)).toContain('--install-update');
    }
    expect(readdirSync(home)).toEqual([]);
    // Told so in so many words, it starts: every other test here does.
  });
});

// scripts/install run as root writes only where root alone may change what
// lies on the way: in another user's folder a planted link would take root's
// writes wherever it points.
describe('scripts/install as root', () => {
  const MARKER = 'velmora program folder: an update replaces this whole folder\n';
  const rows: { name: string; make: (base: string) => string; refused: boolean }[] = [
    { name: "a prefix in another user's folder", make: (b) => userFolder(b, 'user') + '/prefix', refused: true },
    { name: 'a prefix in a folder its group may write', make: (b) => folder(b, 'group', 0o775) + '/prefix', refused: true },
    {
      name: "root's folder inside another user's",
      make: (b) => folder(userFolder(b, 'user'), 'inner', 0o755) + '/prefix',
      refused: true,
    },
    {
      name: "a link to another user's folder",
      make: (b) => {
        execFileSync('ln', ['-s', userFolder(b, 'user'), join(b, 'link')]);
        return join(b, 'link', 'prefix');
      },
      refused: true,
    },
    { name: "root's own folder", make: (b) => folder(b, 'own', 0o755) + '/prefix', refused: false },
  ];
  function folder(parent: string, name: string, mode: number) {
    const d = join(parent, name);
    mkdirSync(d);
    chmodSync(d, mode);
    return d;
  }
  function userFolder(parent: string, name: string) {
    const d = folder(parent, name, 0o755);
    execFileSync('chown', ['65534:65534', d]);
    return d;
  }

  for (const row of rows) {
    it(`${row.refused ? 'refuses' : 'installs into'} ${row.name}, never writing through a link`, (ctx) => {
      if (process.getuid?.() !== 0) ctx.skip('scripts/install as root needs root; this run is not');
      const base = mkdtempSync(join(dir, 'prefixes-'));
      const victim = join(base, 'victim');
      writeFileSync(victim, 'root only\n', { mode: 0o600 });
      const prefix = row.make(base);
      // What the folder's owner (or an earlier install gone wrong) left at the marker's name.
      const app = join(prefix, 'lib', 'velmora');
      mkdirSync(app, { recursive: true });
      execFileSync('ln', ['-s', victim, join(app, '.velmora-program')]);
      if (row.refused) execFileSync('chown', ['-R', '-h', '65534:65534', prefix]);
      const home = join(base, 'home');
      const r = spawnSync(INSTALL, [], {
        env: {
          ...process.env,
          BUILD: dirname(BIN),
          PREFIX: prefix,
          HOME: home,
          XDG_DATA_HOME: join(home, 'data'),
          POLKIT_ACTIONS_DIR: join(base, 'polkit-actions'),
        },
      });
      expect(readFileSync(victim, 'utf8')).toBe('root only\n');
      expect(statSync(victim).mode & 0o777).toBe(0o600);
      if (row.refused) {
        expect(r.status).not.toBe(0);
        expect(String(r.stderr)).toContain('must lie in folders only root may change');
        // Nothing written: not the program, not the launcher.
        expect(readdirSync(app)).toEqual(['.velmora-program']);
        expect(existsSync(home)).toBe(false);
        return;
      }
      expect(r.status, String(r.stderr)).toBe(0);
      const marker = join(realpathSync(app), '.velmora-program');
      expect(lstatSync(marker).isFile()).toBe(true);
      expect(statSync(marker).mode & 0o777).toBe(0o644);
      expect(readFileSync(marker, 'utf8')).toBe(MARKER);
      expect(readFileSync(join(app, 'velmora')).equals(readFileSync(BIN))).toBe(true);
    });
  }
});
