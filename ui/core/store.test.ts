import type { UnknownAction } from '@reduxjs/toolkit';
import { describe, expect, it } from 'vitest';
import { stateWith } from '../test/render';
import {
  addHomeBlock,
  initialCommonFields,
  makeStore,
  selectCurrentAnime,
  selectCurrentEpisode,
  selectCurrentEpisodes,
  selectCurrentPage,
  selectCurrentPageLoading,
  selectCurrentQualities,
  selectCurrentQuality,
  selectCurrentTranslation,
  selectFullscreen,
  selectHomePageLists,
  selectInternetInfo,
  selectPageProps,
  selectPlayerMessage,
  selectSkips,
  selectUserInfo,
  setCurrentAnime,
  setCurrentEpisode,
  setCurrentEpisodes,
  setCurrentQualities,
  setCurrentQuality,
  setCurrentTranslation,
  setFullscreen,
  setInternetInfo,
  setPage,
  setPage2,
  setPageProps,
  setPlayerMessage,
  setSkips,
  setUserInfo,
  type CommonFields,
  type RootState,
} from './store';
import type { Anime, HomeList } from './types';

const anime = (id: number): Anime => ({ id, titles: { russian: `Тайтл ${id}` } });
const list = (title: string, ...ids: number[]): HomeList => ({ title, animes: ids.map(anime) });

// Every field away from its initial value, so a setter that writes the
// wrong field, or resets others, shows up.
const busy: CommonFields = {
  fullscreen: true,
  currentPage: 'anime',
  currentPageLoading: 'anime',
  pageProps: { id: 7 },
  currentAnime: anime(7),
  currentEpisodes: [{ ID: 'e1', number: 1 }],
  currentEpisode: { ID: 'e1', number: 1 },
  currentTranslation: { title: 'AniDUB', note: 'voice' },
  currentQualities: [{ quality: 720, src: 'a.m3u8' }],
  currentQuality: { quality: 720, src: 'a.m3u8' },
  skips: [{ id: 1, from: 0, to: 90 }],
  playerMessage: 'old message',
  homePageLists: [list('Популярное', 1)],
  userInfo: { id: 'u1', username: 'kira', level: 3 },
  internetInfo: { country: 'DE', city: 'Berlin', ip: '10.0.0.1' },
};

const fieldsOf = (state: RootState) => state.common.common;

describe('setters that touch one field', () => {
  const rows: Array<{ name: string; field: keyof CommonFields; action: UnknownAction; value: unknown }> = [];
  const row = (field: keyof CommonFields, make: (v: never) => UnknownAction, ...values: unknown[]) => {
    for (const value of values) {
      const action = make(value as never);
      rows.push({ name: `${action.type}(${JSON.stringify(value) ?? 'nothing'})`, field, action, value });
    }
  };
  row('fullscreen', setFullscreen, false);
  row('currentPage', setPage2, 'search', 'player');
  row('pageProps', setPageProps, { username: 'mio' }, undefined);
  row('currentAnime', setCurrentAnime, anime(8), undefined);
  row('currentEpisodes', setCurrentEpisodes, [{ ID: 'e2', number: 2 }], undefined);
  row('currentEpisode', setCurrentEpisode, { ID: 'e2', number: 2 }, undefined);
  row('currentTranslation', setCurrentTranslation, { title: 'Crunchyroll', note: 'subtitles' }, undefined);
  row('currentQualities', setCurrentQualities, [{ quality: 1080, src: 'b.m3u8' }], undefined);
  row('currentQuality', setCurrentQuality, { quality: 1080, src: 'b.m3u8' }, undefined);
  row('skips', setSkips, [{ id: 2, from: 1300, to: 1390 }], undefined);
  row('playerMessage', setPlayerMessage, 'Ошибка', '');
  row('userInfo', setUserInfo, { id: 'u2', username: 'mio' }, null, undefined);
  row('internetInfo', setInternetInfo, { country: 'RU', city: 'Kazan', ip: '10.0.0.2' });

  it.each(rows)('$name stores the payload as is and leaves every other field', ({ field, action, value }) => {
    const store = makeStore(stateWith(busy));
    const before = fieldsOf(store.getState());
    store.dispatch(action);
    const after = fieldsOf(store.getState());

    expect(after[field]).toStrictEqual(value);
    for (const key of Object.keys(before) as Array<keyof CommonFields>) {
      if (key !== field) expect(after[key], key).toBe(before[key]);
    }
  });
});

