// Shared records. Records from the service are kept whole as received, so
// each type names the members the UI reads and lets the rest pass through.

export type PageId =
  | 'loading'
  | 'index'
  | 'my'
  | 'search'
  | 'anime'
  | 'player'
  | 'player-kodik'
  | 'friends'
  | 'profile'
  | 'settings';

export interface Anime extends Record<string, unknown> {
  id: number;
  titles?: { russian?: string } & Record<string, unknown>;
  description?: string;
  poster?: string;
  horizontal_poster?: string;
  uhd?: boolean;
  score?: number;
  rating?: string;
  genres?: Array<{ name: string } & Record<string, unknown>>;
  season?: string;
  banned?: boolean;
}

export interface HomeList {
  title: string;
  animes: Anime[];
}

export interface WatchSave {
  animeId: number;
  episode: number;
  time: number;
}

export interface PageProps extends Record<string, unknown> {
  id?: number;
  watch_save?: WatchSave;
  username?: string;
}

export interface UserInfo extends Record<string, unknown> {
  id: string;
  username: string;
  level?: number;
  sub?: unknown;
  subscriptions?: Array<{ endDate: string } & Record<string, unknown>>;
}

export interface InternetInfo extends Record<string, unknown> {
  country?: string;
  city?: string;
  ip?: string;
}

export interface Translation extends Record<string, unknown> {
  title: string;
  note?: string;
}

export interface Episode extends Record<string, unknown> {
  ID: string | number;
  number: number;
  season?: number;
  picture?: string;
  anime_id?: number;
  translations?: Array<{ translation: Translation } & Record<string, unknown>>;
}

export interface VideoSource extends Record<string, unknown> {
  quality: number;
  src?: string;
  srcName?: string;
  tags?: string[];
}

export interface Skip extends Record<string, unknown> {
  id: string | number;
  from: number;
  to: number;
  momentType?: string;
  translation?: string;
  moderated?: boolean;
}
