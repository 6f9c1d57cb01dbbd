import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import {
  FRIENDSHIP_LABELS,
  activeSubscription,
  friendshipStep,
  isFriendshipStatus,
  presenceText,
  subscriptionUntilText,
  type FriendshipStatus,
  type PresenceRecord,
} from './rules';

const NOW = 1_700_000_000;
const record = (username: string, age: number, more: Partial<PresenceRecord> = {}): PresenceRecord => ({
  username,
  updated_at: NOW - age,
  anime_title: 'Клинок',
  episode: 4,
  translation: 'AniLibria',
  time: 65,
  ...more,
});

describe('presenceText', () => {
  it.each([
    { name: 'no records', records: [], user: 'kira', text: '' },
    { name: 'not a list', records: { username: 'kira' }, user: 'kira', text: '' },
    { name: 'only another user', records: [record('demo', 5)], user: 'kira', text: '' },
    { name: '31 s old: online', records: [record('kira', 31)], user: 'kira', text: 'онлайн' },
    { name: 'exactly 30 s old: still watching', records: [record('kira', 30)], user: 'kira', text: 'смотрит Клинок, 4 серия, AniLibria, 01:05' },
    {
      name: '10 s old with an hour in',
      records: [record('kira', 10, { time: 3909 })],
      user: 'kira',
      text: 'смотрит Клинок, 4 серия, AniLibria, 01:05:09',
    },
    { name: 'no time: from zero', records: [record('kira', 1, { time: undefined })], user: 'kira', text: 'смотрит Клинок, 4 серия, AniLibria, 00:00' },
    {
      name: 'newest record wins, wherever it is',
      records: [record('kira', 100), record('kira', 2, { episode: 7 }), record('kira', 50)],
      user: 'kira',
      text: 'смотрит Клинок, 7 серия, AniLibria, 01:05',
    },
    {
      name: 'newest of the named user, not of all',
      records: [record('demo', 1, { anime_title: 'Другое' }), record('kira', 40)],
      user: 'kira',
      text: 'онлайн',
    },
    {
      name: 'no name: newest of all',
      records: [record('demo', 1, { anime_title: 'Другое' }), record('kira', 40)],
      user: undefined,
      text: 'смотрит Другое, 4 серия, AniLibria, 01:05',
    },
    { name: 'broken entries are skipped', records: [null, 'x', { username: 'kira' }, record('kira', 45)], user: 'kira', text: 'онлайн' },
  ])('$name', ({ records, user, text }) => {
    expect(presenceText(records, user, NOW)).toBe(text);
  });
});

describe('activeSubscription', () => {
  const now = Date.parse('2026-06-15T12:00:00Z');
  const ended = { endDate: '2026-06-14T12:00:00Z' };
  const running = { endDate: '2026-09-01T00:00:00Z' };
  const later = { endDate: '2027-01-01T00:00:00Z' };
  it.each([
    { name: 'no user', user: undefined, found: undefined },
    { name: 'no list', user: {}, found: undefined },
    { name: 'only one that ended yesterday', user: { subscriptions: [ended] }, found: undefined },
    { name: 'first ended, second running', user: { subscriptions: [ended, running] }, found: running },
    { name: 'first running of two', user: { subscriptions: [later, running] }, found: later },
    { name: 'unreadable date', user: { subscriptions: [{ endDate: 'soon' }] }, found: undefined },
    { name: 'ends this very moment', user: { subscriptions: [{ endDate: '2026-06-15T12:00:00Z' }] }, found: undefined },
  ])('$name', ({ user, found }) => {
    expect(activeSubscription(user, now)).toBe(found);
  });
});

describe('subscriptionUntilText', () => {
  const zone = process.env.TZ;
  beforeEach(() => {
    // Ten hours ahead of UTC: the local date differs from the UTC date at night.
    process.env.TZ = 'Asia/Vladivostok';
  });
  afterEach(() => {
    if (zone === undefined) delete process.env.TZ;
    else process.env.TZ = zone;
  });

  it.each([
    { name: 'none', sub: undefined, text: 'отсутствует' },
    { name: 'local day after the UTC one', sub: { endDate: '2025-03-04T20:30:00Z' }, text: 'до 05.03.25' },
    { name: 'two-digit day and month', sub: { endDate: '2030-12-24T01:00:00Z' }, text: 'до 24.12.30' },
    { name: 'year 2100 keeps two digits', sub: { endDate: '2100-01-01T00:00:00Z' }, text: 'до 01.01.00' },
  ])('$name', ({ sub, text }) => {
    expect(subscriptionUntilText(sub)).toBe(text);
  });
});

describe('friendship transitions', () => {
  it.each([
    { from: 'none', method: 'PUT', path: 'users/friends/requests/a%2Fb', next: 'sended', label: 'Добавить в друзья' },
    { from: 'received', method: 'PUT', path: 'users/friends/requests/a%2Fb', next: 'friend', label: 'Предлагает подружиться' },
    { from: 'friend', method: 'DELETE', path: 'users/friends/a%2Fb', next: 'none', label: 'Удалить из друзей' },
  ] as const)('$from: $method, then $next', ({ from, method, path, next, label }) => {
    const step = friendshipStep(from)!;
    expect([step.method, step.path(encodeURIComponent('a/b')), step.next]).toEqual([method, path, next]);
    expect(FRIENDSHIP_LABELS[from]).toBe(label);
  });

  it('a request already sent does nothing on a press', () => {
    expect(friendshipStep('sended')).toBeUndefined();
    expect(FRIENDSHIP_LABELS.sended).toBe('Заявка отправлена');
  });

  it.each([
    ['none', true],
    ['friend', true],
    ['toString', false],
    ['', false],
    [null, false],
  ])('status %j known: %s', (value, known) => {
    expect(isFriendshipStatus(value as FriendshipStatus)).toBe(known);
  });
});
