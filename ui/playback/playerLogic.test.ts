import Hls from 'hls.js';
import { describe, expect, it } from 'vitest';
import {
  END_MARGIN_S,
  ENGINE_OPTIONS,
  MESSAGES,
  fadeTick,
  isProgressiveFile,
  focusedControlTakes,
  keyAction,
  progressSaveBody,
  qualityBadge,
  resumePlace,
  seekTarget,
  timelineCursorLabel,
  unplayableMessage,
  watchReport,
} from './playerLogic';

describe('seekTarget', () => {
  it.each([
    ['0 moves to the start', 0, 1420, 0],
    ['beyond the duration stops at it', 5000, 1420, 1420],
    ['a fraction rounds to a whole second', 12.6, 1420, 13],
    ['a fraction rounds down below .5', 12.4, 1420, 12],
    ['below 0 stops at 0', -15, 1420, 0],
    ['an unknown duration bounds at 3599', 5000, 3599, 3599],
    ['not a number is ignored', Number.NaN, 1420, undefined],
    ['a text is ignored', '30' as unknown as number, 1420, undefined],
  ])('%s', (_name, seconds, duration, expected) => {
    expect(seekTarget(seconds, duration)).toBe(expected);
  });
});

describe('keyAction', () => {
  it.each([
    ['f', false, 'fullscreen'],
    ['F', false, 'fullscreen'],
    ['а', false, 'fullscreen'],
    ['А', false, 'fullscreen'],
    ['Escape', false, undefined],
    ['Escape', true, 'fullscreen'],
    [' ', false, 'playOrPause'],
    ['ArrowLeft', false, 'back'],
    ['ArrowRight', false, 'forward'],
    ['ArrowUp', false, 'volumeUp'],
    ['ArrowDown', false, 'volumeDown'],
    ['m', false, 'mute'],
    ['M', false, 'mute'],
    ['ь', false, 'mute'],
    ['Ь', false, 'mute'],
    ['Backspace', false, 'leave'],
    ['Backspace', true, 'leave'],
    ['k', false, undefined],
    ['Enter', true, undefined],
  ])('"%s" (fullscreen %s) → %s', (key, fullscreen, action) => {
    expect(keyAction(key, fullscreen)).toBe(action);
  });
});

describe('fadeTick', () => {
  it('counts down by 0.04 while playing, rests at 0, and jumps to 10 when paused', () => {
    let opacity = 10;
    let ticks = 0;
    let visible = 0;
    for (let next = fadeTick(opacity, false); next !== undefined; next = fadeTick(opacity, false)) {
      opacity = next;
      ticks++;
      if (Math.min(opacity, 1) >= 1) visible = ticks;
      if (ticks > 1000) break;
    }
    // 2.25 s fully visible, gone after 2.5 s of 10 ms ticks.
    expect(visible).toBe(225);
    expect(ticks).toBe(250);
    expect(opacity).toBeLessThanOrEqual(0);
    expect(fadeTick(opacity, true)).toBe(10);
    expect(fadeTick(3, true)).toBe(10);
  });
});

describe('messages and addresses', () => {
  it.each([
    [undefined, MESSAGES.notFound],
    ['', MESSAGES.notFound],
    ['only_sub', MESSAGES.onlySub],
    ['only_auth', MESSAGES.onlyAuth],
    ['https://x/a.m3u8', undefined],
  ])('%j gives %j', (src, message) => {
    expect(unplayableMessage(src)).toBe(message);
  });

  it.each([
    ['https://x/ep1/480.mp4', true],
    ['https://x/ep1/480/index.m3u8', false],
    ['https://x/video.mp4?x=1', false],
  ])('%s is a file the element plays itself: %s', (src, file) => {
    expect(isProgressiveFile(src)).toBe(file);
  });

  it('keeps the engine options of the bounded buffer', () => {
    expect(ENGINE_OPTIONS).toEqual({
      autoStartLoad: true,
      enableWorker: true,
      lowLatencyMode: false,
      progressive: true,
      startFragPrefetch: true,
      capLevelToPlayerSize: true,
      maxBufferLength: 30,
      maxMaxBufferLength: 60,
      maxBufferSize: 60_000_000,
      maxBufferHole: 0.5,
      backBufferLength: 60,
      frontBufferFlushThreshold: 60,
      fragLoadPolicy: expect.any(Object),
      playlistLoadPolicy: expect.any(Object),
    });
  });

  it.each(['fragLoadPolicy', 'playlistLoadPolicy'] as const)('%s keeps the engine\'s attempts and timeouts, and waits at most 4 s between tries', (name) => {
    const ours = ENGINE_OPTIONS[name]!.default;
    const engines = Hls.DefaultConfig[name].default;
    expect(ours).toEqual({ ...engines, errorRetry: { ...engines.errorRetry, maxRetryDelayMs: 4000 } });
    expect(engines.errorRetry!.maxRetryDelayMs).toBe(8000);
  });

  it.each([
    [720, 'HD'],
    [1080, 'HD'],
    [2160, '4K'],
    [480, undefined],
    [undefined, undefined],
  ])('quality %s carries the badge %s', (quality, badge) => {
    expect(qualityBadge(quality)).toBe(badge);
  });
});

