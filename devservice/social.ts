// The demo service's people: users beyond the sign-in accounts, friendships
// and friend requests that change as users act, the newest watch report of
// each user (fed by the events channel), and uploaded avatars and banners.
import { ACCOUNTS, publicRecord } from './accounts';

export interface UserRecord {
  id: string;
  username: string;
  level: number;
  sub: boolean;
  subscriptions: Array<{ endDate: string }>;
}

// People who cannot sign in but can be found, befriended and shown.
const EXTRA: ReadonlyArray<[string, number, boolean]> = [
  ['hana', 7, false],
  ['yuki', 21, true],
  ['taro', 2, false],
  ['mei', 15, true],
  ['sora', 4, false],
  ['ren', 9, false],
  ['aoi', 30, true],
  ['kaito', 5, false],
  ['nana', 11, false],
  ['riku', 6, false],
  ['emi', 18, true],
  ['haru', 1, false],
];

export const PEOPLE: readonly UserRecord[] = [
  ...ACCOUNTS.map(publicRecord),
  ...EXTRA.map(([username, level, sub], i) => ({
    id: `d3f1a7c2-9b4e-4f10-a5c3-${String(i + 1).padStart(12, '0')}`,
    username,
    level,
    sub,
    subscriptions: sub ? [{ endDate: '2024-01-01T00:00:00.000Z' }, { endDate: '2031-05-01T00:00:00.000Z' }] : [],
  })),
];

export const personNamed = (username: string) => PEOPLE.find((p) => p.username === username);

// kira starts with eleven friends (three pages of five) and two requests;
// demo starts alone, so a test can befriend the two through the client.
const START_FRIENDS: ReadonlyArray<[string, string]> = [
  'hana', 'yuki', 'taro', 'mei', 'sora', 'ren', 'aoi', 'kaito', 'nana', 'riku', 'emi',
].map((name) => ['kira', name]);
const START_REQUESTS: ReadonlyArray<[string, string]> = [
  ['haru', 'kira'],
  ['emi', 'hana'],
];

// What of the people's state outlives the demo service (friends and
// requests; presence and pictures are of the moment).
export interface SocialSnapshot {
  friends: Array<[string, string]>; // in the order of befriending
  requests: Array<{ sender: string; receiver: string }>;
}

export type FriendshipStatus = 'none' | 'friend' | 'sended' | 'received';

export interface FriendRequest {
  id: number;
  sender: string;
  receiver: string;
}

export interface PresenceRecord {
  username: string;
  updated_at: number; // unix seconds
  anime_id: unknown;
  anime_title: string;
  episode: number;
  translation: string;
  time: number;
}

export type ImageKind = 'avatar' | 'banner';
export interface StoredImage {
  type: string;
  data: Buffer;
}

// A watch report's texts are a title and a voice-over name; anything longer is junk.
const MAX_REPORT_TEXT = 300;

// Every pair of the demo's people, many times over: more is not a kept state.
const MAX_KEPT_PAIRS = 10_000;

const pairKey = (a: string, b: string) => (a < b ? `${a}\n${b}` : `${b}\n${a}`);

export class SocialState {
  #friends = new Map<string, number>(); // pair key -> order of befriending
  #requests: FriendRequest[] = [];
  #presence = new Map<string, PresenceRecord>();
  #images = new Map<string, StoredImage>(); // kind + user name
  #nextId = 1;
  #nextOrder = 1;

  constructor(private readonly now: () => number = Date.now) {
    this.reset();
  }

  reset(): void {
    this.#friends.clear();
    this.#requests = [];
    this.#presence.clear();
    this.#images.clear();
    for (const [a, b] of START_FRIENDS) this.#friends.set(pairKey(a, b), this.#nextOrder++);
    for (const [sender, receiver] of START_REQUESTS) this.#requests.push({ id: this.#nextId++, sender, receiver });
    // Two of kira's friends were seen long ago: the client shows them online.
    const longAgo = Math.floor(this.now() / 1000) - 3600;
    this.#presence.set('yuki', { username: 'yuki', updated_at: longAgo, anime_id: 1, anime_title: 'Демо', episode: 1, translation: 'AniLibria', time: 0 });
    this.#presence.set('mei', { username: 'mei', updated_at: longAgo, anime_id: 2, anime_title: 'Демо', episode: 2, translation: 'AniLibria', time: 0 });
  }

