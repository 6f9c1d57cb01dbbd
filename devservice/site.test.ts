import { afterEach, describe, expect, it } from 'vitest';
import { ACCOUNTS } from './accounts';
import { GOAPP_PATH } from './routes/site';
import { startDevService, type DevService } from './service';

let service: DevService | undefined;
let lines: string[];
afterEach(async () => {
  await service?.close();
  service = undefined;
});

async function start() {
  lines = [];
  service = await startDevService({ log: (line) => lines.push(line) });
  return service;
}

const post = (form: Record<string, string>) =>
  fetch(service!.url + GOAPP_PATH, {
    method: 'POST',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
    body: new URLSearchParams(form).toString(),
  });

const appLinkIn = (html: string) => {
  const href = /id="app-link" href="([^"]+)"/.exec(html)?.[1];
  return href === undefined ? undefined : new URL(href.replaceAll('&amp;', '&'));
};

describe('the browser sign-in page', () => {
  it('shows a form that posts back to itself', async () => {
    await start();
    const res = await fetch(service!.url + GOAPP_PATH);
    expect(res.status).toBe(200);
    expect(res.headers.get('content-type')).toBe('text/html; charset=utf-8');
    const html = await res.text();
    expect(html).toContain(`<form method="post" action="/${GOAPP_PATH}">`);
    expect(html).toMatch(/name="username"/);
    expect(html).toMatch(/name="password" type="password"/);
  });

  it.each([
    { login: 'demo', account: ACCOUNTS[0] },
    { login: 'kira@velmora.local', account: ACCOUNTS[1] },
  ])('signing in as $login ends by opening a velm: link with working tokens', async ({ login, account }) => {
    await start();
    const res = await post({ username: login, password: account.password });
    expect(res.status).toBe(200);
    const html = await res.text();
    const link = appLinkIn(html)!;
    expect(link.protocol).toBe('velm:');
    expect(link.href).toContain('auth');
    const access = link.searchParams.get('access')!;
    const refresh = link.searchParams.get('refresh')!;
    expect(service!.tokens.verify(access, 'access')).toBe(account.id);
    expect(service!.tokens.verify(refresh, 'refresh')).toBe(account.id);
    expect(html).toContain("location.href = document.getElementById('app-link').href");
    const me = await fetch(service!.url + 'users/me', { headers: { Authorization: `Bearer ${access}` } });
    expect(((await me.json()) as { username: string }).username).toBe(account.username);
    // The log has the request, never the tokens.
    expect(lines).toContain(`POST /${GOAPP_PATH} 200`);
    expect(lines.join('\n')).not.toContain(access);
    expect(lines.join('\n')).not.toContain(refresh);
  });

  it.each([
    { name: 'a wrong password', form: { username: 'demo', password: 'nope' } },
    { name: 'an unknown user', form: { username: 'nobody', password: 'demo' } },
    { name: 'no fields', form: {} as Record<string, string> },
  ])('$name shows the form again with an error and no link', async ({ form }) => {
    await start();
    const res = await post(form);
    expect(res.status).toBe(401);
    const html = await res.text();
    expect(html).toContain('Wrong user name or password.');
    expect(appLinkIn(html)).toBeUndefined();
    expect(html).not.toContain('velm:');
  });

  it('escapes what it writes into the page', async () => {
    await start();
    const html = await (await post({ username: 'demo', password: 'demo' })).text();
    expect(html).toContain('Signed in as demo</h1>');
    expect(html).not.toMatch(/href="[^"]*&refresh/);
  });
});

describe('avatars on the media host', () => {
  it.each([
    { path: 'media/user/demo/60', status: 200 },
    { path: 'media/user/kira/60', status: 200 },
    { path: 'media/user/nobody/60', status: 404 },
    { path: 'media/user//60', status: 404 },
  ])('$path answers $status', async ({ path, status }) => {
    await start();
    const res = await fetch(service!.url + path);
    expect(res.status).toBe(status);
    if (status === 200) {
      expect(res.headers.get('content-type')).toBe('image/svg+xml');
      expect(await res.text()).toMatch(/^<svg [^>]*viewBox="0 0 60 60"/);
    }
  });
});

describe('the web site pages the app opens', () => {
  it('the mailed link shows the code to type into the app', async () => {
    await start();
    await fetch(`${service!.url}app2/auth/email/send`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ email: 'demo@velmora.local', redirect: `${service!.url}auth/email` }),
    });
    const [mail] = service!.control.mails;
    expect(mail.link).toBe(`${service!.url}auth/email?code=${mail.code}`);
    const res = await fetch(mail.link);
    expect(res.status).toBe(200);
    expect(await res.text()).toContain(`<code id="code" style="font-size: 28px; letter-spacing: 4px; color: #eee">${mail.code}</code>`);
  });

  it.each(['', '?code=', '?code=12345', '?code=1234567', '?code=<b>x</b>', '?code=12345a'])('auth/email%s: no code shown', async (query) => {
    await start();
    const res = await fetch(`${service!.url}auth/email${query}`);
    expect(res.status).toBe(400);
    expect(await res.text()).not.toContain('<b>');
  });

  it('the secondary site shows a title by its id; unknown and malformed ids are 404', async () => {
    await start();
    const origin = service!.url.replace(/\/$/, '');
    const res = await fetch(`${origin}/anime/3`);
    expect(res.status).toBe(200);
    const html = await res.text();
    const { CATALOGUE } = await import('./catalogue');
    expect(html).toContain(`<h1 id="title">${CATALOGUE[2].titles.russian}</h1>`);
    expect(html).not.toMatch(/\[\/?(character|url)/);
    for (const bad of ['0', '999', '3x', '-1', '1e3', '%2e%2e', '']) expect((await fetch(`${origin}/anime/${bad}`)).status).toBe(404);
    // The API's own anime/ paths are untouched.
    expect((await fetch(`${origin}/anime/ids?ids=3`)).status).toBe(200);
  });
});
