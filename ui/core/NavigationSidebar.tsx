import { pathSegment } from './pathSegment';
import { useState, type MouseEvent } from 'react';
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
  const [hovered, setHovered] = useState(false);

  return (
    <nav className="navigation" onMouseEnter={() => setHovered(true)} onMouseLeave={() => setHovered(false)}>
      <div className="navigation-content">
        <div className="navigation-content-group" />
        <div className={cx('navigation-content-group', hovered && 'hover')}>
          {NAV_ENTRIES.map(({ icon, label, page }) => (
            <button
              key={page}
              type="button"
              className={cx('navigation-button', currentPage === page && 'active')}
              aria-label={label}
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
      <div className="nav-user-left">
        <div className="nav-user-avatar" style={{ backgroundImage: `url("${avatarUrl(user.username)}")` }} />
        <div className="nav-user-info">
          <div className="nav-user-info-username">{user.username}</div>
          {user.sub ? (
            <div className="nav-subscription-premium">PREMIUM</div>
          ) : (
            <div className="nav-user-info-info">{`${user.level ?? 0} уровень`}</div>
          )}
        </div>
      </div>
      <div className="nav-user-right">
        <button
          type="button"
          className="nav-user-exit nav-user-settings"
          aria-label="settings"
          onMouseEnter={() => setOverSettings(true)}
          onMouseLeave={() => setOverSettings(false)}
          onClick={control(() => open('settings'))}
        >
          <Icon name="settings" />
        </button>
        <button type="button" className="nav-user-exit" aria-label="logout" onClick={control(() => dispatch(signOut()))}>
          <Icon name="logout" />
        </button>
      </div>
    </div>
  );
}
