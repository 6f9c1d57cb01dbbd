// The desktop's media controls (the media panel, media keys, headsets): what
// the player shows there, and the panel's commands back to the player.
import { useEffect, useRef } from 'react';
import { appConfig, invoke, listen, type Unlisten } from '../core/native';
import { useAppDispatch, useAppSelector } from '../core/hooks';
import {
  selectCurrentAnime,
  selectCurrentEpisode,
  selectCurrentEpisodes,
  selectCurrentQuality,
  selectCurrentTranslation,
} from '../core/store';
import type { Anime, Episode, Translation } from '../core/types';
import { proxiedImage } from '../catalogue/rules';
import type { EngineState, PlaybackEngine } from './playbackEngine';
import { unplayableMessage } from './playerLogic';
import { goToNextEpisode, nextEpisodeChoice } from './nextEpisode';

export const MEDIA_UPDATE = 'plugin:media-controls|update';
export const MEDIA_COMMAND_EVENT = 'media-controls://command';

// What the host's media-controls service takes; times in seconds.
export interface MediaSessionReport {
  track: string;
  title: string;
  artist: string;
  artUrl: string;
  length: number;
  status: 'playing' | 'paused' | 'stopped';
  position: number;
  rate: number;
  stalled: boolean;
  volume: number;
  canPlay: boolean;
  canPause: boolean;
  canSeek: boolean;
  canGoNext: boolean;
  canGoPrevious: boolean;
}

// The engine's side of what is shown.
export type MediaElementState = EngineState;

export interface MediaStoreState {
  anime: Anime | undefined;
  episode: Episode | undefined;
  episodes: Episode[] | undefined;
  translation: Translation | undefined;
  source: string | undefined; // the current quality's address
  imageProxy: string;
}

const finiteOr = (value: number, fallback: number) => (Number.isFinite(value) ? value : fallback);

// Null while there is nothing to name. The item is the anime's episode in a
// translation; it can be played, paused and sought only while a playable
// source is on the element (not while sources load, nor under a refusal such
// as the Premium-only message). "Next" is the next-episode button's episode,
// whether or not the current one plays; there is no "previous".
export function mediaSession(store: MediaStoreState, element: MediaElementState): MediaSessionReport | null {
  const { anime, episode, translation } = store;
  if (!anime || !episode) return null;
  const playable = element.hasMedia && unplayableMessage(store.source) === undefined;
  const length = playable ? Math.max(finiteOr(element.duration, 0), 0) : 0;
  const episodeText = `${episode.number} серия`;
  return {
    track: `${anime.id}-${episode.number}-${translation?.title ?? ''}`,
    title: anime.titles?.russian || '???',
    artist: translation ? `${episodeText} (${translation.title})` : episodeText,
    artUrl: proxiedImage(store.imageProxy, anime.poster),
    length,
    status: !playable ? 'stopped' : element.paused ? 'paused' : 'playing',
    position: playable ? Math.max(finiteOr(element.time, 0), 0) : 0,
    rate: element.rate > 0 && Number.isFinite(element.rate) ? element.rate : 1,
    stalled: element.buffering,
    volume: Math.min(Math.max(finiteOr(element.volume, 1), 0), 1),
    canPlay: playable,
    canPause: playable,
    canSeek: playable,
    canGoNext: nextEpisodeChoice(episode, store.episodes, translation) !== undefined,
    canGoPrevious: false,
  };
}

export interface MediaCommand {
  action: 'play' | 'pause' | 'playPause' | 'stop' | 'next' | 'previous' | 'seek';
  track: string;
  position?: number;
}

export interface MediaActions {
  play: () => void;
  pause: () => void;
  playOrPause: () => void;
  seekTo: (seconds: number) => void;
}

// Shows the page's player in the desktop's media controls while the page is
// open and takes the panel's commands; leaving the page removes the player.
// A command for another item than the one shown (an episode already left),
// or arriving after the page went, does nothing.
export function useMediaControls(engine: PlaybackEngine | undefined, actions: MediaActions): void {
  const dispatch = useAppDispatch();
  const anime = useAppSelector(selectCurrentAnime);
  const episode = useAppSelector(selectCurrentEpisode);
  const episodes = useAppSelector(selectCurrentEpisodes);
  const translation = useAppSelector(selectCurrentTranslation);
  const quality = useAppSelector(selectCurrentQuality);

  const store = useRef<MediaStoreState | undefined>(undefined);
  store.current = { anime, episode, episodes, translation, source: quality?.src, imageProxy: appConfig().imageProxy };
  const engineRef = useRef(engine);
  engineRef.current = engine;
  const actionsRef = useRef(actions);
  actionsRef.current = actions;
  const shown = useRef<MediaSessionReport | null>(null);
  const lastSent = useRef('null');
  const report = useRef<() => void>(() => {});
  // False once the page went: nothing may publish the player again.
  const live = useRef(false);

  report.current = () => {
    if (!live.current) return;
    const element: MediaElementState = engineRef.current?.state() ?? { hasMedia: false, paused: true, buffering: false, time: 0, duration: NaN, rate: 1, volume: 1 };
    const session = mediaSession(store.current!, element);
    shown.current = session;
    const text = JSON.stringify(session);
    // A seek to where the player already is changes nothing the panel shows.
    if (text === lastSent.current) return;
    lastSent.current = text;
    invoke(MEDIA_UPDATE, { session }).catch((error: unknown) => console.warn('media controls:', String(error)));
  };

  useEffect(() => {
    live.current = true;
    let gone = false;
    const stop = listen<MediaCommand>(MEDIA_COMMAND_EVENT, ({ payload }) => {
      const session = shown.current;
      if (gone || !session || payload?.track !== session.track) return;
      const act = actionsRef.current;
      switch (payload.action) {
        case 'play':
          return act.play();
        case 'pause':
        case 'stop':
          return act.pause();
        case 'playPause':
          return act.playOrPause();
        case 'seek':
          if (typeof payload.position === 'number') act.seekTo(payload.position);
          return;
        case 'next': {
          const { episode: current, episodes: list, translation: tr } = store.current!;
          const next = nextEpisodeChoice(current, list, tr);
          if (next) goToNextEpisode(dispatch, next);
          return;
        }
      }
    }).catch((error: unknown): Unlisten => {
      console.warn('media controls:', String(error));
      return () => {};
    });
    return () => {
      gone = true;
      live.current = false;
      void stop.then((unlisten) => unlisten());
      shown.current = null;
      lastSent.current = 'null';
      invoke(MEDIA_UPDATE, { session: null }).catch(() => {});
    };
  }, [dispatch]);

  // The engine's changes, from the engine that plays now.
  useEffect(() => {
    if (!engine) return;
    report.current();
    return engine.onChange(() => report.current());
  }, [engine]);

  // What the store names changed: the item, its next episode, its source.
  useEffect(() => report.current(), [anime, episode, episodes, translation, quality]);
}