describe('resumePlace', () => {
  const length = 60;
  it.each<[string, number, number, number]>([
    ['the start', 0, length, 0],
    ['the middle', 30, length, 30],
    ['just before the last seconds', length - END_MARGIN_S - 1, length, length - END_MARGIN_S - 1],
    ['within the last seconds', length - END_MARGIN_S, length, 0],
    ['a second before the end', length - 1, length, 0],
    ['the end', length, length, 0],
    ['a second past the end', length + 1, length, 0],
    ['far past the end (12:34 of a 60 s episode)', 754, length, 0],
    ['a length not known yet', 754, NaN, 754],
    ['a place that is not a number', NaN, length, 0],
    ['a place before the start', -3, length, 0],
  ])('%s', (_name, saved, duration, place) => {
    expect(resumePlace(saved, duration)).toBe(place);
  });
});

describe('progress reports', () => {
  const anime = { id: 14, titles: { russian: 'Дневник алхимика' } };
  it('rounds the times and names the episode and translation', () => {
    const context = { anime, episode: { number: 3 }, translation: { title: 'AniDUB' } };
    expect(progressSaveBody(context, 95.6, 150.04)).toEqual({ anime_id: 14, number: 3, translation: 'AniDUB', time: 96, duration: 150 });
    expect(watchReport(context, 95.4)).toEqual({
      key: 'send_watch_data',
      value: { anime_id: 14, episode: 3, translation: 'AniDUB', time: 95, agent: 'Desktop App', anime_title: 'Дневник алхимика' },
    });
  });

  it('uses 0 and "???" for what is missing and leaves the translation out', () => {
    const context = { anime: undefined, episode: undefined, translation: undefined };
    const body = progressSaveBody(context, 1, 2);
    expect(body).toEqual({ anime_id: 0, number: 0, time: 1, duration: 2 });
    expect('translation' in body).toBe(false);
    expect(watchReport(context, 1).value).toEqual({ anime_id: 0, episode: 0, time: 1, agent: 'Desktop App', anime_title: '???' });
  });
});

describe('timelineCursorLabel', () => {
  const skips = [
    { id: 1, from: 10, to: 40, momentType: 'opening' },
    { id: 2, from: 30, to: 50, momentType: 'recap' },
  ];
  it.each([
    [5, '00:05'],
    [10, '00:10 (opening)'],
    [35, '00:35 (opening)'],
    [45, '00:45 (recap)'],
    [3725, '01:02:05'],
    [Number.NaN, '~'],
  ])('%s s reads %s', (seconds, label) => {
    expect(timelineCursorLabel(seconds, skips)).toBe(label);
  });
});

describe('focusedControlTakes', () => {
  const make = (html: string) => {
    document.body.innerHTML = html;
    return document.querySelector('[data-target]');
  };
  it.each([
    { name: 'Space on a button', html: '<button data-target>x</button>', key: ' ', taken: true },
    { name: 'Enter on a button', html: '<button data-target>x</button>', key: 'Enter', taken: true },
    { name: 'm on a button is still the player key', html: '<button data-target>x</button>', key: 'm', taken: false },
    { name: 'an arrow on a button is still the player key', html: '<button data-target>x</button>', key: 'ArrowLeft', taken: false },
    { name: 'an arrow on a slider', html: '<div role="slider" tabindex="0" data-target></div>', key: 'ArrowLeft', taken: true },
    { name: 'Home on a slider', html: '<div role="slider" tabindex="0" data-target></div>', key: 'Home', taken: true },
    { name: 'f on a slider is still the player key', html: '<div role="slider" tabindex="0" data-target></div>', key: 'f', taken: false },
    { name: 'an arrow in a menu', html: '<div role="menu"><button role="menuitem" data-target>x</button></div>', key: 'ArrowDown', taken: true },
    { name: 'Escape in a menu', html: '<div role="menu"><button role="menuitem" data-target>x</button></div>', key: 'Escape', taken: true },
    { name: 'any key in a field', html: '<input data-target>', key: 'f', taken: true },
    { name: 'Space on the player region', html: '<div tabindex="-1" role="region" data-target></div>', key: ' ', taken: false },
    { name: 'no target', html: '', key: ' ', taken: false },
  ])('$name: $taken', ({ html, key, taken }) => {
    expect(focusedControlTakes(make(html) ?? window, key)).toBe(taken);
  });
});
