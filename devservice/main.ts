// Runs the demo service until it is stopped.
//   tsx devservice/main.ts [--port N] [--url-file PATH] [--key-file PATH] [--media-dir PATH]
//                          [--updates-dir DIR] [--state-file PATH [--fresh]]
// With --state-file, users' saves, friends and friend requests outlive the
// process in that file; --fresh removes it first, so the demo starts clean.
// With --updates-dir, the update server runs too (HTTPS, its certificate,
// the demo signing key and the release folder all in DIR), and its manifest
// URL template is written to DIR/update-url.
// Token lifetimes (seconds) come from VELMORA_DEV_ACCESS_TTL and
// VELMORA_DEV_REFRESH_TTL; short ones let renewal be tried by hand.
// VELMORA_DEV_ROTATE_REFRESH=1 makes every full renewal rotate the refresh token.
import { writeFileSync } from 'node:fs';
import { parseArgs } from 'node:util';
import { join } from 'node:path';
import { startDevService } from './service';
import { demoSigningKey, demoTls, startUpdateServer } from './updates';

const { values } = parseArgs({
  options: {
    port: { type: 'string', default: '0' },
    'url-file': { type: 'string' },
    'key-file': { type: 'string' },
    // What scripts/demo-media printed: the folder of the demo video.
    'media-dir': { type: 'string' },
    'updates-dir': { type: 'string' },
    'state-file': { type: 'string' },
    fresh: { type: 'boolean', default: false },
  },
});

const seconds = (name: string) => {
  const text = process.env[name];
  if (text === undefined || text === '') return undefined;
  const n = Number(text);
  if (!Number.isFinite(n) || n <= 0) throw new Error(`${name} must be a positive number of seconds`);
  return n;
};

const service = await startDevService({
  port: Number(values.port),
  keyFile: values['key-file'],
  mediaDir: values['media-dir'],
  tokens: { accessSeconds: seconds('VELMORA_DEV_ACCESS_TTL'), refreshSeconds: seconds('VELMORA_DEV_REFRESH_TTL') },
  rotateRefreshTokens: process.env.VELMORA_DEV_ROTATE_REFRESH === '1',
  stateFile: values['state-file'],
  fresh: values.fresh,
  log: (line) => console.log(`devservice: ${line}`),
});
console.log(`devservice: listening on ${service.url}`);
console.log(`devservice: the embedded player on ${service.kodikOrigin}/`);

const updatesDir = values['updates-dir'];
const updates = updatesDir
  ? await startUpdateServer({
      releaseDir: join(updatesDir, 'release'),
      tls: demoTls(join(updatesDir, 'tls')),
      log: (line) => console.log(`devservice: updates: ${line}`),
    })
  : undefined;
if (updatesDir && updates) {
  demoSigningKey(join(updatesDir, 'keys'));
  writeFileSync(join(updatesDir, 'update-url'), `${updates.manifestTemplate}\n`);
  console.log(`devservice: update server on ${updates.url}`);
}

// Last: whoever waits for this file finds everything above ready.
if (values['url-file']) writeFileSync(values['url-file'], `${service.url}\n`);

// SIGUSR1 closes the port and cuts every connection, SIGUSR2 opens it again
// on the same address: a network outage, for tests and benchmarks, with
// the service's state kept. (Stopping the process with SIGSTOP and going on
// with SIGCONT is the other kind: connections stay, nothing answers.)
process.on('SIGUSR1', () => void service.goAway());
process.on('SIGUSR2', () => void service.comeBack().catch((error: unknown) => console.error(`devservice: could not listen again: ${String(error)}`)));

for (const signal of ['SIGINT', 'SIGTERM'] as const) {
  process.once(signal, () => void Promise.all([service.close(), updates?.close()]).then(() => process.exit(0)));
}
