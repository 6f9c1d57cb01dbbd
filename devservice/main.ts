// Runs the demo service until it is stopped.
//   tsx devservice/main.ts [--port N] [--url-file PATH] [--key-file PATH] [--media-dir PATH]
// Token lifetimes (seconds) come from VELMORA_DEV_ACCESS_TTL and
// VELMORA_DEV_REFRESH_TTL; short ones let renewal be tried by hand.
// VELMORA_DEV_ROTATE_REFRESH=1 makes every full renewal rotate the refresh token.
import { writeFileSync } from 'node:fs';
import { parseArgs } from 'node:util';
import { startDevService } from './service';

const { values } = parseArgs({
  options: {
    port: { type: 'string', default: '0' },
    'url-file': { type: 'string' },
    'key-file': { type: 'string' },
    // What scripts/demo-media printed: the folder of the demo video.
    'media-dir': { type: 'string' },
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
  log: (line) => console.log(`devservice: ${line}`),
});
if (values['url-file']) writeFileSync(values['url-file'], `${service.url}\n`);
console.log(`devservice: listening on ${service.url}`);

for (const signal of ['SIGINT', 'SIGTERM'] as const) {
  process.once(signal, () => void service.close().then(() => process.exit(0)));
}
