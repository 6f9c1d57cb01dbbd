import { describe, expect, it } from 'vitest';
import { NOUNS, countOf, formatPlaybackTime, padTwo, stripLinkMarkup } from './text';

describe('stripLinkMarkup', () => {
  it.each([
    [undefined, ''],
    [null, ''],
    ['', ''],
    ['plain text', 'plain text'],
    ['Герой [[Наруто]] идёт домой', 'Герой Наруто идёт домой'],
    ['[character=42]Наруто[/character] вернулся', 'Наруто вернулся'],
    ['[[a]] and [[b]]', 'a and b'],
    ['drop [this] keep', 'drop  keep'],
    ['open [ bracket', 'open  bracket'],
    ['stray ] and [', 'stray  and '],
    ['[[x]y]]', 'y'],
    ['[[]]', ''],
  ])('%j -> %j', (input, expected) => {
    expect(stripLinkMarkup(input)).toBe(expected);
  });
});

describe('formatPlaybackTime', () => {
  it.each([
    [754, '12:34'],
    [3725, '01:02:05'],
    [0, '00:00'],
    [59, '00:59'],
    [60, '01:00'],
    [3599, '59:59'],
    [3600, '01:00:00'],
    [360000, '100:00:00'],
    [754.9, '12:34'],
    [-1, '~'],
    [-0.5, '~'],
    [NaN, '~'],
    [Infinity, '~'],
    ['754', '~'],
    [undefined, '~'],
    [null, '~'],
  ])('%j -> %j', (seconds, expected) => {
    expect(formatPlaybackTime(seconds)).toBe(expected);
  });
});

describe('padTwo', () => {
  it.each([
    [0, '00'],
    [7, '07'],
    [12, '12'],
    [123, '123'],
    ['', ''],
    ['a', '0a'],
    ['ab', 'ab'],
  ])('%j -> %j', (value, expected) => {
    expect(padTwo(value)).toBe(expected);
  });
});

describe('countOf', () => {
  it.each([
    [0, NOUNS.translation, '0 озвучек'],
    [1, NOUNS.translation, '1 озвучка'],
    [2, NOUNS.translation, '2 озвучки'],
    [4, NOUNS.translation, '4 озвучки'],
    [5, NOUNS.translation, '5 озвучек'],
    [11, NOUNS.translation, '11 озвучек'],
    [12, NOUNS.translation, '12 озвучек'],
    [14, NOUNS.translation, '14 озвучек'],
    [21, NOUNS.translation, '21 озвучка'],
    [22, NOUNS.translation, '22 озвучки'],
    [25, NOUNS.translation, '25 озвучек'],
    [101, NOUNS.translation, '101 озвучка'],
    [111, NOUNS.translation, '111 озвучек'],
    [1.5, NOUNS.translation, '1.5 озвучки'],
    [1, NOUNS.episode, '1 эпизод'],
    [3, NOUNS.episode, '3 эпизода'],
    [7, NOUNS.episode, '7 эпизодов'],
    [1, NOUNS.friend, '1 друг'],
    [2, NOUNS.friend, '2 друга'],
    [10, NOUNS.friend, '10 друзей'],
    [31, NOUNS.result, '31 результат'],
    [0, NOUNS.result, '0 результатов'],
    [3, NOUNS.user, '3 пользователя'],
    [13, NOUNS.user, '13 пользователей'],
  ])('%d with %j -> %j', (count, noun, expected) => {
    expect(countOf(count, noun)).toBe(expected);
  });
});
