import { describe, expect, it } from 'vitest';
import { cardTags, columnsForWidth, darkenColor, isRestrictedCountry, proxiedImage, restrictedCountries } from './rules';

describe('columnsForWidth', () => {
  it.each([
    [0, 1],
    [500, 1],
    [501, 2],
    [900, 2],
    [901, 3],
    [1024, 3],
    [1500, 3],
    [1501, 4],
    [1900, 4],
    [1901, 5],
    [3840, 5],
  ])('%i px -> %i columns', (width, columns) => {
    expect(columnsForWidth(width)).toBe(columns);
  });
});

describe('darkenColor', () => {
  it.each([
    ['#808080', 30, 'rgb(51, 51, 51)'],
    ['#101010', 30, 'rgb(0, 0, 0)'],
    ['#808080', 33, 'rgb(44, 44, 44)'],
    ['#ff8000', 30, 'rgb(178, 51, 0)'],
    ['#ffffff', 0, 'rgb(255, 255, 255)'],
    ['#4e4e4e', 30, 'rgb(1, 1, 1)'],
    ['#4d4d4d', 30, 'rgb(0, 0, 0)'],
    ['', 30, ''],
    [undefined, 30, ''],
    ['#808080', undefined, ''],
  ])('%j by %j -> %j', (color, percent, expected) => {
    expect(darkenColor(color, percent)).toBe(expected);
  });
});

describe('isRestrictedCountry', () => {
  it.each([
    ['RU', true],
    ['ru', true],
    ['Kz', true],
    ['DE', false],
    ['US', false],
    ['', false],
    [undefined, false],
    [null, false],
    ['RUS', false],
  ])('%j -> %j', (country, expected) => {
    expect(isRestrictedCountry(country)).toBe(expected);
  });

  it('holds for exactly the ten listed codes', () => {
    expect([...restrictedCountries].sort()).toEqual(['AM', 'AZ', 'BY', 'KG', 'KZ', 'MD', 'RU', 'TJ', 'UA', 'UZ']);
    expect(restrictedCountries.every(isRestrictedCountry)).toBe(true);
  });
});

describe('cardTags', () => {
  const texts = (anime: Parameters<typeof cardTags>[0]) => cardTags(anime).map((t) => t.text);
  it.each([
    [{ uhd: true, score: 8.7, rating: 'pg_13' }, ['4K', '8.7', '13+']],
    [{ uhd: false, score: 0, rating: 'none' }, []],
    [{ score: -1, rating: '' }, []],
    [{ rating: 'pg' }, ['13+']],
    [{ rating: 'r' }, ['18+']],
    [{ rating: 'r_plus' }, ['18+']],
    [{ rating: 'rx' }, ['18+']],
    [{ rating: 'g' }, []],
    [{ rating: 'toString' }, []],
    [{ uhd: true, score: 7.1, rating: 'kids' }, ['4K', '7.1']],
    [{ uhd: 'true' as unknown as boolean, score: 5 }, ['5']],
  ])('%j -> %j', (anime, expected) => {
    expect(texts(anime)).toEqual(expected);
  });

  it('colours each kind of tag', () => {
    expect(cardTags({ uhd: true, score: 9, rating: 'rx' })).toEqual([
      { text: '4K', background: '#e80031' },
      { text: '9', background: '#05ad61', color: '#000' },
      { text: '18+', background: '#5f6270', color: '#eee' },
    ]);
  });
});

describe('proxiedImage', () => {
  it.each([
    ['https://img.test/p/', 'https://cdn.test/a.png', 'https://img.test/p/cdn.test/a.png'],
    ['https://img.test/p/', 'http://cdn.test/a.png', 'https://img.test/p/http://cdn.test/a.png'],
    ['https://img.test/p/', undefined, ''],
  ])('%j + %j', (prefix, url, expected) => {
    expect(proxiedImage(prefix, url)).toBe(expected);
  });
});
