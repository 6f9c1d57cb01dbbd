import type { UserInfo } from './types';

// Who is signed in, as one text: what belongs to a user (the events channel,
// the page frame) is keyed by it, so a change of user id starts it anew.
// Undefined when nobody is. A record without an id is keyed by its name.
export function userKey(userInfo: UserInfo | null | undefined): string | undefined {
  if (userInfo == null) return undefined;
  const id = userInfo.id ?? userInfo.username;
  return `${typeof id}:${String(id)}`;
}
