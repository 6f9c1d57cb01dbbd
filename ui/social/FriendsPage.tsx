import { useEffect, useRef, useState, type ChangeEvent, type MouseEvent } from 'react';
import { apiClient, describeError, noAnswer } from '../core/api';
import { NothingFoundNote, ServiceUnreachableNote } from '../core/ServiceUnreachable';
import { mergeCachedUsers } from '../core/cache';
import { PageHeading, announce } from '../core/a11y';
import { LoadingBlockTitle } from '../core/LoadingBlockTitle';
import { Spinner } from '../core/Spinner';
import type { UserInfo } from '../core/types';
import { presenceText, userSegment } from './rules';
import { NOUNS, countOf } from '../core/text';
import { UserRow } from './UserRow';
import { isUser, presencePath } from './users';
import '../catalogue/catalogue.css';
import './social.css';

export const SEARCH_PAUSE_MS = 1500;
export const NO_USERS_FOUND_TEXT = 'Никого не нашлось';
export const NO_FRIENDS_TEXT = 'У вас пока нет друзей';
export const NO_REQUESTS_TEXT = 'Новых заявок нет';
export const FRIENDS_PAGE_SIZE = 5;
// A count from the service is drawn as this many buttons at most, so a
// nonsense count cannot hang the page.
export const MAX_PAGE_BUTTONS = 1000;

// Nothing for a text that cannot be a path segment: no request goes out.
export const userSearchPath = (text: string): string | undefined => {
  const segment = userSegment(text);
  return segment && `app2/users/search/${segment}`;
};
export const friendsPath = (page: number) => `users/friends/my?size=${FRIENDS_PAGE_SIZE}&page=${page}`;
export const REQUESTS_PATH = `users/friends/requests/received?size=${FRIENDS_PAGE_SIZE}&page=0`;

const usersIn = (list: unknown): UserInfo[] => (Array.isArray(list) ? list.filter(isUser) : []);

export function pageCount(count: unknown): number {
  if (typeof count !== 'number' || !Number.isFinite(count) || count <= 0) return 0;
  return Math.min(Math.ceil(count / FRIENDS_PAGE_SIZE), MAX_PAGE_BUTTONS);
}

export function FriendsPage() {
  const [text, setText] = useState('');
  const [results, setResults] = useState<UserInfo[]>([]);
  const [loading, setLoading] = useState(false);
  // What the newest search came to, once it is over.
  const [outcome, setOutcome] = useState<SearchOutcome>(undefined);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  // Only the newest search may show its answer: an older one can arrive last.
  const searchSeq = useRef(0);

  useEffect(() => () => clearTimeout(timer.current), []);

  const schedule = (value: string, pause: number) => {
    clearTimeout(timer.current);
    const seq = ++searchSeq.current;
    setResults([]);
    setOutcome(undefined);
    setLoading(value !== '');
    const path = userSearchPath(value);
    if (!path) {
      setLoading(false);
      return;
    }
    timer.current = setTimeout(() => {
      apiClient
        .get<unknown>(path)
        .then(({ data }) => {
          if (seq !== searchSeq.current) return;
          const users = usersIn((data as { content?: unknown } | null)?.content);
          setResults(users);
          setOutcome('answered');
          announce(`Найдено: ${countOf(users.length, NOUNS.user)}`);
          void mergeCachedUsers(users);
        })
        .catch((error: unknown) => {
          console.error('user search:', describeError(error));
          if (seq === searchSeq.current && noAnswer(error)) setOutcome('unreachable');
        })
        .finally(() => seq === searchSeq.current && setLoading(false));
    }, pause);
  };

  const change = (event: ChangeEvent<HTMLInputElement>) => {
    setText(event.target.value);
    schedule(event.target.value, SEARCH_PAUSE_MS);
  };

  return (
    <div className="index-block friends-block">
      <PageHeading title="Друзья" hidden>
        Друзья
      </PageHeading>
      <input className="search_input" type="text" aria-label="Поиск пользователей" value={text} onChange={change} />
      {text !== '' ? (
        <UserSearchResults text={text} loading={loading} users={results} outcome={outcome} retry={() => schedule(text, 0)} />
      ) : (
        <div className="friends-block-split-page">
          <FriendsList />
          <FriendRequestsList />
        </div>
      )}
    </div>
  );
}

type SearchOutcome = 'answered' | 'unreachable' | undefined;

export interface UserSearchResultsProps {
  text: string;
  loading: boolean;
  users: UserInfo[];
  outcome?: SearchOutcome;
  retry?: () => void;
}

export function UserSearchResults({ text, loading, users, outcome, retry }: UserSearchResultsProps) {
  return (
    <>
      <LoadingBlockTitle loading={loading}>
        {`Поиск "${text}":`}
      </LoadingBlockTitle>
      {outcome === 'unreachable' && <ServiceUnreachableNote onRetry={retry} />}
      {outcome === 'answered' && users.length === 0 && <NothingFoundNote text={NO_USERS_FOUND_TEXT} />}
      <div className="index-block-content">
        {users.map((user, i) => (
          <UserRow key={`${user.username}-${i}`} user={user} />
        ))}
      </div>
    </>
  );
}

interface FriendsAnswer {
  page: number;
  friends: UserInfo[];
  count: number | undefined;
}

