import { describe, expect, it, vi } from 'vitest';
import { isAnime, isEpisode, isUserRecord, keepValid } from './records';

const good = { id: 5, titles: { russian: 'Клинок' } };

describe('isAnime', () => {
  it.each([
    { name: 'the least a card needs', value: good, ok: true },
    { name: 'with every drawn member', value: { ...good, description: 'd', poster: 'p', horizontal_poster: null, score: 8.1, rating: 'pg_13', season: 'fall_2020', genres: [{ name: 'Драма' }], uhd: true }, ok: true },
    { name: 'null', value: null, ok: false },
    { name: 'a text', value: 'Клинок', ok: false },
    { name: 'a list', value: [good], ok: false },
    { name: 'only an id', value: { id: 999999 }, ok: false },
    { name: 'an id as text', value: { ...good, id: '5' }, ok: false },
    { name: 'id 0', value: { ...good, id: 0 }, ok: false },
    { name: 'a fractional id', value: { ...good, id: 1.5 }, ok: false },
    { name: 'titles null', value: { ...good, titles: null }, ok: false },
    { name: 'a title that is a number', value: { ...good, titles: { russian: 7 } }, ok: false },
    { name: 'a description that is a number', value: { ...good, description: 7 }, ok: false },
    { name: 'a poster that is an object', value: { ...good, poster: {} }, ok: false },
    { name: 'a score as text', value: { ...good, score: '9' }, ok: false },
    { name: 'genres not a list', value: { ...good, genres: 'Драма' }, ok: false },
    { name: 'a genre that is null', value: { ...good, genres: [null] }, ok: false },
  ])('$name: $ok', ({ value, ok }) => {
    expect(isAnime(value)).toBe(ok);
  });
});

describe('isEpisode and isUserRecord', () => {
  it.each([
    { check: isEpisode, value: { number: 3, translations: [] }, ok: true },
    { check: isEpisode, value: { number: 3 }, ok: true },
    { check: isEpisode, value: { number: '3' }, ok: false },
    { check: isEpisode, value: { number: NaN }, ok: false },
    { check: isEpisode, value: { number: 3, translations: {} }, ok: false },
    { check: isEpisode, value: null, ok: false },
    { check: isUserRecord, value: { id: 'u-1', username: 'kira' }, ok: true },
    { check: isUserRecord, value: { id: 7, username: 'kira' }, ok: true },
    { check: isUserRecord, value: { id: 'u-1' }, ok: false },
    { check: isUserRecord, value: { username: 'kira' }, ok: false },
    { check: isUserRecord, value: ['kira'], ok: false },
  ])('$check.name($value): $ok', ({ check, value, ok }) => {
    expect(check(value)).toBe(ok);
  });
});

describe('keepValid', () => {
  it('keeps the good records in their order and writes one line for the bad ones', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const other = { id: 6, titles: { russian: 'Другой' } };
    expect(keepValid([null, good, { id: 999999 }, 'text', other], isAnime, 'home_0.json')).toEqual([good, other]);
    expect(warn.mock.calls).toEqual([['home_0.json: 3 bad record(s) dropped']]);
    expect(keepValid([good], isAnime, 'x')).toEqual([good]);
    expect(keepValid({ 0: good }, isAnime, 'x')).toEqual([]);
    expect(warn).toHaveBeenCalledTimes(1);
  });
});
