// Helpers for tests of the session: the app's own output, and a data
// directory preset with cookies and cache files before the app starts.
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import type { DevService } from '../devservice/service';

export const APP_OUTPUT = 'app-output.log';

// The harness starts the app through WebKitWebDriver, which drops the app's
// standard output and error. This wrapper keeps them in $HOME/app-output.log;
// VELMORA_BIN must name it before the harness module is loaded.
export function useOutputKeepingBinary(): void {
  const real = process.env.VELMORA_BIN ?? resolve(import.meta.dirname, '../build/velmora');
  const dir = mkdtempSync(join(tmpdir(), 'velmora-bin-'));
  const wrapper = join(dir, 'velmora');
  writeFileSync(wrapper, `#!/bin/sh\nexec '${real.replaceAll("'", `'\\''`)}' "$@" >>"$HOME/${APP_OUTPUT}" 2>&1\n`);
  chmodSync(wrapper, 0o755);
  process.env.VELMORA_BIN = wrapper;
}

export function appOutput(home: string): string {
  const file = join(home, APP_OUTPUT);
  return existsSync(file) ? readFileSync(file, 'utf8') : '';
}

const DATA = ['data', 'net.velmora.papp'];

// Cookies as the host's store keeps them: a JSON list of {name, value,
// expires (ms since the epoch)}, owner-only.
export function presetCookies(home: string, cookies: Record<string, { value: string; maxAge: number }>): void {
  const dir = join(home, ...DATA);
  mkdirSync(dir, { recursive: true, mode: 0o700 });
  const now = Date.now();
  const list = Object.entries(cookies).map(([name, { value, maxAge }]) => ({ name, value, expires: now + maxAge * 1000 }));
  writeFileSync(join(dir, 'cookies.json'), JSON.stringify(list), { mode: 0o600 });
}

// The three session cookies of a signed-in user, as a sign-in writes them.
export function presetSession(home: string, tokens: { accessToken: string; refreshToken: string }): void {
  presetCookies(home, {
    access: { value: tokens.accessToken, maxAge: 43200 },
    refresh: { value: tokens.refreshToken, maxAge: 604800 },
    refreshTime: { value: String(Date.now()), maxAge: 518400 },
  });
}

export function presetCacheFile(home: string, name: string, value: unknown): void {
  const dir = join(home, ...DATA, 'cache');
  mkdirSync(dir, { recursive: true, mode: 0o700 });
  writeFileSync(join(dir, name), JSON.stringify(value, null, 2), { mode: 0o600 });
}

export function readCacheFile(home: string, name: string): string | undefined {
  const file = join(home, ...DATA, 'cache', name);
  return existsSync(file) ? readFileSync(file, 'utf8') : undefined;
}

export function cookieFile(home: string): string {
  const file = join(home, ...DATA, 'cookies.json');
  return existsSync(file) ? readFileSync(file, 'utf8') : '';
}

// Keeps every token the service hands out in `issued`, so tests can look for
// them in logs and output.
export function recordIssuedTokens(service: DevService, issued: string[]): void {
  const issue = service.tokens.issue.bind(service.tokens);
  service.tokens.issue = (kind, sub) => {
    const token = issue(kind, sub);
    issued.push(token);
    return token;
  };
}
