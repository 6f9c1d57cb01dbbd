// The demo update server: serves a release folder made by scripts/release
// (vevur/<target>/<arch>/manifest.json and the archives beside it) over
// HTTPS with a certificate made for loopback, so the client's https rule
// stays on. Without a manifest for the platform it answers 204: no update.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, statSync } from 'node:fs';
import type { ServerResponse } from 'node:http';
import { createServer, type Server } from 'node:https';
import type { AddressInfo } from 'node:net';
import { join } from 'node:path';

export interface UpdateServerOptions {
  // The folder scripts/release wrote into; may be filled after the start.
  releaseDir: string;
  tls: DemoTls;
  port?: number;
  log?: (line: string) => void;
}

export interface UpdateServer {
  url: string; // ends in "/"
  manifestTemplate: string; // the client's VELMORA_UPDATE_URL
  requests: { path: string; accept: string | undefined; userAgent: string | undefined }[];
  // Tests hold an archive answer to look at the steps in between: before its
  // headers, and after the first half of its body.
  holdArchive?: { headers?: Promise<void>; halfway?: Promise<void> };
  close(): Promise<void>;
}

export interface DemoTls {
  cert: string; // PEM file: the client trusts it through VELMORA_UPDATE_CA_FILE
  key: string;
}

// A certificate for 127.0.0.1 made once per folder, never committed.
export function demoTls(dir: string): DemoTls {
  mkdirSync(dir, { recursive: true, mode: 0o700 });
  const cert = join(dir, 'update-server.crt');
  const key = join(dir, 'update-server.key');
  if (!existsSync(cert) || !existsSync(key)) {
    execFileSync('openssl', [
      'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-days', '30',
      '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1', '-keyout', key, '-out', cert,
    ], { stdio: 'ignore' });
  }
  return { cert, key };
}

// A minisign key pair for the demo, without a password; the public key as the
// client's VELMORA_UPDATE_PUBKEY (Base64 of the key file).
export function demoSigningKey(dir: string): { secretKey: string; publicKey: string; pubkeyBase64: string } {
  mkdirSync(dir, { recursive: true, mode: 0o700 });
  const secretKey = join(dir, 'demo.key');
  const publicKey = join(dir, 'demo.pub');
  if (!existsSync(secretKey) || !existsSync(publicKey)) {
    execFileSync('minisign', ['-G', '-W', '-f', '-p', publicKey, '-s', secretKey], { stdio: 'ignore' });
  }
  return { secretKey, publicKey, pubkeyBase64: readFileSync(publicKey).toString('base64') };
}

// A release made while the demo ran on another port names that port: its
// loopback addresses are served as this server's own.
export function onThisServer(manifest: string, url: string): string {
  return manifest.replace(/https:\/\/127\.0\.0\.1:\d+\//g, url);
}

// One path segment of the release folder: no "..", no separators.
const SEGMENT = /^[A-Za-z0-9_][A-Za-z0-9._-]*$/;

export async function startUpdateServer(options: UpdateServerOptions): Promise<UpdateServer> {
  const log = options.log ?? (() => {});
  const requests: UpdateServer['requests'] = [];
  let url = '';
  const server: Server = createServer(
    { cert: readFileSync(options.tls.cert), key: readFileSync(options.tls.key) },
    (req, res) => {
      const path = new URL(req.url ?? '/', 'https://127.0.0.1').pathname;
      requests.push({ path, accept: req.headers.accept, userAgent: req.headers['user-agent'] });
      log(`${req.method} ${path}`);
      const parts = path.split('/').filter((p) => p !== '');
      if (req.method !== 'GET' || parts[0] !== 'vevur' || parts.length !== 4 || !parts.every((p) => SEGMENT.test(p))) {
        return void res.writeHead(404).end();
      }
      const file = join(options.releaseDir, ...parts);
      const isFile = existsSync(file) && statSync(file).isFile();
      if (!isFile) return void res.writeHead(parts[3] === 'manifest.json' ? 204 : 404).end();
      if (parts[3] === 'manifest.json') {
        const body = Buffer.from(onThisServer(readFileSync(file, 'utf8'), url));
        return void res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': body.length }).end(body);
      }
      void sendArchive(file, res, self.holdArchive);
    },
  );
  await new Promise<void>((ok) => server.listen(options.port ?? 0, '127.0.0.1', ok));
  url = `https://127.0.0.1:${(server.address() as AddressInfo).port}/`;
  const self: UpdateServer = {
    url,
    manifestTemplate: `${url}vevur/{{target}}/{{arch}}/manifest.json`,
    requests,
    close: () =>
      new Promise((ok) => {
        server.closeAllConnections();
        server.close(() => ok());
      }),
  };
  return self;
}

async function sendArchive(file: string, res: ServerResponse, hold: UpdateServer['holdArchive']) {
  const data = readFileSync(file);
  await hold?.headers;
  res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': data.length });
  if (!hold?.halfway) return void res.end(data);
  const half = Math.floor(data.length / 2);
  res.write(data.subarray(0, half));
  await hold.halfway;
  res.end(data.subarray(half));
}
