// Pure rules of the friends and profile pages: what a presence record says,
// the Premium card's texts, and what a press of the friendship button does.
import { pathSegment } from '../core/pathSegment';
import { formatPlaybackTime, padTwo } from '../core/text';
import type { UserInfo } from '../core/types';

// One record of events/presense: the user's newest watch report.
export interface PresenceRecord extends Record<string, unknown> {
  username: string;
  updated_at: number; // unix time in seconds
  anime_title?: string;
  episode?: number;
  translation?: string;
  time?: number;
}

// A report older than this means the user has stopped watching.
export const PRESENCE_FRESH_SECONDS = 30;

// `now` is in seconds, as `updated_at` is.
export function presenceText(records: unknown, username?: string, now = Date.now() / 1000): string {
  if (!Array.isArray(records)) return '';
  let newest: PresenceRecord | undefined;
  for (const r of records as PresenceRecord[]) {
    if (r === null || typeof r !== 'object' || typeof r.updated_at !== 'number') continue;
    if (username !== undefined && r.username !== username) continue;
    if (!newest || r.updated_at > newest.updated_at) newest = r;
  }
  if (!newest) return '';
  if (now - newest.updated_at > PRESENCE_FRESH_SECONDS) return 'онлайн';
  const { anime_title, episode, translation, time } = newest;
  return `смотрит ${anime_title}, ${episode} серия, ${translation}, ${formatPlaybackTime(time ?? 0)}`;
}

export type Subscription = NonNullable<UserInfo['subscriptions']>[number];

export function activeSubscription(user: Pick<UserInfo, 'subscriptions'> | null | undefined, now = Date.now()): Subscription | undefined {
  const list = user?.subscriptions;
  if (!Array.isArray(list)) return undefined;
  // An unreadable date parses to NaN, which is never in the future.
  return list.find((s) => Date.parse(s?.endDate) > now);
}

export function subscriptionUntilText(subscription: Subscription | null | undefined): string {
  if (!subscription) return 'отсутствует';
  const end = new Date(subscription.endDate);
  return `до ${padTwo(end.getDate())}.${padTwo(end.getMonth() + 1)}.${padTwo(end.getFullYear() % 100)}`;
}

export type FriendshipStatus = 'none' | 'friend' | 'sended' | 'received';

export const FRIENDSHIP_LABELS: Record<FriendshipStatus, string> = {
  none: 'Добавить в друзья',
  friend: 'Удалить из друзей',
  sended: 'Заявка отправлена',
  received: 'Предлагает подружиться',
};

export function isFriendshipStatus(value: unknown): value is FriendshipStatus {
  return typeof value === 'string' && Object.hasOwn(FRIENDSHIP_LABELS, value);
}

// What a press sends and the status once it succeeded; nothing for a
// request already sent.
export interface FriendshipStep {
  method: 'PUT' | 'DELETE';
  path: (encodedName: string) => string;
  next: FriendshipStatus;
}

const sendRequest = (encodedName: string) => `users/friends/requests/${encodedName}`;
const removeFriend = (encodedName: string) => `users/friends/${encodedName}`;

export function friendshipStep(status: FriendshipStatus): FriendshipStep | undefined {
  switch (status) {
    case 'none':
      return { method: 'PUT', path: sendRequest, next: 'sended' };
    case 'received':
      return { method: 'PUT', path: sendRequest, next: 'friend' };
    case 'friend':
      return { method: 'DELETE', path: removeFriend, next: 'none' };
    case 'sended':
      return undefined;
  }
}

// A user name is always one path segment, whatever it holds; a name that
// cannot be one ("", ".", "..") is no user and gives nothing.
export const userSegment = (username: string): string | undefined => pathSegment(username);
