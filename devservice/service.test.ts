import { mkdtempSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterEach, describe, expect, it } from 'vitest';
import { ACCOUNTS } from './accounts';
import { startDevService, type DevService, type DevServiceOptions } from './service';

let service: DevService | undefined;
afterEach(async () => {
  await service?.close();
  service = undefined;
});

async function start(options: DevServiceOptions = {}) {
  service = await startDevService(options);
  return service;
}

async function call(path: string, init: { method?: string; body?: unknown; token?: string; headers?: Record<string, string> } = {}) {
  const headers: Record<string, string> = { ...init.headers };
  if (init.body !== undefined) headers['Content-Type'] = 'application/json';
  if (init.token) headers.Authorization = `Bearer ${init.token}`;
  const res = await fetch(service!.url + path, {
    method: init.method ?? (init.body === undefined ? 'GET' : 'POST'),
    headers,
    body: init.body === undefined ? undefined : JSON.stringify(init.body),
  });
  const text = await res.text();
  return { status: res.status, headers: res.headers, body: text ? JSON.parse(text) : undefined };
}

const signIn = async (username = 'demo', password = 'demo') =>
  (await call('app2/auth/login', { body: { username, password } })).body as { accessToken: string; refreshToken: string };

describe('tokens', () => {
  it('a sign-in gives tokens that show the user; both renewals give working tokens', async () => {
    await start();
    const { accessToken, refreshToken } = await signIn();
    const me = await call('users/me', { token: accessToken });
    expect(me.status).toBe(200);
    expect(me.body).toMatchObject({ id: ACCOUNTS[0].id, username: 'demo', level: 3, sub: false, subscriptions: [] });
    expect(me.body).not.toHaveProperty('password');

    const full = await call('users/auth/refresh', { body: { refreshToken } });
    expect(full.status).toBe(201);
    expect(Object.keys(full.body).sort()).toEqual(['accessToken', 'refreshToken']);
    expect((await call('users/me', { token: full.body.accessToken })).status).toBe(200);

    const access = await call('users/auth/access', { body: { refreshToken: full.body.refreshToken } });
    expect(access.status).toBe(201);
    expect(Object.keys(access.body)).toEqual(['accessToken']);
    expect((await call('users/me', { token: access.body.accessToken })).status).toBe(200);
  });

  it('rejects wrong, swapped, forged and missing tokens and credentials', async () => {
    await start();
    const { accessToken, refreshToken } = await signIn();
    const [payload, signature] = accessToken.split('.');
    const forged = Buffer.from(
      JSON.stringify({ ...JSON.parse(Buffer.from(payload, 'base64url').toString()), sub: ACCOUNTS[1].id }),
    ).toString('base64url');
    const rows: Array<[string, Promise<{ status: number }>, number]> = [
      ['wrong password', call('app2/auth/login', { body: { username: 'demo', password: 'nope' } }), 401],
      ['unknown user', call('app2/auth/login', { body: { username: 'nobody', password: 'demo' } }), 401],
      ['no body', call('app2/auth/login', { method: 'POST' }), 401],
      ['no token', call('users/me'), 401],
      ['refresh token as bearer', call('users/me', { token: refreshToken }), 401],
      ['access token to renew', call('users/auth/refresh', { body: { refreshToken: accessToken } }), 401],
      ['claims changed, signature kept', call('users/me', { token: `${forged}.${signature}` }), 401],
      ['signature cut', call('users/me', { token: payload }), 401],
      ['refresh token not a text', call('users/auth/access', { body: { refreshToken: 42 } }), 401],
      ['blocked account', signIn('blocked', 'blocked').then((t) => call('users/me', { token: t.accessToken })), 403],
    ];
    for (const [name, answer, status] of rows) expect((await answer).status, name).toBe(status);
  });

  it('tokens expire after their configured lifetimes', async () => {
    let now = Date.UTC(2026, 0, 1);
    await start({ tokens: { accessSeconds: 60, refreshSeconds: 300 }, now: () => now });
    const { accessToken, refreshToken } = await signIn();
    now += 59_000;
    expect((await call('users/me', { token: accessToken })).status).toBe(200);
    now += 2_000;
    expect((await call('users/me', { token: accessToken })).status).toBe(401);
    const renewed = await call('users/auth/access', { body: { refreshToken } });
    expect((await call('users/me', { token: renewed.body.accessToken })).status).toBe(200);
    now += 240_000;
    expect((await call('users/auth/refresh', { body: { refreshToken } })).status).toBe(401);
  });

  it('an e-mail code signs in once; unknown addresses get the same answer and no mail', async () => {
    const { control } = await start();
    const redirect = 'https://velmora.example/auth/email';
    expect((await call('app2/auth/email/send', { body: { redirect, email: 'nobody@velmora.local' } })).status).toBe(201);
    expect(control.mails).toEqual([]);
    expect((await call('app2/auth/email/send', { body: { redirect, email: 'kira@velmora.local' } })).status).toBe(201);
    const [mail] = control.mails;
    expect(mail).toMatchObject({ to: 'kira@velmora.local', link: `${redirect}?code=${mail.code}` });
    expect(mail.code).toMatch(/^\d{6}$/);

    const first = await call('app2/auth/email/login', { body: { code: mail.code } });
    expect(first.status).toBe(201);
    expect((await call('users/me', { token: first.body.accessToken })).body.username).toBe('kira');
    expect((await call('app2/auth/email/login', { body: { code: mail.code } })).status).toBe(401);
  });
});

