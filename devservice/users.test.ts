import { afterEach, describe, expect, it } from 'vitest';
import { PASSWORD_PATH } from './routes/users';
import { startDevService, type DevService } from './service';

let service: DevService | undefined;
let lines: string[];
afterEach(async () => {
  await service?.close();
  service = undefined;
});

async function post(path: string, body: unknown, token?: string) {
  const headers: Record<string, string> = { 'Content-Type': 'application/json' };
  if (token) headers.Authorization = `Bearer ${token}`;
  const res = await fetch(service!.url + path, { method: 'POST', headers, body: JSON.stringify(body) });
  return { status: res.status, body: await res.json().catch(() => undefined) };
}

const signIn = (username: string, password: string) => post('app2/auth/login', { username, password });

describe('the password change', () => {
  it('takes a new password: the old one no longer signs in, the new one does', async () => {
    lines = [];
    service = await startDevService({ log: (line) => lines.push(line) });
    const { accessToken } = (await signIn('demo', 'demo')).body;
    expect((await post(PASSWORD_PATH, { password: 'new-pass-1' }, accessToken)).status).toBe(201);
    expect((await signIn('demo', 'demo')).status).toBe(401);
    expect((await signIn('demo', 'new-pass-1')).status).toBe(201);
    expect((await signIn('demo@velmora.local', 'new-pass-1')).status).toBe(201);
    // Other accounts keep theirs; the password is never logged.
    expect((await signIn('kira', 'kira')).status).toBe(201);
    expect(lines.join('\n')).not.toContain('new-pass-1');
  });

  it('a new service starts from the demo passwords again', async () => {
    service = await startDevService();
    const { accessToken } = (await signIn('kira', 'kira')).body;
    await post(PASSWORD_PATH, { password: 'changed-it' }, accessToken);
    await service.close();
    service = await startDevService();
    expect((await signIn('kira', 'kira')).status).toBe(201);
  });

  it.each([
    { name: 'no token', body: { password: 'goodpass1' }, token: 'none', status: 401 },
    { name: 'a refresh token as bearer', body: { password: 'goodpass1' }, token: 'refresh', status: 401 },
    { name: 'a forged token', body: { password: 'goodpass1' }, token: 'forged', status: 401 },
    { name: 'seven characters', body: { password: 'short12' }, token: 'access', status: 400 },
    { name: 'a space', body: { password: 'good pass' }, token: 'access', status: 400 },
    { name: 'a tab', body: { password: 'good\tpass' }, token: 'access', status: 400 },
    { name: 'not a text', body: { password: 12345678 }, token: 'access', status: 400 },
    { name: 'no password member', body: {}, token: 'access', status: 400 },
    { name: 'longer than 256', body: { password: 'x'.repeat(257) }, token: 'access', status: 400 },
    { name: 'exactly 8', body: { password: '12345678' }, token: 'access', status: 201 },
  ])('$name → $status', async ({ body, token, status }) => {
    service = await startDevService();
    const pair = (await signIn('demo', 'demo')).body;
    const bearer = { none: undefined, access: pair.accessToken, refresh: pair.refreshToken, forged: `${pair.accessToken.split('.')[0]}.AAAA` }[token];
    expect((await post(PASSWORD_PATH, body, bearer)).status).toBe(status);
    // A refused change leaves the old password working.
    expect((await signIn('demo', 'demo')).status).toBe(status === 201 ? 401 : 201);
  });
});

describe('rotating refresh tokens', () => {
  const renew = (path: string, refreshToken: string) => post(path, { refreshToken });

  it('off (the default): a refresh token renews again and again', async () => {
    service = await startDevService();
    const { refreshToken } = (await signIn('demo', 'demo')).body;
    for (let i = 0; i < 3; i++) expect((await renew('users/auth/refresh', refreshToken)).status).toBe(201);
  });

  it('on: a full renewal gives up the token it used; its successor works', async () => {
    let now = 1_000_000;
    service = await startDevService({ rotateRefreshTokens: true, now: () => now });
    const first = (await signIn('demo', 'demo')).body.refreshToken;
    const renewed = await renew('users/auth/refresh', first);
    expect(renewed.status).toBe(201);
    const second = renewed.body.refreshToken;
    expect(second).not.toBe(first);
    // Used again for a full renewal: refused at once.
    expect((await renew('users/auth/refresh', first)).status).toBe(401);
    // An access renewal sent together with the full one still gets its answer...
    expect((await renew('users/auth/access', first)).status).toBe(201);
    // ...but not once the grace is over.
    now += 30_000;
    expect((await renew('users/auth/access', first)).status).toBe(401);
    expect((await renew('users/auth/access', second)).status).toBe(201);
    expect((await renew('users/auth/refresh', second)).status).toBe(201);
  });
});
