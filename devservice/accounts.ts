// The demo accounts. Ids are UUID texts (the UI tells an id from a user name
// by its "-"); user names have no "-".

export interface Account {
  id: string;
  username: string;
  password: string;
  email: string;
  level: number;
  sub: boolean;
  subscriptions: Array<{ endDate: string }>;
  // users/me answers 403 for a blocked account: the client then signs out.
  blocked?: boolean;
}

export const ACCOUNTS: readonly Account[] = [
  {
    id: 'a0c5e7d2-1f4b-4e61-9d0a-0000000000d1',
    username: 'demo',
    password: 'demo',
    email: 'demo@velmora.local',
    level: 3,
    sub: false,
    subscriptions: [],
  },
  {
    id: 'b7e2f9a4-3c1d-4a58-8f2b-0000000000a2',
    username: 'kira',
    password: 'kira',
    email: 'kira@velmora.local',
    level: 12,
    sub: true,
    subscriptions: [{ endDate: '2030-01-01T00:00:00.000Z' }],
  },
  {
    id: 'c9d4b1e6-5a2f-4c37-b6e1-0000000000b3',
    username: 'blocked',
    password: 'blocked',
    email: 'blocked@velmora.local',
    level: 1,
    sub: false,
    subscriptions: [],
    blocked: true,
  },
];

export const byId = (id: string) => ACCOUNTS.find((a) => a.id === id);
export const byLogin = (login: unknown) =>
  typeof login === 'string' ? ACCOUNTS.find((a) => a.username === login || a.email === login) : undefined;
export const byEmail = (email: unknown) => ACCOUNTS.find((a) => a.email === email);

// What users/me shows of an account: everything but the secrets.
export function publicRecord(account: Account) {
  const { password: _password, email: _email, blocked: _blocked, ...record } = account;
  return record;
}

// The accounts' current passwords: the fixed ones until a user changes theirs.
// One book per service, so a change never outlives the service that took it.
export class PasswordBook {
  readonly #changed = new Map<string, string>();

  matches(account: Account, password: unknown): boolean {
    return typeof password === 'string' && password === (this.#changed.get(account.id) ?? account.password);
  }

  change(account: Account, password: string): void {
    this.#changed.set(account.id, password);
  }
}

// The service's own rules for a new password, the same the settings page
// checks before it sends one; null when the password is acceptable.
export function passwordRuleBroken(password: unknown): string | null {
  if (typeof password !== 'string') return 'password must be a text';
  if (password.length < 8) return 'password is shorter than 8 characters';
  if (/\s/.test(password)) return 'password contains white space';
  if (password.length > 256) return 'password is longer than 256 characters';
  return null;
}
