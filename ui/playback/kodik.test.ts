import { describe, expect, it } from 'vitest';
import { MAX_ADDRESS_LENGTH, MAX_TITLE_LENGTH, initialKodikProgress, kodikFrame, kodikSaveBody, kodikUpdate, type MessageLike } from './kodik';

const playerWindow = { name: 'the embedded player' };
const otherWindow = { name: 'another frame' };
const frame = { src: 'https://kodik.example/serial/14/720p', origin: 'https://kodik.example' };
const from = (data: unknown, source: unknown = playerWindow, origin = frame.origin): MessageLike => ({ data, source, origin });
const episode = (value: unknown) => ({ key: 'kodik_player_current_episode', value });

describe('which window messages count', () => {
  it.each([
    ['a position', from({ key: 'kodik_player_time_update', value: 61.4 }), { time: 61.4 }],
    ['a position as text', from({ key: 'kodik_player_time_update', value: '12.5' }), { time: 12.5 }],
    ['a duration', from({ key: 'kodik_player_duration_update', value: 1420 }), { duration: 1420 }],
    ['the episode and translation', from(episode({ episode: 4, translation: { id: 609, title: 'AniDUB' } })), { episode: 4, translation: 'AniDUB' }],
    ['an episode number as text', from(episode({ episode: '7', translation: { title: 'Studio Band' } })), { episode: 7, translation: 'Studio Band' }],
  ])('takes %s from the player', (_name, message, expected) => {
    expect(kodikUpdate(message, playerWindow, frame)).toEqual(expected);
  });

  it.each([
    ['another frame at the same origin', from({ key: 'kodik_player_time_update', value: 5000 }, otherWindow)],
    ['the player window at another origin (it navigated away)', from({ key: 'kodik_player_time_update', value: 5000 }, playerWindow, 'https://evil.example')],
    ['a sender without a window', from({ key: 'kodik_player_time_update', value: 5000 }, null)],
    ['an unknown key', from({ key: 'kodik_player_volume', value: 3 })],
    ['a text instead of an object', from('{"key":"kodik_player_time_update","value":5}')],
    ['no data', from(null)],
    ['a position that is not a number', from({ key: 'kodik_player_time_update', value: 'soon' })],
    ['an empty position', from({ key: 'kodik_player_time_update', value: '' })],
    ['a null position', from({ key: 'kodik_player_time_update', value: null })],
    ['a negative position', from({ key: 'kodik_player_time_update', value: -3 })],
    ['an endless duration', from({ key: 'kodik_player_duration_update', value: Infinity })],
    ['an episode without a translation', from(episode({ episode: 2 }))],
    ['a translation title that is not a text', from(episode({ episode: 2, translation: { title: 9 } }))],
    ['an episode that is not a number', from(episode({ episode: 'two', translation: { title: 'AniDUB' } }))],
    ['episode 0', from(episode({ episode: 0, translation: { title: 'AniDUB' } }))],
    ['a negative episode', from(episode({ episode: -2, translation: { title: 'AniDUB' } }))],
    ['a fractional episode', from(episode({ episode: 2.5, translation: { title: 'AniDUB' } }))],
    ['a fractional episode as text', from(episode({ episode: '3.5', translation: { title: 'AniDUB' } }))],
    ['an episode past the whole numbers a double holds', from(episode({ episode: 2 ** 53, translation: { title: 'AniDUB' } }))],
    ['an oversized translation title', from(episode({ episode: 2, translation: { title: 'x'.repeat(MAX_TITLE_LENGTH + 1) } }))],
  ])('ignores %s', (_name, message) => {
    expect(kodikUpdate(message, playerWindow, frame)).toBeUndefined();
  });

  it('takes nothing while there is no frame, even from a window that posts the right keys', () => {
    const message = from({ key: 'kodik_player_time_update', value: 10 });
    expect(kodikUpdate(message, undefined, frame)).toBeUndefined();
    expect(kodikUpdate(message, playerWindow, undefined)).toBeUndefined();
  });

  it('takes a translation title right at its bound', () => {
    const title = 'я'.repeat(MAX_TITLE_LENGTH);
    expect(kodikUpdate(from(episode({ episode: 1, translation: { title } })), playerWindow, frame)).toEqual({ episode: 1, translation: title });
  });
});

describe('the frame address', () => {
  it.each([
    ['an https address', 'https://kodik.example/serial/14/abc/720p', 'https://kodik.example/serial/14/abc/720p', 'https://kodik.example'],
    ['a loopback http address with a port', 'http://127.0.0.1:40123/serial/14/720p', 'http://127.0.0.1:40123/serial/14/720p', 'http://127.0.0.1:40123'],
    ['an address without a scheme', '//kodik.example/serial/14/720p', 'https://kodik.example/serial/14/720p', 'https://kodik.example'],
    ['an address with a line end', 'https://kodik.example/s\n', 'https://kodik.example/s', 'https://kodik.example'],
  ])('takes %s', (_name, answer, src, origin) => {
    expect(kodikFrame(answer)).toEqual({ src, origin });
  });

  it.each([
    ['a script address', 'javascript:parent.__VELMORA__.invoke("read_json",{filename:"userinfo.json"})'],
    ['the app scheme', 'velmora://localhost/index.html'],
    ['a data document', 'data:text/html,<script>alert(1)</script>'],
    ['a blob', 'blob:https://kodik.example/1'],
    ['a file', 'file:///etc/passwd'],
    ['a relative path', 'serial/14/720p'],
    ['an empty answer', ''],
    ['an object', { link: 'https://kodik.example/' }],
    ['no answer', undefined],
    ['an address over the bound', `https://kodik.example/${'a'.repeat(MAX_ADDRESS_LENGTH)}`],
  ])('refuses %s', (_name, answer) => {
    expect(kodikFrame(answer)).toBeUndefined();
  });

  it('takes an address right at its bound', () => {
    const answer = `https://kodik.example/${'a'.repeat(MAX_ADDRESS_LENGTH - 'https://kodik.example/'.length)}`;
    expect(kodikFrame(answer)?.src).toBe(answer);
  });
});

describe('the save body', () => {
  it('names episode 1 and "Русский" until the player reports an episode', () => {
    expect(kodikSaveBody(14, { ...initialKodikProgress(), time: 30.6, duration: 1419.5 })).toEqual({
      anime_id: 14,
      number: 1,
      translation: 'Русский',
      time: 31,
      duration: 1420,
    });
  });

  it('carries the reported episode and translation, and 0 without a title', () => {
    expect(kodikSaveBody(undefined, { time: 4.4, duration: 0, episode: 4, translation: 'AniDUB' })).toEqual({
      anime_id: 0,
      number: 4,
      translation: 'AniDUB',
      time: 4,
      duration: 0,
    });
  });
});
