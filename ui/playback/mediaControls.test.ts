import { describe, expect, it } from 'vitest';
import type { Anime, Episode } from '../core/types';
import { mediaSession, type MediaElementState, type MediaStoreState } from './mediaControls';

const anime: Anime = { id: 14, titles: { russian: 'Город' }, poster: 'https://media.example/p/14.jpg' };
const dub = { title: 'AniDUB', note: 'voice' };
const sub = { title: 'Субтитры', note: 'sub' };
const ep = (number: number, ...translations: Array<typeof dub>): Episode => ({
  ID: number,
  number,
  anime_id: 14,
  translations: translations.map((translation) => ({ translation })),
});
// Episode 3 has no AniDUB: after episode 2 in AniDUB it comes in its own translation.
const episodes = [ep(1, dub, sub), ep(2, dub, sub), ep(3, sub)];

const store = (over: Partial<MediaStoreState> = {}): MediaStoreState => ({
  anime,
  episode: episodes[0],
  episodes,
  translation: dub,
  source: 'http://127.0.0.1/hls/14/1/master.m3u8',
  imageProxy: 'https://img.example/proxy?url=',
  ...over,
});
const playing: MediaElementState = { hasMedia: true, paused: false, buffering: false, time: 96.4, duration: 150.5, rate: 1, volume: 0.75 };
const idle: MediaElementState = { hasMedia: false, paused: true, buffering: false, time: 0, duration: NaN, rate: 1, volume: 0.75 };

describe('what the desktop media controls show', () => {
  it('names the anime, the episode in its translation and the poster', () => {
    expect(mediaSession(store(), playing)).toEqual({
      track: '14-1-AniDUB',
      title: 'Город',
      artist: '1 серия (AniDUB)',
      artUrl: 'https://img.example/proxy?url=media.example/p/14.jpg',
      length: 150.5,
      status: 'playing',
      position: 96.4,
      rate: 1,
      stalled: false,
      volume: 0.75,
      canPlay: true,
      canPause: true,
      canSeek: true,
      canGoNext: true,
      canGoPrevious: false,
    });
  });

  type Row = [label: string, store: MediaStoreState, element: MediaElementState, expected: object | null];
  const rows: Row[] = [
    ['first episode: next is offered', store(), playing, { status: 'playing', canGoNext: true, canGoPrevious: false }],
    ['last episode in this translation: the next one in another', store({ episode: episodes[1] }), playing, { track: '14-2-AniDUB', canGoNext: true }],
    ['last episode of the list', store({ episode: episodes[2], translation: sub }), playing, { artist: '3 серия (Субтитры)', canGoNext: false }],
    ['paused', store(), { ...playing, paused: true }, { status: 'paused', canPlay: true, canPause: true }],
    ['waiting for data', store(), { ...playing, buffering: true }, { status: 'playing', stalled: true }],
    // The Premium-only message: a source left on the element must not read as playing.
    ['Premium-only source', store({ source: 'only_sub' }), playing, { status: 'stopped', canPlay: false, canPause: false, canSeek: false, length: 0, position: 0, canGoNext: true }],
    ['sign-in-only source', store({ source: 'only_auth' }), playing, { status: 'stopped', canPlay: false }],
    ['nothing found', store({ source: undefined }), idle, { status: 'stopped', canPlay: false, canSeek: false, canGoNext: true }],
    ['sources still loading', store(), idle, { status: 'stopped', canPlay: false, length: 0 }],
    ['length not yet known', store(), { ...playing, duration: NaN }, { length: 0, canSeek: true }],
    ['live length', store(), { ...playing, duration: Infinity }, { length: 0 }],
    ['no Russian title', store({ anime: { ...anime, titles: {} } }), playing, { title: '???' }],
    ['no poster', store({ anime: { ...anime, poster: undefined } }), playing, { artUrl: '' }],
    ['no translation', store({ translation: undefined }), playing, { artist: '1 серия', track: '14-1-', canGoNext: true }],
    ['no anime', store({ anime: undefined }), playing, null],
    ['no episode', store({ episode: undefined }), playing, null],
  ];
  it.each(rows)('%s', (_label, s, element, expected) => {
    const session = mediaSession(s, element);
    if (expected === null) expect(session).toBeNull();
    else expect(session).toMatchObject(expected);
  });
});
