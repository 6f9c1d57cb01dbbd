import { pathSegment } from './pathSegment';
import { useState, type FocusEvent, type MouseEvent } from 'react';
import { Avatar } from './Avatar';
import './chrome.css';
import { useAppDispatch, useAppSelector } from './hooks';
import { Icon, type IconName } from './icons';
import { appConfig } from './native';
import { signOut } from './session';
import { selectCurrentPage, selectUserInfo, setPage, setPageProps } from './store';
import type { PageId, UserInfo } from './types';
import { pictureAddress } from './userPictures';

export const NAV_ENTRIES: ReadonlyArray<{ icon: IconName; label: string; page: PageId }> = [
  { icon: 'search', label: 'Поиск', page: 'search' },
  { icon: 'home', label: 'Главная', page: 'index' },
  { icon: 'bookmark', label: 'Библиотека', page: 'my' },
  { icon: 'group_search', label: 'Друзья', page: 'friends' },
];

const cx = (...names: Array<string | false>) => names.filter(Boolean).join(' ');

// The user name is one path segment of the avatar address; a name that
// cannot be one leaves the segment empty, as a missing name does.
export const plainAvatarUrl = (username: string | undefined) =>
  `${appConfig().mediaUrl}media/user/${pathSegment(username) ?? ''}/60`;
export const avatarUrl = (username: string | undefined) => pictureAddress(plainAvatarUrl(username));

export function NavigationSidebar() {
  const currentPage = useAppSelector(selectCurrentPage);
  const userInfo = useAppSelector(selectUserInfo);
  const dispatch = useAppDispatch();
  const [pointerOver, setPointerOver] = useState(false);
  // A key that brings the focus in opens the sidebar as the pointer does, so
  // the focused control is never one scaled to nothing.
  const [focusInside, setFocusInside] = useState(false);
  const hovered = pointerOver || focusInside;
  const focusLeaves = (event: FocusEvent<HTMLElement>) => {
    if (!event.currentTarget.contains(event.relatedTarget as Node | null)) setFocusInside(false);
  };

  return (
    <nav
      className={cx('navigation', focusInside && 'focus-inside')}
      aria-label="Меню"
      onMouseEnter={() => setPointerOver(true)}
      onMouseLeave={() => setPointerOver(false)}
      onFocus={() => setFocusInside(true)}
      onBlur={focusLeaves}
    >
      <div className="navigation-content">
        <div className="navigation-content-group" />
        <div className={cx('navigation-content-group', hovered && 'hover')}>
          {NAV_ENTRIES.map(({ icon, label, page }) => (
            <button
              key={page}
              type="button"
              className={cx('navigation-button', currentPage === page && 'active')}
              aria-label={label}
              aria-current={currentPage === page ? 'page' : undefined}
              onClick={() => dispatch(setPage(page))}
            >
              <Icon name={icon} />
              <span className={cx('closed_no_display', hovered && 'hover')}>{label}</span>
            </button>
          ))}
        </div>
        <div className="navigation-content-group">
          {userInfo && <UserBox user={userInfo} hovered={hovered} />}
        </div>
      </div>
    </nav>
  );
}

function UserBox({ user, hovered }: { user: UserInfo; hovered: boolean }) {
  const dispatch = useAppDispatch();
  const [overSettings, setOverSettings] = useState(false);
  const open = (page: PageId) => {
    dispatch(setPageProps({ username: user.username }));
    dispatch(setPage(page));
  };
  // The controls' clicks are theirs alone, not also the box's.
  const control = (action: () => void) => (e: MouseEvent) => {
    e.stopPropagation();
    action();
  };

  return (
    <div
      className={cx('nav-user', 'closed_no_display', hovered && 'hover')}
      onClick={() => {
        if (!overSettings) open('profile');
      }}
    >
      <button
        type="button"
        className="nav-user-left plain-button"
        aria-label={`Мой профиль: ${user.username ?? ''}`}
        onClick={control(() => open('profile'))}
      >
        <Avatar className="nav-user-avatar" url={avatarUrl(user.username)} username={user.username} />
        <div className="nav-user-info">
          <div className="nav-user-info-username">{user.username}</div>
          {user.sub ? (
            <div className="nav-subscription-premium">PREMIUM</div>
          ) : (
            <div className="nav-user-info-info">{`${user.level ?? 0} уровень`}</div>
          )}
        </div>
      </button>
      <div className="nav-user-right">
        <button
          type="button"
          className="nav-user-exit nav-user-settings"
          aria-label="Настройки"
          title="Настройки"
          onMouseEnter={() => setOverSettings(true)}
          onMouseLeave={() => setOverSettings(false)}
          onClick={control(() => open('settings'))}
        >
          <Icon name="settings" />
        </button>
        <button type="button" className="nav-user-exit" aria-label="Выйти из аккаунта" title="Выйти из аккаунта" onClick={control(() => dispatch(signOut()))}>
          <Icon name="logout" />
        </button>
      </div>
    </div>
  );
}