  snapshot(): SocialSnapshot {
    return {
      friends: [...this.#friends.entries()].sort((a, b) => a[1] - b[1]).map(([key]) => key.split('\n') as [string, string]),
      requests: this.#requests.map(({ sender, receiver }) => ({ sender, receiver })),
    };
  }

  // Takes friends and requests from a snapshot in place of the starting
  // ones; entries naming nobody the service knows, or one person twice, are
  // left out.
  restore(snapshot: SocialSnapshot): void {
    const known = (name: unknown): name is string => typeof name === 'string' && personNamed(name) !== undefined;
    const pair = (a: unknown, b: unknown): [string, string] | undefined => (known(a) && known(b) && a !== b ? [a, b] : undefined);
    this.#friends.clear();
    this.#requests = [];
    for (const entry of snapshot.friends.slice(0, MAX_KEPT_PAIRS)) {
      const p = Array.isArray(entry) ? pair(entry[0], entry[1]) : undefined;
      if (p && !this.#friends.has(pairKey(...p))) this.#friends.set(pairKey(...p), this.#nextOrder++);
    }
    for (const entry of snapshot.requests.slice(0, MAX_KEPT_PAIRS)) {
      const p = pair(entry?.sender, entry?.receiver);
      if (p && !this.#friends.has(pairKey(...p)) && this.status(p[0], p[1]) === 'none')
        this.#requests.push({ id: this.#nextId++, sender: p[0], receiver: p[1] });
    }
  }

  status(me: string, other: string): FriendshipStatus {
    if (this.#friends.has(pairKey(me, other))) return 'friend';
    if (this.#requests.some((r) => r.sender === me && r.receiver === other)) return 'sended';
    if (this.#requests.some((r) => r.sender === other && r.receiver === me)) return 'received';
    return 'none';
  }

  // A request to someone who has already asked accepts theirs; a second
  // request to the same person changes nothing.
  request(me: string, other: string): FriendshipStatus {
    const status = this.status(me, other);
    if (status === 'received') {
      this.#requests = this.#requests.filter((r) => !(r.sender === other && r.receiver === me));
      this.#friends.set(pairKey(me, other), this.#nextOrder++);
      return 'friend';
    }
    if (status === 'none') {
      this.#requests.push({ id: this.#nextId++, sender: me, receiver: other });
      return 'sended';
    }
    return status;
  }

  unfriend(me: string, other: string): boolean {
    return this.#friends.delete(pairKey(me, other));
  }

  // In the order of befriending, oldest first.
  friendsOf(me: string): string[] {
    return [...this.#friends.entries()]
      .sort((a, b) => a[1] - b[1])
      .map(([key]) => key.split('\n'))
      .filter((pair) => pair.includes(me))
      .map((pair) => (pair[0] === me ? pair[1] : pair[0]));
  }

  received(me: string): FriendRequest[] {
    return this.#requests.filter((r) => r.receiver === me);
  }

  // Keeps the newest report per user; a report of the wrong shape is dropped.
  watched(username: string, value: unknown): boolean {
    if (value === null || typeof value !== 'object') return false;
    const v = value as Record<string, unknown>;
    const text = (x: unknown) => typeof x === 'string' && x.length <= MAX_REPORT_TEXT;
    const number = (x: unknown) => typeof x === 'number' && Number.isFinite(x) && x >= 0;
    // The player leaves the translation out when it has none.
    const translation = v.translation === undefined ? '' : typeof v.translation === 'number' ? String(v.translation) : v.translation;
    if (!text(v.anime_title) || !text(translation) || !number(v.episode) || !number(v.time)) return false;
    this.#presence.set(username, {
      username,
      updated_at: Math.floor(this.now() / 1000),
      anime_id: typeof v.anime_id === 'number' || typeof v.anime_id === 'string' ? v.anime_id : null,
      anime_title: v.anime_title as string,
      episode: v.episode as number,
      translation: translation as string,
      time: v.time as number,
    });
    return true;
  }

  presence(usernames: string[]): PresenceRecord[] {
    return usernames.map((u) => this.#presence.get(u)).filter((r): r is PresenceRecord => r !== undefined);
  }

  setImage(kind: ImageKind, username: string, image: StoredImage): void {
    this.#images.set(`${kind}\n${username}`, image);
  }

  image(kind: ImageKind, username: string): StoredImage | undefined {
    return this.#images.get(`${kind}\n${username}`);
  }
}
