import { describe, expect, it } from 'vitest';
import type { ProgressContext } from './playerLogic';
import { placeAcrossTranslations } from './translationPlace';

const choice = (anime: number | undefined, episode: number | undefined, translation: string | undefined): ProgressContext => ({
  anime: anime === undefined ? undefined : { id: anime },
  episode: episode === undefined ? undefined : { number: episode },
  translation: translation === undefined ? undefined : { title: translation },
});

describe('placeAcrossTranslations', () => {
  it.each<[string, ProgressContext, ProgressContext, number, number | undefined]>([
    ['the same episode in another translation keeps the place', choice(5, 3, 'AniDUB'), choice(5, 3, 'Studio Band'), 131.2, 131.2],
    ['the same translation again is no change of recording', choice(5, 3, 'AniDUB'), choice(5, 3, 'AniDUB'), 131.2, undefined],
    ['another episode starts over', choice(5, 3, 'AniDUB'), choice(5, 4, 'Studio Band'), 131.2, undefined],
    ['the same number of another title starts over', choice(5, 3, 'AniDUB'), choice(6, 3, 'Studio Band'), 131.2, undefined],
    ['nothing chosen before: the first load of the visit', choice(undefined, undefined, undefined), choice(5, 3, 'AniDUB'), 131.2, undefined],
    ['nothing played yet', choice(5, 3, 'AniDUB'), choice(5, 3, 'Studio Band'), 0, undefined],
    ['a position that is not a number', choice(5, 3, 'AniDUB'), choice(5, 3, 'Studio Band'), NaN, undefined],
  ])('%s', (_name, before, after, position, expected) => {
    expect(placeAcrossTranslations(before, after, position)).toBe(expected);
  });
});
