// What the friends and profile pages share: user records as the service
// sends them, the media host's pictures of a user, and opening a profile.
import { appConfig } from '../core/native';
import { pictureAddress } from '../core/userPictures';
import { setPage, setPageProps, type AppDispatch } from '../core/store';
import type { UserInfo } from '../core/types';
import { userSegment } from './rules';

export { avatarUrl, plainAvatarUrl } from '../core/NavigationSidebar';

export const plainBannerUrl = (username: string) => `${appConfig().mediaUrl}media/userbanner/${userSegment(username) ?? ''}`;
export const bannerUrl = (username: string) => pictureAddress(plainBannerUrl(username));

// A record is usable only with a name; everything else in a list is skipped.
export function isUser(value: unknown): value is UserInfo {
  return value !== null && typeof value === 'object' && typeof (value as UserInfo).username === 'string';
}

export function openProfile(dispatch: AppDispatch, username: string) {
  dispatch(setPageProps({ username }));
  dispatch(setPage('profile'));
}

// Presence of several users in one request; each name is encoded on its own.
export const presencePath = (usernames: string[]) => `events/presense?users=${usernames.map(encodeURIComponent).join(',')}`;
