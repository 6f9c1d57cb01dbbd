// Account changes of the signed-in user.
import { byId, passwordRuleBroken, type PasswordBook } from '../accounts';
import { fail, json, type Route } from '../http';
import type { TokenIssuer } from '../tokens';

export const PASSWORD_PATH = 'app2/users/update/password';

export function userRoutes(tokens: TokenIssuer, passwords: PasswordBook, log: (line: string) => void): Route[] {
  return [
    {
      method: 'POST',
      path: PASSWORD_PATH,
      handler: (req) => {
        const sub = tokens.verify(req.bearer, 'access');
        const account = sub ? byId(sub) : undefined;
        if (!account) return fail(401, 'Unauthorized');
        const password = (req.body as { password?: unknown } | undefined)?.password;
        const broken = passwordRuleBroken(password);
        if (broken) return fail(400, broken);
        passwords.change(account, password as string);
        // The password itself is never logged.
        log(`password of ${account.username} changed`);
        return json(201, { ok: true });
      },
    },
  ];
}
