// Users, friendships, friend requests, user search and presence. Every
// route answers for the signed-in user only: 401 without a valid token.
import { byId } from '../accounts';
import { fail, json, type Reply, type Request, type Route } from '../http';
import { PEOPLE, personNamed, type SocialState, type UserRecord } from '../social';
import type { TokenIssuer } from '../tokens';

// Bounds on what a query can ask for.
export const MAX_PAGE_SIZE = 50;
export const MAX_SEARCH_RESULTS = 20;
export const MAX_SEARCH_TEXT = 100;
export const MAX_PRESENCE_NAMES = 50;

// The one path segment after the prefix, decoded; none when there is a
// further "/" or the escapes are broken.
export function segmentAfter(path: string, prefix: string): string | undefined {
  const rest = path.slice(prefix.length);
  if (!path.startsWith(prefix) || rest === '' || rest.includes('/')) return undefined;
  try {
    return decodeURIComponent(rest);
  } catch {
    return undefined;
  }
}

const whole = (text: string | null, fallback: number, max: number) => {
  const n = Number(text);
  return text !== null && text !== '' && Number.isInteger(n) && n >= 0 ? Math.min(n, max) : fallback;
};

function pageOf<T>(list: readonly T[], query: URLSearchParams): T[] {
  const size = whole(query.get('size'), 5, MAX_PAGE_SIZE);
  const start = whole(query.get('page'), 0, Number.MAX_SAFE_INTEGER) * size;
  return list.slice(start, start + size);
}

const record = (username: string): UserRecord | undefined => personNamed(username);

export function socialRoutes(tokens: TokenIssuer, social: SocialState): Route[] {
  // The signed-in user's name, or none.
  const me = (req: Request) => {
    const id = tokens.verify(req.bearer, 'access');
    return id === undefined ? undefined : byId(id)?.username;
  };
  const signedIn = (handler: (req: Request, me: string) => Reply): Route['handler'] => (req) => {
    const user = me(req);
    return user === undefined ? fail(401, 'Unauthorized') : handler(req, user);
  };
  // Acting on someone needs a real someone who is not oneself.
  const other = (req: Request, user: string, prefix: string, act: (name: string) => Reply): Reply => {
    const name = segmentAfter(req.path, prefix);
    if (name === undefined || !record(name)) return fail(404, 'User not found');
    if (name === user) return fail(400, 'That is you');
    return act(name);
  };

  return [
    {
      method: 'GET',
      path: 'users/info/*',
      handler: signedIn((req) => {
        const found = record(segmentAfter(req.path, 'users/info/') ?? '');
        return found ? json(200, found) : fail(404, 'User not found');
      }),
    },
    {
      method: 'GET',
      path: 'users/friends/my',
      handler: signedIn((req, user) => {
        const friends = social.friendsOf(user);
        return json(200, { content: pageOf(friends, req.query).map((name) => ({ target: record(name) })), count: friends.length });
      }),
    },
    {
      method: 'GET',
      path: 'users/friends/requests/received',
      handler: signedIn((req, user) =>
        json(200, pageOf(social.received(user), req.query).map((r) => ({ id: r.id, sender: record(r.sender) }))),
      ),
    },
    {
      method: 'GET',
      path: 'users/friends/status/*',
      handler: signedIn((req, user) => other(req, user, 'users/friends/status/', (name) => json(200, social.status(user, name)))),
    },
    {
      method: 'PUT',
      path: 'users/friends/requests/*',
      handler: signedIn((req, user) =>
        other(req, user, 'users/friends/requests/', (name) => json(200, { status: social.request(user, name) })),
      ),
    },
    {
      method: 'DELETE',
      path: 'users/friends/*',
      handler: signedIn((req, user) =>
        other(req, user, 'users/friends/', (name) => (social.unfriend(user, name) ? json(200, { status: 'none' }) : fail(404, 'Not a friend'))),
      ),
    },
    {
      method: 'GET',
      path: 'app2/users/search/*',
      handler: signedIn((req) => {
        const text = segmentAfter(req.path, 'app2/users/search/');
        if (text === undefined || text.length > MAX_SEARCH_TEXT) return json(200, { content: [] });
        const needle = text.trim().toLowerCase();
        const found = PEOPLE.filter((p) => needle !== '' && p.username.toLowerCase().includes(needle));
        return json(200, { content: found.slice(0, MAX_SEARCH_RESULTS) });
      }),
    },
    {
      method: 'GET',
      path: 'events/presense',
      handler: signedIn((req) => {
        const names = (req.query.get('users') ?? '').split(',').filter(Boolean);
        if (names.length > MAX_PRESENCE_NAMES) return fail(400, `At most ${MAX_PRESENCE_NAMES} users`);
        return json(200, social.presence(names));
      }),
    },
  ];
}