export function FriendsList() {
  const [shown, setShown] = useState<FriendsAnswer | undefined>(undefined);
  const [loading, setLoading] = useState(false);
  const [unreachable, setUnreachable] = useState(false);
  const [presence, setPresence] = useState<unknown[]>([]);
  const page = useRef<number | undefined>(undefined);
  const shownRef = useRef(shown);
  shownRef.current = shown;

  const load = (n: number) => {
    const current = shownRef.current;
    if (page.current === n && current?.page === n && current.friends.length > 0) return;
    page.current = n;
    setLoading(true);
    apiClient
      .get<unknown>(friendsPath(n))
      .then(({ data }) => {
        // A page asked for later has taken over.
        if (page.current !== n) return;
        const answer = (data ?? {}) as { content?: unknown; count?: unknown };
        const entries = Array.isArray(answer.content) ? answer.content : [];
        const friends = usersIn(entries.map((e) => (e as { target?: unknown } | null)?.target));
        setShown({ page: n, friends, count: typeof answer.count === 'number' ? answer.count : undefined });
        setLoading(false);
        setUnreachable(false);
        void mergeCachedUsers(friends);
        if (friends.length === 0) return;
        apiClient
          .get<unknown>(presencePath(friends.map((f) => f.username)))
          .then(({ data: records }) => page.current === n && setPresence(Array.isArray(records) ? records : []))
          .catch((error: unknown) => console.error('events/presense:', describeError(error)));
      })
      .catch((error: unknown) => {
        console.error('users/friends/my:', describeError(error));
        if (page.current !== n) return;
        setLoading(false);
        setUnreachable(noAnswer(error));
      });
  };

  useEffect(() => load(0), []);

  const pages = pageCount(shown?.count);
  return (
    <div className="friends-block-content">
      <h2 className="index-page-block-title">
        {/* The count only once the service has told it: "Друзья ()" says nothing. */}
        Друзья {shown?.count !== undefined && <span className="friends-count">({shown.count})</span>}
        {loading && <Spinner />}
      </h2>
      {unreachable && !loading && !shown?.friends.length && <ServiceUnreachableNote onRetry={() => load(page.current ?? 0)} />}
      {!unreachable && !loading && shown?.page === 0 && shown.friends.length === 0 && <NothingFoundNote text={NO_FRIENDS_TEXT} />}
      {shown?.friends.map((friend, i) => (
        <UserRow key={`${friend.username}-${i}`} user={friend} plays={presenceText(presence, friend.username)} withPremium={false} />
      ))}
      <div className="pages-list" role="group" aria-label="Страницы списка друзей">
        {Array.from({ length: pages }, (_, i) => (
          <button
            key={i}
            type="button"
            className={`pages-list-page${shown?.page === i ? ' current' : ''}`}
            aria-label={`Страница ${i + 1}`}
            aria-current={shown?.page === i ? 'page' : undefined}
            onClick={() => load(i)}
          >
            {i + 1}
          </button>
        ))}
      </div>
    </div>
  );
}

interface FriendRequest {
  id: unknown;
  sender: UserInfo;
}

export function FriendRequestsList() {
  const [requests, setRequests] = useState<FriendRequest[] | undefined>(undefined);
  const [loading, setLoading] = useState(true);
  const [unreachable, setUnreachable] = useState(false);
  // Raised by "Повторить": the request once more.
  const [attempt, setAttempt] = useState(0);

  useEffect(() => {
    setLoading(true);
    setUnreachable(false);
    apiClient
      .get<unknown>(REQUESTS_PATH)
      .then(({ data }) => {
        const list = (Array.isArray(data) ? data : []).filter((r): r is FriendRequest => isUser((r as FriendRequest | null)?.sender));
        setRequests(list);
        void mergeCachedUsers(list.map((r) => r.sender));
      })
      .catch((error: unknown) => {
        console.error('users/friends/requests/received:', describeError(error));
        setUnreachable(noAnswer(error));
      })
      .finally(() => setLoading(false));
  }, [attempt]);

  return (
    <div className="friends-block-content">
      <h2 className="index-page-block-title">
        Заявки в друзья
        {loading && <Spinner />}
      </h2>
      {unreachable && !loading && requests === undefined && <ServiceUnreachableNote onRetry={() => setAttempt((n) => n + 1)} />}
      {!loading && requests?.length === 0 && <NothingFoundNote text={NO_REQUESTS_TEXT} />}
      {requests?.map((request, i) => (
        <UserRow key={`${String(request.id)}-${i}`} user={request.sender}>
          <div className="friend-requests-buttons">
            <AcceptRequestButton username={request.sender.username} />
          </div>
        </UserRow>
      ))}
    </div>
  );
}

type AcceptState = 'ready' | 'sending' | 'accepted' | 'failed';
const ACCEPT_LABELS: Record<Exclude<AcceptState, 'sending'>, string> = {
  ready: 'Принять',
  accepted: 'Заявка принята',
  failed: 'Ошибка',
};

export function AcceptRequestButton({ username }: { username: string }) {
  const [state, setState] = useState<AcceptState>('ready');
  const press = (event: MouseEvent) => {
    // The row around opens the sender's profile; the button must not.
    event.stopPropagation();
    const segment = userSegment(username);
    if (state !== 'ready' || !segment) return;
    setState('sending');
    apiClient
      .put(`users/friends/requests/${segment}`)
      .then(() => setState('accepted'))
      .catch((error: unknown) => {
        console.error('accept request:', describeError(error));
        setState('failed');
      });
  };
  return (
    <button
      type="button"
      className="accept-request-button"
      aria-label={state === 'sending' ? 'Принимаем заявку' : `${ACCEPT_LABELS[state]}: ${username}`}
      onClick={press}
    >
      {state === 'sending' ? <Spinner /> : ACCEPT_LABELS[state]}
    </button>
  );
}
