// Signed tokens with an expiry: base64url(JSON claims) "." base64url(HMAC).
import { createHmac, randomBytes, randomUUID, timingSafeEqual } from 'node:crypto';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname } from 'node:path';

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

// The signing key kept in a file, so that tokens given out before a restart
// of the service still work after it, as they would with the real service.
// A missing or short file gets a new random key, owner-only.
export function loadOrCreateKey(file: string): Buffer {
  try {
    const key = readFileSync(file);
    if (key.length >= 32) return key;
  } catch {
    // No key yet.
  }
  const key = randomBytes(32);
  mkdirSync(dirname(file), { recursive: true, mode: 0o700 });
  writeFileSync(file, key, { mode: 0o600 });
  return key;
}

export class TokenIssuer {
  readonly #key: Buffer;
  // Refresh tokens given up in a rotation: id -> when, and when the token
  // would have expired anyway (then the entry goes).
  readonly #rotated = new Map<string, { at: number; exp: number }>();

  // Without a key the tokens die with the process.
  constructor(
    private readonly lifetimes: TokenLifetimes,
    private readonly now: () => number = Date.now,
    key: Buffer = randomBytes(32),
  ) {
    this.#key = key;
  }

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
  // A refresh token rotated away counts only within `graceMs` of its rotation.
  verify(token: unknown, kind: TokenKind, graceMs = 0): string | undefined {
    const claims = this.#claims(token, kind);
    if (!claims) return undefined;
    const rotated = this.#rotated.get(claims.jti);
    if (rotated !== undefined && this.now() - rotated.at >= graceMs) return undefined;
    return claims.sub;
  }

  // Gives up a refresh token for good: a rotating service answers a renewal
  // with a new refresh token and no longer takes the old one.
  rotate(token: string): void {
    const now = this.now();
    for (const [id, { exp }] of this.#rotated) if (exp <= now) this.#rotated.delete(id);
    const claims = this.#claims(token, 'refresh');
    if (claims) this.#rotated.set(claims.jti, { at: now, exp: claims.exp });
  }

  #claims(token: unknown, kind: TokenKind): Claims | undefined {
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
    if (claims.kind !== kind || typeof claims.sub !== 'string' || typeof claims.exp !== 'number' || typeof claims.jti !== 'string')
      return undefined;
    return claims.exp > this.now() ? (claims as Claims) : undefined;
  }

  #sign(payload: string): string {
    return createHmac('sha256', this.#key).update(payload).digest('base64url');
  }
}
