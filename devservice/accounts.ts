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
