import { execFileSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { get } from 'node:https';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { demoSigningKey, demoTls, startUpdateServer, type UpdateServer } from './updates';

const RELEASE = resolve(import.meta.dirname, '../scripts/release');

function fetchTls(url: string, ca: string): Promise<{ status: number; body: Buffer; type?: string }> {
  return new Promise((ok, fail) => {
    get(url, { ca: readFileSync(ca) }, (res) => {
      const chunks: Buffer[] = [];
      res.on('data', (c: Buffer) => chunks.push(c));
      res.on('end', () => ok({ status: res.statusCode ?? 0, body: Buffer.concat(chunks), type: res.headers['content-type'] }));
    }).on('error', fail);
  });
}

describe('demo update server', () => {
  let dir: string;
  let server: UpdateServer;
  let ca: string;

  beforeAll(async () => {
    dir = mkdtempSync(join(tmpdir(), 'velmora-updates-'));
    const tls = demoTls(join(dir, 'tls'));
    ca = tls.cert;
    server = await startUpdateServer({ releaseDir: join(dir, 'release'), tls });
  });
  afterAll(async () => {
    await server.close();
    rmSync(dir, { recursive: true, force: true });
  });

  it('answers 204 while there is no release for the platform', async () => {
    const r = await fetchTls(`${server.url}vevur/linux/x86_64/manifest.json`, ca);
    expect(r.status).toBe(204);
  });

  it.each(['vevur/linux/x86_64/..%2F..%2Fsecret', 'vevur/../../etc/passwd', 'vevur/linux/manifest.json', 'other/linux/x86_64/manifest.json'])(
    'refuses %s',
    async (path) => {
      const r = await fetchTls(`${server.url}${path}`, ca);
      expect(r.status).toBe(404);
    },
  );

  it('serves what scripts/release made, signed so that minisign verifies it', async () => {
    const program = join(dir, 'program', 'velmora');
    mkdirSync(program, { recursive: true });
    writeFileSync(join(program, 'velmora'), '#!/bin/sh\necho new\n');
    chmodSync(join(program, 'velmora'), 0o755);
    const key = demoSigningKey(join(dir, 'keys'));
    execFileSync(RELEASE, ['--program-dir', program, '--version', '0.5.0', '--key', key.secretKey, '--base-url', server.url,
      '--out', join(dir, 'release'), '--notes', 'demo', '--arch', 'x86_64'], { stdio: 'ignore' });

    const m = await fetchTls(`${server.url}vevur/linux/x86_64/manifest.json`, ca);
    expect(m.status).toBe(200);
    expect(m.type).toBe('application/json');
    const manifest = JSON.parse(m.body.toString());
    expect(manifest).toMatchObject({ version: '0.5.0', notes: 'demo' });
    expect(manifest.pub_date).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
    const entry = manifest.platforms['linux-x86_64'];
    expect(entry.url).toBe(`${server.url}vevur/linux/x86_64/velmora-0.5.0-linux-x86_64.tar.gz`);

    const archive = await fetchTls(entry.url, ca);
    expect(archive.status).toBe(200);
    const got = join(dir, 'got.tar.gz');
    writeFileSync(got, archive.body);
    writeFileSync(`${got}.minisig`, Buffer.from(entry.signature, 'base64'));
    execFileSync('minisign', ['-V', '-p', key.publicKey, '-m', got], { stdio: 'ignore' });
    // One top folder holding the program and the marker that lets the
    // updater replace the folder it installs into (the program folder given
    // to the release is left without one).
    expect(execFileSync('tar', ['-tzf', got]).toString().split('\n').filter(Boolean).sort()).toEqual([
      'velmora/',
      'velmora/.velmora-program',
      'velmora/velmora',
    ]);
    expect(execFileSync('tar', ['-xzOf', got, 'velmora/.velmora-program']).toString()).toBe(
      'velmora program folder: an update replaces this whole folder\n',
    );
    expect(existsSync(join(program, '.velmora-program'))).toBe(false);
    // minisign prints the key id without its leading zeros (one key in sixteen
    // has fewer than 16 digits), so the file's length varies with it.
    const keyFile = Buffer.from(key.pubkeyBase64, 'base64');
    expect(keyFile.toString()).toMatch(/^untrusted comment: minisign public key [0-9A-F]{1,16}\n[A-Za-z0-9+/=]{56}\n$/);
    expect(keyFile.toString('base64')).toBe(key.pubkeyBase64);
  });
});
