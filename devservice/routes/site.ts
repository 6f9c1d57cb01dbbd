// The service web site's sign-in page for the app: the browser side of the
// browser sign-in. A demo user signs in here and the page ends by opening a
// velm: link with fresh tokens, which the desktop hands to the app.
import { byLogin, type PasswordBook } from '../accounts';
import { byAnimeId } from '../catalogue';
import type { Reply, Route } from '../http';
import type { TokenIssuer } from '../tokens';

export const GOAPP_PATH = 'auth/goapp';
// Where the sign-in mail's link leads: the page shows the code to type in the app.
export const EMAIL_PAGE_PATH = 'auth/email';
// The secondary web site's page of a title ("Открыть на сайте").
export const ANIME_PAGE_PREFIX = 'anime/';

const escapeHtml = (text: string) =>
  text.replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]!);

const field = (body: unknown, name: string): unknown =>
  body !== null && typeof body === 'object' ? (body as Record<string, unknown>)[name] : undefined;

export function appLink(accessToken: string, refreshToken: string): string {
  return `velm://auth?access=${encodeURIComponent(accessToken)}&refresh=${encodeURIComponent(refreshToken)}`;
}

const html = (status: number, title: string, content: string): Reply => ({
  status,
  raw: {
    type: 'text/html; charset=utf-8',
    data: Buffer.from(`<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>${escapeHtml(title)}</title>
<style>
  body { background: #191919; color: #eee; font: 15px/1.5 sans-serif; display: flex; justify-content: center; padding-top: 10vh; margin: 0; }
  main { width: 360px; background: #202020; border-radius: 18px; padding: 24px 28px; }
  h1 { font-size: 20px; margin: 0 0 16px; }
  label { display: block; margin: 10px 0; color: #aaa; font-size: 13px; }
  input { display: block; width: 100%; box-sizing: border-box; height: 38px; margin-top: 4px; padding: 0 10px; border: 1px solid #333; border-radius: 10px; background: #191919; color: #eee; font: inherit; }
  button, .open { display: block; width: 100%; box-sizing: border-box; height: 40px; margin-top: 16px; border: 0; border-radius: 10px; background: #eee; color: #111; font: inherit; font-weight: 600; text-align: center; line-height: 40px; text-decoration: none; cursor: pointer; }
  .error { color: crimson; }
  .note { color: #888; font-size: 13px; }
  code { word-break: break-all; font-size: 12px; color: #bbb; }
</style>
</head>
<body><main>
${content}
</main></body>
</html>
`),
  },
});

const form = (error: boolean) =>
  html(
    error ? 401 : 200,
    'Velmora demo: sign in to the app',
    `<h1>Sign in to the Velmora app</h1>
${error ? '<p class="error">Wrong user name or password.</p>' : ''}
<form method="post" action="/${GOAPP_PATH}">
  <label>User name or e-mail<input name="username" autocomplete="username" autofocus></label>
  <label>Password<input name="password" type="password" autocomplete="current-password"></label>
  <button type="submit">Sign in and return to the app</button>
</form>
<p class="note">Demo accounts: demo / demo, kira / kira (Premium).</p>`,
  );

// The link goes to the browser only in the answer to the user's own form;
// it is never logged.
const done = (username: string, link: string) =>
  html(
    200,
    'Velmora demo: back to the app',
    `<h1>Signed in as ${escapeHtml(username)}</h1>
<p>Returning to the app…</p>
<a class="open" id="app-link" href="${escapeHtml(link)}">Open Velmora</a>
<p class="note">Nothing happened? The velm: link handler comes with <b>make install</b>.
Without it, hand the link to the running app from a terminal:</p>
<p><code>build/velmora '${escapeHtml(link)}'</code></p>
<script>location.href = document.getElementById('app-link').href;</script>`,
  );

// The code from the mail's link, if it is one: six digits as the service sends.
const mailedCode = (value: string | null) => (value !== null && /^\d{6}$/.test(value) ? value : undefined);

const emailPage = (code: string | undefined) =>
  code === undefined
    ? html(400, 'Velmora demo: sign-in code', `<h1>This link holds no sign-in code</h1>\n<p class="note">Ask the app for a new code.</p>`)
    : html(
        200,
        'Velmora demo: sign-in code',
        `<h1>Your sign-in code</h1>
<p><code id="code" style="font-size: 28px; letter-spacing: 4px; color: #eee">${code}</code></p>
<p class="note">Type it into the app's e-mail form and press «Продолжить». The code works once, for ten minutes.</p>`,
      );

const animePage = (idText: string) => {
  const anime = /^\d{1,9}$/.test(idText) ? byAnimeId(Number(idText)) : undefined;
  if (!anime) return html(404, 'Velmora demo: no such title', '<h1>No such title</h1>');
  return html(
    200,
    `${anime.titles.russian} — Velmora demo`,
    `<h1 id="title">${escapeHtml(anime.titles.russian)}</h1>
<p class="note">${escapeHtml(anime.titles.romaji)} · ${anime.episodes} эп. · ${escapeHtml(anime.season)}</p>
<p>${escapeHtml(anime.description.replace(/\[\[([^\]]*)\]\]/g, '$1').replace(/\[[^\]]*\]/g, ''))}</p>`,
  );
};

export function siteRoutes(tokens: TokenIssuer, passwords: PasswordBook): Route[] {
  return [
    { method: 'GET', path: GOAPP_PATH, handler: () => form(false) },
    { method: 'GET', path: EMAIL_PAGE_PATH, handler: (req) => emailPage(mailedCode(req.query.get('code'))) },
    { method: 'GET', path: `${ANIME_PAGE_PREFIX}*`, handler: (req) => animePage(req.path.slice(ANIME_PAGE_PREFIX.length)) },
    {
      method: 'POST',
      path: GOAPP_PATH,
      handler: (req) => {
        const account = byLogin(field(req.body, 'username'));
        if (!account || !passwords.matches(account, field(req.body, 'password'))) return form(true);
        const { accessToken, refreshToken } = tokens.pair(account.id);
        return done(account.username, appLink(accessToken, refreshToken));
      },
    },
  ];
}
