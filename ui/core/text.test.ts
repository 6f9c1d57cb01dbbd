import { describe, expect, it } from 'vitest';
import { formatPlaybackTime, padTwo, stripLinkMarkup } from './text';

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
