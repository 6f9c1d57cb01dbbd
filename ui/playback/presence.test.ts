import { describe, expect, it } from 'vitest';
import { playerPresenceTexts } from './presence';

describe('player presence texts', () => {
  const forty = 'Восхождение героя щита: второй сезон ТВ'.padEnd(40, '!');
  it.each([
    ['a 40-character title is cut to 32, 4К appended', { titles: { russian: forty }, uhd: true }, `Смотрит ${forty.slice(0, 32)} в 4К`],
    ['no 4К without uhd', { titles: { russian: 'Атака титанов' }, uhd: false }, 'Смотрит Атака титанов'],
    ['no Russian title', { titles: {}, uhd: true }, 'Смотрит  в 4К'],
    ['no anime at all', undefined, 'Смотрит '],
    ['emoji are never split', { titles: { russian: '😀'.repeat(40) } }, `Смотрит ${'😀'.repeat(32)}`],
  ])('player: %s', (_label, anime, details) => {
    const [d, state] = playerPresenceTexts(anime, 7, 'AniDUB');
    expect(d).toBe(details);
    expect(state).toBe('7 серия (AniDUB)');
  });
});