describe('page change actions', () => {
  it('setPage shows the loading page and remembers the target; setPage2 ends on a page', () => {
    const store = makeStore(stateWith(busy));
    store.dispatch(setPage('friends'));
    expect(fieldsOf(store.getState())).toEqual({ ...busy, currentPage: 'loading', currentPageLoading: 'friends' });

    store.dispatch(setPage2('friends'));
    expect(fieldsOf(store.getState())).toEqual({ ...busy, currentPage: 'friends', currentPageLoading: 'friends' });
  });

  it.each([
    ['a record', { id: 7, watch_save: { animeId: 7, episode: 2, time: 31 } }, { username: 'mio' }],
    ['nothing', { id: 7 }, undefined],
  ])('setPageProps with %s replaces the record whole', (_, previous, next) => {
    const store = makeStore(stateWith({ pageProps: previous }));
    store.dispatch(setPageProps(next));
    expect(selectPageProps(store.getState())).toStrictEqual(next);
  });

  it('setPageProps can be issued with no argument', () => {
    const store = makeStore(stateWith({ pageProps: { id: 1 } }));
    store.dispatch(setPageProps());
    expect(selectPageProps(store.getState())).toBeUndefined();
  });
});

describe('addHomeBlock', () => {
  it.each([
    { name: 'into an empty store', lists: [], add: list('B', 9), titles: ['B'] },
    { name: 'a new title', lists: [list('A', 1)], add: list('B', 9), titles: ['A', 'B'] },
    { name: 'the last title again', lists: [list('A', 1), list('B', 2)], add: list('B', 9), titles: ['A', 'B'] },
    {
      name: 'the first title again',
      lists: [list('A', 1), list('B', 2), list('C', 3)],
      add: list('A', 9),
      titles: ['B', 'C', 'A'],
    },
    { name: 'over duplicates already present', lists: [list('A', 1), list('B', 2), list('A', 3)], add: list('A', 9), titles: ['B', 'A'] },
    { name: 'an empty list over a full one', lists: [list('A', 1, 2)], add: list('A'), titles: ['A'] },
  ])('$name: old entries of the title go, the new one is last', ({ lists, add, titles }) => {
    const store = makeStore(stateWith({ homePageLists: lists }));
    store.dispatch(addHomeBlock(add));
    const after = selectHomePageLists(store.getState());

    expect(after.map((l) => l.title)).toEqual(titles);
    expect(after.at(-1)).toBe(add);
    expect(new Set(after.map((l) => l.title)).size).toBe(after.length);
    // Lists of other titles are kept as they were.
    for (const kept of after.slice(0, -1)) expect(lists).toContain(kept);
  });
});

describe('initial state and selectors', () => {
  it('a fresh store shows the home page signed out with nothing loaded', () => {
    const state = makeStore().getState();
    expect(Object.keys(state)).toEqual(['common']);
    expect(Object.keys(state.common)).toEqual(['common']);
    expect(state.common.common).toEqual({
      fullscreen: false,
      currentPage: 'index',
      currentPageLoading: 'index',
      pageProps: {},
      homePageLists: [],
    });
  });

  it.each([
    ['fullscreen', selectFullscreen],
    ['currentPage', selectCurrentPage],
    ['currentPageLoading', selectCurrentPageLoading],
    ['pageProps', selectPageProps],
    ['currentAnime', selectCurrentAnime],
    ['currentEpisodes', selectCurrentEpisodes],
    ['currentEpisode', selectCurrentEpisode],
    ['currentTranslation', selectCurrentTranslation],
    ['currentQualities', selectCurrentQualities],
    ['currentQuality', selectCurrentQuality],
    ['skips', selectSkips],
    ['playerMessage', selectPlayerMessage],
    ['homePageLists', selectHomePageLists],
    ['userInfo', selectUserInfo],
    ['internetInfo', selectInternetInfo],
  ] as const)('select %s returns that field unchanged', (field, select) => {
    const state = stateWith(busy);
    expect(select(state)).toBe(state.common.common[field]);
    expect(initialCommonFields).toHaveProperty(field);
  });
});
