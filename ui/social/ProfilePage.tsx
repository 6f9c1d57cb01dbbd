import { useEffect, useRef, useState, type ChangeEvent } from 'react';
import { Avatar } from '../core/Avatar';
import { PageHeading, useWindowTitle } from '../core/a11y';
import { apiClient, describeError } from '../core/api';
import { getCachedUser, putCachedUser } from '../core/cache';
import { Icon } from '../core/icons';
import { siteAddress, openExternal } from '../core/signIn';
import { Spinner } from '../core/Spinner';
import { selectPageProps, selectUserInfo, useAppSelector } from '../core/store';
import type { UserInfo } from '../core/types';
import {
  FRIENDSHIP_LABELS,
  activeSubscription,
  friendshipStep,
  isFriendshipStatus,
  presenceText,
  subscriptionUntilText,
  userSegment,
  type FriendshipStatus,
} from './rules';
import { uploadProfileImage, type ProfileImageKind } from './upload';
import { avatarUrl, bannerUrl, isUser, plainAvatarUrl, plainBannerUrl, presencePath } from './users';
import { onPictureReplaced, pictureReplaced } from '../core/userPictures';
import '../catalogue/catalogue.css';
import './social.css';

// Nothing for a name that cannot be a path segment: such a name is no user.
const under = (prefix: string, username: string): string | undefined => {
  const segment = userSegment(username);
  return segment && prefix + segment;
};
export const userInfoPath = (username: string) => under('users/info/', username);
export const friendshipStatusPath = (username: string) => under('users/friends/status/', username);

const background = (url: string) => ({ backgroundImage: `url(${JSON.stringify(url)})` });

// The user named by the page: the signed-in one straight from the store,
// anyone else from the users cache first and then from the service.
function useShownUser(username: string | undefined, me: UserInfo | null | undefined): UserInfo | undefined {
  const [user, setUser] = useState<UserInfo | undefined>(undefined);
  useEffect(() => {
    // A new signed-in record keeps the user on screen; a new name does not.
    setUser((shown) => (shown && shown.username === username ? shown : undefined));
    if (!username) return;
    if (me && username === me.username) {
      setUser(me);
      return;
    }
    const path = userInfoPath(username);
    if (!path) return;
    // A user named by an earlier value, or answers after the page is gone, must not land.
    let current = true;
    let fresh = false;
    getCachedUser(username)
      .then((cached) => current && !fresh && isUser(cached) && setUser(cached))
      .catch(() => {});
    apiClient
      .get<unknown>(path)
      .then(({ data }) => {
        if (!isUser(data)) return;
        void putCachedUser(data);
        if (!current) return;
        fresh = true;
        setUser(data);
      })
      .catch((error: unknown) => console.error('users/info:', describeError(error)));
    return () => {
      current = false;
    };
  }, [username, me]);
  return user;
}

// Asked once per shown user; a failure leaves the activity line empty.
function usePresence(username: string | undefined): unknown[] | undefined {
  const [held, setHeld] = useState<{ username: string; records: unknown[] } | undefined>(undefined);
  const asked = useRef<string | undefined>(undefined);
  useEffect(() => {
    if (!username || asked.current === username) return;
    asked.current = username;
    let current = true;
    apiClient
      .get<unknown>(presencePath([username]))
      .then(({ data }) => current && setHeld({ username, records: Array.isArray(data) ? data : [] }))
      .catch((error: unknown) => console.error('events/presense:', describeError(error)));
    return () => {
      current = false;
    };
  }, [username]);
  return held && held.username === username ? held.records : undefined;
}

