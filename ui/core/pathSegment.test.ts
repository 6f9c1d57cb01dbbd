import { describe, expect, it } from 'vitest';
import { pathSegment } from './pathSegment';

describe('pathSegment', () => {
  it.each([
    { text: 'kira', segment: 'kira' },
    { text: 'ki/r a?', segment: 'ki%2Fr%20a%3F' },
    { text: '...', segment: '...' },
    { text: '.hidden', segment: '.hidden' },
    { text: '%2e%2e', segment: '%252e%252e' },
    { text: '.', segment: undefined },
    { text: '..', segment: undefined },
    { text: '', segment: undefined },
    { text: undefined, segment: undefined },
  ])('$text gives $segment', ({ text, segment }) => {
    expect(pathSegment(text)).toBe(segment);
  });

  it('every segment it gives stays where it was put when the address is resolved', () => {
    for (const text of ['kira', '...', '.x', 'a/..', '%2e%2e', '.', '..']) {
      const segment = pathSegment(text);
      if (segment === undefined) continue;
      expect(new URL(`users/info/${segment}`, 'https://api.test/v1/').pathname).toBe(`/v1/users/info/${segment}`);
    }
  });
});
