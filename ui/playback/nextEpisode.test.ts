import { describe, expect, it } from 'vitest';
import { makeStore } from '../core/store';
import type { Episode } from '../core/types';
import { goToNextEpisode, nextEpisodeChoice, nextEpisodeLabel } from './nextEpisode';

const ep = (number: number, ...titles: string[]): Episode => ({
  ID: 100 + number,
  number,
  anime_id: 7,
  translations: titles.map((title) => ({ translation: { title } })),
});
// Episode 4 lacks AniDUB; episode 5 has it again; 7 is the last.
const list = [ep(1, 'AniDUB', 'X'), ep(2, 'AniDUB'), ep(3, 'AniDUB', 'Y'), ep(4, 'Y', 'Studio Band'), ep(5, 'AniDUB'), ep(6, 'Y'), ep(7)];
const ALT = 'AniLibria.TV';

describe('nextEpisodeChoice', () => {
  it.each<[string, number | undefined, string | undefined, { number: number; translation?: string; label: string } | undefined]>([
    ['the next number in the same translation', 1, 'AniDUB', { number: 2, label: '2 серия' }],
    ['only in other translations: the preferred one of them', 3, 'AniDUB', { number: 4, translation: 'Studio Band', label: '4 серия, Studio Band' }],
    ['only in others, none preferred: the first', 5, 'AniDUB', { number: 6, translation: 'Y', label: '6 серия, Y' }],
    ['back in the same translation after a gap', 4, 'AniDUB', { number: 5, label: '5 серия' }],
    ['no current episode counts as 0', undefined, 'AniDUB', { number: 1, label: '1 серия' }],
    ['the true last episode', 7, 'AniDUB', undefined],
    ['the next number in no translation at all', 6, 'Y', { number: 7, label: '7 серия' }],
  ])('%s', (_name, current, title, expected) => {
    const currentEpisode = list.find((e) => e.number === current);
    const next = nextEpisodeChoice(currentEpisode, list, title === undefined ? undefined : { title }, ALT);
    if (expected === undefined) return expect(next).toBeUndefined();
    expect(next?.episode.number).toBe(expected.number);
    expect(next?.switched).toBe(expected.translation !== undefined);
    expect(next?.translation?.title).toBe(expected.translation);
    expect(nextEpisodeLabel(next!)).toBe(expected.label);
  });

  it('gives nothing without a list', () => {
    expect(nextEpisodeChoice(list[0], undefined, { title: 'AniDUB' })).toBeUndefined();
  });
});

describe('goToNextEpisode', () => {
  it.each([
    ['keeps the translation when the next episode has it', 1, 'AniDUB', 'AniDUB'],
    ['takes the next episode\'s own default otherwise', 3, 'AniDUB', 'Studio Band'],
  ])('%s', (_name, current, title, expected) => {
    const store = makeStore();
    const next = nextEpisodeChoice(list[current - 1], list, { title }, ALT)!;
    store.dispatch({ type: 'common/setCurrentTranslation', payload: { title } });
    goToNextEpisode(store.dispatch, next);
    const state = store.getState().common.common;
    expect(state.currentEpisode?.number).toBe(current + 1);
    expect(state.currentTranslation?.title).toBe(expected);
  });
});
