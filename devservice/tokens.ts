// Signed tokens with an expiry: base64url(JSON claims) "." base64url(HMAC).
// The key is random per process, so tokens die with the service.
import { createHmac, randomBytes, randomUUID, timingSafeEqual } from 'node:crypto';

export type TokenKind = 'access' | 'refresh';

interface Claims {
  sub: string;
  kind: TokenKind;
  exp: number; // ms since the epoch
  jti: string;
}

export interface TokenLifetimes {
  accessSeconds: number;
  refreshSeconds: number;
}

export class TokenIssuer {
  readonly #key = randomBytes(32);

  constructor(
    private readonly lifetimes: TokenLifetimes,
    private readonly now: () => number = Date.now,
  ) {}

  issue(kind: TokenKind, sub: string): string {
    const seconds = kind === 'access' ? this.lifetimes.accessSeconds : this.lifetimes.refreshSeconds;
    const claims: Claims = { sub, kind, exp: this.now() + seconds * 1000, jti: randomUUID() };
    const payload = Buffer.from(JSON.stringify(claims)).toString('base64url');
    return `${payload}.${this.#sign(payload)}`;
  }

  pair(sub: string) {
    return { accessToken: this.issue('access', sub), refreshToken: this.issue('refresh', sub) };
  }

  // The subject of a genuine, unexpired token of this kind; else undefined.
  verify(token: unknown, kind: TokenKind): string | undefined {
    if (typeof token !== 'string') return undefined;
    const [payload, signature, ...rest] = token.split('.');
    if (!payload || !signature || rest.length) return undefined;
    const expected = Buffer.from(this.#sign(payload));
    const given = Buffer.from(signature);
    if (given.length !== expected.length || !timingSafeEqual(given, expected)) return undefined;
    let claims: Partial<Claims>;
    try {
      claims = JSON.parse(Buffer.from(payload, 'base64url').toString('utf8'));
    } catch {
      return undefined;
    }
    if (claims.kind !== kind || typeof claims.sub !== 'string' || typeof claims.exp !== 'number') return undefined;
    return claims.exp > this.now() ? claims.sub : undefined;
  }

  #sign(payload: string): string {
    return createHmac('sha256', this.#key).update(payload).digest('base64url');
  }
}
