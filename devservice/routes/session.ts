// Sign-in, token renewal, the signed-in user and the network information.
import { randomInt } from 'node:crypto';
import { byEmail, byId, byLogin, publicRecord, type PasswordBook } from '../accounts';
import type { Control } from '../control';
import { fail, json, type Request, type Route } from '../http';
import type { TokenIssuer } from '../tokens';

const CODE_LIFETIME_MS = 10 * 60 * 1000;
// With rotation, an access renewal still takes a refresh token rotated this
// recently: a client that renews both at once sends the old one to both.
export const ROTATION_GRACE_MS = 30_000;

export interface SessionOptions {
  // A full renewal gives up the refresh token it was given (rotation).
  rotateRefreshTokens: boolean;
  passwords: PasswordBook;
}

const field = (body: unknown, name: string): unknown =>
  body !== null && typeof body === 'object' ? (body as Record<string, unknown>)[name] : undefined;

export function sessionRoutes(tokens: TokenIssuer, control: Control, log: (line: string) => void, options: SessionOptions): Route[] {
  // One-time e-mail codes: code -> account id and expiry.
  const codes = new Map<string, { accountId: string; expires: number }>();

  const renewal = (kind: 'full' | 'access') => (req: Request) => {
    const given = field(req.body, 'refreshToken');
    const rotate = options.rotateRefreshTokens;
    const sub = tokens.verify(given, 'refresh', rotate && kind === 'access' ? ROTATION_GRACE_MS : 0);
    if (!sub || !byId(sub)) return fail(401, 'Unauthorized');
    if (rotate && kind === 'full') tokens.rotate(given as string);
    // POST answers 201, as the real service does; the client takes 200 too.
    return kind === 'full' ? json(201, tokens.pair(sub)) : json(201, { accessToken: tokens.issue('access', sub) });
  };

  return [
    { method: 'POST', path: 'users/auth/refresh', handler: renewal('full') },
    { method: 'POST', path: 'users/auth/access', handler: renewal('access') },
    {
      method: 'GET',
      path: 'users/me',
      handler: (req) => {
        const sub = tokens.verify(req.bearer, 'access');
        const account = sub ? byId(sub) : undefined;
        if (!account) return fail(401, 'Unauthorized');
        if (account.blocked) return fail(403, 'Forbidden');
        return json(200, publicRecord(account));
      },
    },
    {
      method: 'GET',
      path: 'i',
      handler: (req) => json(200, { country: control.catalogue.country, city: 'Berlin', ip: req.remoteAddress }),
    },
    {
      method: 'POST',
      path: 'app2/auth/login',
      handler: (req) => {
        const account = byLogin(field(req.body, 'username'));
        if (!account || !options.passwords.matches(account, field(req.body, 'password'))) return fail(401, 'Неверные данные');
        return json(201, tokens.pair(account.id));
      },
    },
    {
      method: 'POST',
      path: 'app2/auth/email/send',
      handler: (req) => {
        const email = field(req.body, 'email');
        if (typeof email !== 'string' || !email.includes('@')) return fail(400, 'Bad Request');
        // The same answer for unknown addresses: the form must not tell who has an account.
        const account = byEmail(email);
        if (account) {
          const code = String(randomInt(0, 1_000_000)).padStart(6, '0');
          codes.set(code, { accountId: account.id, expires: Date.now() + CODE_LIFETIME_MS });
          const redirect = field(req.body, 'redirect');
          const link = `${typeof redirect === 'string' ? redirect : ''}?code=${code}`;
          control.mails.push({ to: email, code, link });
          // The demo's mailbox: a person running the demo reads the code here.
          log(`mail to ${email}: sign-in code ${code}`);
        }
        return json(201, { ok: true });
      },
    },
    {
      method: 'POST',
      path: 'app2/auth/email/login',
      handler: (req) => {
        const code = field(req.body, 'code');
        const entry = typeof code === 'string' ? codes.get(code) : undefined;
        if (!entry || entry.expires < Date.now()) return fail(401, 'Неверный код');
        codes.delete(code as string);
        return json(201, tokens.pair(entry.accountId));
      },
    },
  ];
}
