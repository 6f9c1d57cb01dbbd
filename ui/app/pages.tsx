import type { ComponentType } from 'react';
import { AnimePage } from '../catalogue/AnimePage';
import { HomePage } from '../catalogue/HomePage';
import { MyListPage } from '../catalogue/MyListPage';
import { SearchPage } from '../catalogue/SearchPage';
import { KodikPlayerPage } from '../playback/KodikPlayerPage';
import { PlayerPage } from '../playback/PlayerPage';
import { SettingsPage } from '../settings/SettingsPage';
import { FriendsPage } from '../social/FriendsPage';
import { ProfilePage } from '../social/ProfilePage';
import { LoadingPage } from '../core/LoadingPage';
import type { RootState } from '../core/store';
import type { PageId } from '../core/types';

// `regionName`: the page's name as the store knows it when the page arrives,
// for a page that would otherwise draw its heading only later.
export type Page = ComponentType & { regionName?: (state: RootState) => string | undefined };
export type PageTable = Partial<Record<PageId, Page>>;

// Page id -> page component. Each page is added here as it is built; an id
// without an entry shows the frame with the sidebar and nothing else.
export const PAGES: PageTable = {
  loading: LoadingPage,
  index: HomePage,
  anime: AnimePage,
  player: PlayerPage,
  'player-kodik': KodikPlayerPage,
  search: SearchPage,
  my: MyListPage,
  settings: SettingsPage,
  friends: FriendsPage,
  profile: ProfilePage,
};

// The players fill the window below the title bar; the sidebar would lie over
// their left edge (the embedded player's time code and controls among it).
export const WITHOUT_SIDEBAR: ReadonlySet<string> = new Set(['player', 'player-kodik']);

// Own keys only: "constructor" or "toString" as a page id must not find
// Object.prototype members.
export function pageFor(table: PageTable, id: string): Page | undefined {
  return Object.hasOwn(table, id) ? table[id as PageId] : undefined;
}