describe('the app origin', () => {
  const preflight = (path: string, origin: string) =>
    call(path, {
      method: 'OPTIONS',
      headers: { Origin: origin, 'Access-Control-Request-Method': 'POST', 'Access-Control-Request-Headers': 'authorization,content-type' },
    });

  it.each([
    { name: 'the app', origin: 'velmora://localhost', path: 'users/auth/refresh', allowed: true },
    { name: 'the development UI', origin: 'http://127.0.0.1:5173', path: 'users/me', allowed: true },
    { name: 'another web page', origin: 'https://evil.example', path: 'users/me', allowed: false },
    { name: 'the app, on a control path', origin: 'velmora://localhost', path: '_control/faults', allowed: false },
  ])('$name', async ({ origin, path, allowed }) => {
    await start();
    const answer = await preflight(path, origin);
    expect(answer.headers.get('access-control-allow-origin')).toBe(allowed ? origin : null);
    if (allowed) expect(answer.headers.get('access-control-allow-headers')?.toLowerCase()).toBe('authorization, content-type');
  });

  it('answers are never cached', async () => {
    await start();
    expect((await call('i')).headers.get('cache-control')).toBe('no-store');
  });
});

describe('control', () => {
  it('a fault answers in place of a path for its count, then the path works again', async () => {
    const { control } = await start();
    const { accessToken } = await signIn();
    control.addFault({ path: 'users/me', status: 403, times: 1 });
    control.addFault({ path: '/i', method: 'POST', status: 500 });
    expect((await call('users/me', { token: accessToken })).status).toBe(403);
    expect((await call('users/me', { token: accessToken })).status).toBe(200);
    expect((await call('i')).status).toBe(200); // the fault was for POST
  });

  it('a delayed path answers after a later, undelayed request', async () => {
    const { control } = await start();
    control.addFault({ path: 'users/me', delayMs: 300 });
    const order: string[] = [];
    const slow = call('users/me').then(() => order.push('users/me'));
    await new Promise((ok) => setTimeout(ok, 50));
    await call('i').then(() => order.push('i'));
    await slow;
    expect(order).toEqual(['i', 'users/me']);
  });

  it('a held path answers only when released, after later requests', async () => {
    const { control } = await start();
    control.addFault({ path: 'users/me', hold: true, times: 1 });
    const order: string[] = [];
    const held = call('users/me').then((r) => order.push(`users/me ${r.status}`));
    while (control.heldCount('users/me') === 0) await new Promise((ok) => setTimeout(ok, 5));
    await call('i').then(() => order.push('i'));
    expect(control.release('i')).toBe(0);
    expect(order).toEqual(['i']);
    expect(control.release('users/me')).toBe(1);
    await held;
    expect(order).toEqual(['i', 'users/me 401']);
    expect(control.heldCount()).toBe(0);
  });

  it('logs requests with their outcome and without their tokens', async () => {
    const { control } = await start();
    const { accessToken, refreshToken } = await signIn();
    await call('users/me', { token: accessToken });
    await call('users/auth/access', { body: { refreshToken } });
    expect(control.requests).toEqual([
      { method: 'POST', path: 'app2/auth/login', authorized: false, status: 201 },
      { method: 'GET', path: 'users/me', authorized: true, status: 200 },
      { method: 'POST', path: 'users/auth/access', authorized: false, status: 201 },
    ]);
  });

  it('works over HTTP for JSON requests only', async () => {
    await start();
    expect((await call('_control/faults', { body: { path: 'i', status: 418 } })).status).toBe(201);
    expect((await call('i')).status).toBe(418);
    const form = await call('_control/faults', { method: 'POST', headers: { 'Content-Type': 'text/plain' } });
    expect(form.status).toBe(415);
    expect((await call('_control/faults', { method: 'DELETE' })).status).toBe(200);
    expect((await call('i')).status).toBe(200);
    const log = (await call('_control/requests')).body as Array<{ path: string }>;
    expect(log.map((r) => r.path)).toEqual(['i', 'i']);
  });
});

describe('the signing key file', () => {
  it('tokens from before a restart work after it; without the file they do not', async () => {
    const keyFile = join(mkdtempSync(join(tmpdir(), 'devservice-')), 'state', 'signing.key');

    await start({ keyFile });
    const { accessToken } = await signIn();
    await service!.close();
    expect(statSync(keyFile).mode & 0o777).toBe(0o600);

    await start({ keyFile });
    expect((await call('users/me', { token: accessToken })).status).toBe(200);
    await service!.close();

    await start();
    expect((await call('users/me', { token: accessToken })).status).toBe(401);
  });
});

describe('an outage on request', () => {
  it('refuses connections while away, and answers on the same address with what it held once back', async () => {
    const s = await start();
    const { accessToken } = await signIn();
    const save = { anime_id: 3, number: 1, translation: 'AniDUB', time: 40, duration: 150 };
    expect((await call('episodes/saves/save', { body: save, token: accessToken })).status).toBe(201);
    const url = s.url;
    await s.goAway();
    await expect(call('users/me', { token: accessToken })).rejects.toThrow();
    await s.comeBack();
    expect(s.url).toBe(url);
    expect((await call('users/me', { token: accessToken })).status).toBe(200);
    expect(s.control.playback.saves.map((x) => x.body)).toEqual([save]);
  });
});
