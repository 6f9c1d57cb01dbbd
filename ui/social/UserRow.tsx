import type { ReactNode } from 'react';
import { Avatar } from '../core/Avatar';
import { useAppDispatch } from '../core/store';
import type { UserInfo } from '../core/types';
import { avatarUrl, openProfile } from './users';

export interface UserRowProps {
  user: UserInfo;
  // A presence line in place of the tags; the tags then lose the Premium badge.
  plays?: string;
  withPremium?: boolean;
  children?: ReactNode;
}

// One user in a list; a click anywhere but on the row's own buttons opens the profile.
export function UserRow({ user, plays, withPremium = true, children }: UserRowProps) {
  const dispatch = useAppDispatch();
  return (
    <div className="friends-block-element" onClick={() => openProfile(dispatch, user.username)}>
      <Avatar className="friends-block-element-avatar" url={avatarUrl(user.username)} username={user.username} />
      <div className="friends-block-element-main-info">
        {/* The name is the row's control for keys and screen readers; the
            rest of the row answers the pointer. */}
        <button
          type="button"
          className="friends-block-element-main-info-username plain-button"
          aria-label={`${user.username}, профиль`}
          onClick={(event) => {
            event.stopPropagation();
            openProfile(dispatch, user.username);
          }}
        >
          {user.username}
        </button>
        {plays ? (
          <div className="friends-block-element-main-info-plays">{plays}</div>
        ) : (
          <div className="friends-block-element-main-info-tags">
            <span>{`${String(user.level ?? 0)} уровень`}</span>
            {withPremium && user.sub === true && <span className="premium">PREMIUM</span>}
          </div>
        )}
      </div>
      {children}
    </div>
  );
}