export function ProfilePage() {
  const pageProps = useAppSelector(selectPageProps);
  const me = useAppSelector(selectUserInfo);
  const username = typeof pageProps?.username === 'string' ? pageProps.username : undefined;
  const user = useShownUser(username, me);
  const presence = usePresence(user?.username);
  // A replaced picture is drawn from its new address at once.
  const [, redraw] = useState(0);
  useEffect(() => onPictureReplaced(() => redraw((n) => n + 1)), []);

  useWindowTitle(username ? `Профиль ${username}` : 'Профиль');
  if (!user) {
    return (
      <div className="index-block profile-block" aria-busy="true">
        <Spinner />
      </div>
    );
  }
  const own = me != null && user.id === me.id;
  const subscription = activeSubscription(user);
  return (
    <div className="index-block profile-block">
      <div className="profile-banner">
        <div className="profile-banner-image" style={background(bannerUrl(user.username))} />
        {own && <ImageChangeButton kind="banner" username={user.username} />}
      </div>
      <div className="profile-avatar-block">
        <div className="profile-avatar-avatar">
          <Avatar className="profile-avatar-avatar-image" url={avatarUrl(user.username)} username={user.username} />
          {own && <ImageChangeButton kind="avatar" username={user.username} />}
        </div>
        <div className="profile-avatar-block-info">
          <div className="profile-avatar-block-info-username">
            <PageHeading title={`Профиль ${user.username}`} className="profile-username-heading">
              <span className="visually-hidden">Профиль </span>
              <span className="at">@</span>
              {user.username}
            </PageHeading>
            {own && (
              <span className="hint">
                <Icon name="arrow_left_alt" />
                это ваше имя пользователя
              </span>
            )}
          </div>
          <div className="profile-element-main-info-plays">{presence ? presenceText(presence) : ''}</div>
          {me != null && user.username !== me.username && (
            <div className="profile-avatar-block-info-buttons">
              <FriendshipButton key={user.username} username={user.username} />
            </div>
          )}
        </div>
      </div>
      <div className="profile-under-cards-block">
        <div className="profile-card level">
          <div className="profile-card-word" data-word="Уровень" aria-hidden="true" />
          <div className="profile-card-row top" />
          <div className="profile-card-row">
            <span>Уровень</span>
            <span>{String(user.level ?? 0)}</span>
          </div>
        </div>
        <button
          type="button"
          className={`profile-card plain-button ${subscription ? 'sub' : 'unsub'}`}
          aria-label={`Premium ${subscriptionUntilText(subscription)}, открыть на сайте`}
          onClick={() => void openExternal(siteAddress('premium')).catch(() => {})}
        >
          <div className="profile-card-word" data-word="Premium" aria-hidden="true" />
          <div className="profile-card-row top">
            <span>{subscriptionUntilText(subscription)}</span>
          </div>
          <div className="profile-card-row">
            <span>Premium</span>
          </div>
        </button>
      </div>
    </div>
  );
}

export function FriendshipButton({ username }: { username: string }) {
  const [status, setStatus] = useState<FriendshipStatus | undefined>(undefined);
  // One press at a time: a second press while one runs would send twice.
  const busy = useRef(false);

  useEffect(() => {
    const path = friendshipStatusPath(username);
    if (!path) return;
    let current = true;
    apiClient
      .get<unknown>(path)
      .then(({ data }) => {
        if (!isFriendshipStatus(data)) throw new TypeError('unknown friendship status');
        if (current) setStatus(data);
      })
      .catch((error: unknown) => console.error('users/friends/status:', describeError(error)));
    return () => {
      current = false;
    };
  }, [username]);

  if (!status) return <Spinner />;
  const press = () => {
    const step = friendshipStep(status);
    const segment = userSegment(username);
    if (!step || !segment || busy.current) return;
    busy.current = true;
    apiClient
      .request({ method: step.method, url: step.path(segment) })
      .then(() => setStatus(step.next))
      .catch((error: unknown) => console.error('friendship:', describeError(error)))
      .finally(() => (busy.current = false));
  };
  return (
    <button type="button" className="friendship-button" onClick={press}>
      {FRIENDSHIP_LABELS[status]}
    </button>
  );
}

const ACCEPTS: Record<ProfileImageKind, string> = { banner: 'image/png, image/jpeg, image/webp', avatar: 'image/*' };

// BannerChangeButton and AvatarChangeButton: a see-through file picker over
// the picture, above an overlay that shows on hover.
const CHANGE_NAMES: Record<ProfileImageKind, string> = { banner: 'Сменить баннер', avatar: 'Сменить аватар' };

// The see-through picker takes the pointer; keys reach the picker through the
// overlay, a real button that shows while it has the focus.
export function ImageChangeButton({ kind, username }: { kind: ProfileImageKind; username: string }) {
  const input = useRef<HTMLInputElement>(null);
  const change = (event: ChangeEvent<HTMLInputElement>) => {
    const input = event.target;
    void uploadProfileImage(kind, input.files?.[0]).then((taken) => {
      if (taken) pictureReplaced(kind === 'banner' ? plainBannerUrl(username) : plainAvatarUrl(username));
    });
    // The same file picked again is a new upload.
    input.value = '';
  };
  return (
    <>
      <button
        type="button"
        className={kind === 'banner' ? 'profile-banner-change' : 'profile-avatar-change'}
        aria-label={CHANGE_NAMES[kind]}
        onClick={() => input.current?.click()}
      >
        <Icon name="image" />
      </button>
      <input
        ref={input}
        className={`profile-file-input ${kind}-file-input`}
        type="file"
        accept={ACCEPTS[kind]}
        aria-label={CHANGE_NAMES[kind]}
        tabIndex={-1}
        onChange={change}
      />
    </>
  );
}
