import { describe, expect, it } from 'vitest';
import { episodeBadges, hasBackEntry, menuContentClasses, menuPanelClasses, panelOpacity, translationBadges, translationKind } from './menuLogic';
import { qualityShortName, type AvailabilityEntry } from './sources';

describe('panel classes', () => {
  it.each([
    { state: 'menu', panel: 'settings video_obj', content: 'video_obj_content menu', back: false },
    { state: 'speed', panel: 'settings video_obj speed', content: 'video_obj_content', back: true },
    { state: 'quality', panel: 'settings video_obj quality', content: 'video_obj_content', back: true },
    { state: 'other', panel: 'settings video_obj other', content: 'video_obj_content', back: true },
    { state: 'test', panel: 'settings video_obj', content: 'video_obj_content', back: true },
    { state: 'episodes', panel: 'settings video_obj episodes', content: 'video_obj_content', back: false },
    { state: 'translations', panel: 'settings video_obj translations', content: 'video_obj_content', back: false },
    { state: '', panel: undefined, content: undefined, back: false },
    { state: 'constructor', panel: undefined, content: undefined, back: false },
    { state: 'Menu', panel: undefined, content: undefined, back: false },
  ])('"$state": panel "$panel", content "$content", back entry $back', ({ state, panel, content, back }) => {
    expect(menuPanelClasses(state)).toBe(panel);
    expect(menuContentClasses(state)).toBe(content);
    expect(hasBackEntry(state)).toBe(back);
  });
});

describe('panel opacity follows the controls, capped at 1', () => {
  it.each([
    { ui: 10, opacity: 1 },
    { ui: 1, opacity: 1 },
    { ui: 0.52, opacity: 0.52 },
    { ui: 0, opacity: 0 },
    { ui: -0.04, opacity: -0.04 },
  ])('uiOpacity $ui draws at $opacity', ({ ui, opacity }) => expect(panelOpacity(ui)).toBe(opacity));
});

describe('qualityShortName', () => {
  it.each([
    { quality: 1080, name: '1080p' },
    { quality: 2160, name: '2160p' },
    { quality: 480, name: '480p' },
    { quality: 900, name: '900p' },
  ])('$quality is "$name"', ({ quality, name }) => expect(qualityShortName(quality)).toBe(name));
});

const entry = (translation: string, episode: number, quality: number, anime_id = 7): AvailabilityEntry => ({ translation, episode, anime_id, quality });

describe('episode badges: this translation, this episode, this anime', () => {
  const ep2 = { number: 2, anime_id: 7 };
  it.each([
    { name: 'nothing listed', list: [], title: 'AniDUB', uhd: false, fullHd: false },
    { name: '2160 in this translation', list: [entry('AniDUB', 2, 2160)], title: 'AniDUB', uhd: true, fullHd: false },
    { name: '1080 in this translation', list: [entry('AniDUB', 2, 1080)], title: 'AniDUB', uhd: false, fullHd: true },
    { name: 'both', list: [entry('AniDUB', 2, 1080), entry('AniDUB', 2, 2160)], title: 'AniDUB', uhd: true, fullHd: true },
    { name: '2160 only in another translation', list: [entry('Studio Band', 2, 2160)], title: 'AniDUB', uhd: false, fullHd: false },
    { name: '2160 of another episode', list: [entry('AniDUB', 3, 2160)], title: 'AniDUB', uhd: false, fullHd: false },
    { name: '2160 of another anime', list: [entry('AniDUB', 2, 2160, 8)], title: 'AniDUB', uhd: false, fullHd: false },
    { name: '720 is no badge', list: [entry('AniDUB', 2, 720)], title: 'AniDUB', uhd: false, fullHd: false },
    { name: 'no current translation', list: [entry('AniDUB', 2, 2160)], title: undefined, uhd: false, fullHd: false },
  ])('$name', ({ list, title, uhd, fullHd }) => {
    expect(episodeBadges(list, ep2, title)).toEqual({ uhd, fullHd });
  });
});

describe('translation badges: this translation in any episode', () => {
  it.each([
    { name: 'nothing listed', list: [], uhd: false, fullHd: false },
    { name: '2160 in some episode', list: [entry('Studio Band', 9, 2160)], uhd: true, fullHd: false },
    { name: '1080 in some episode', list: [entry('Studio Band', 1, 1080)], uhd: false, fullHd: true },
    { name: 'both, in different episodes', list: [entry('Studio Band', 1, 1080), entry('Studio Band', 4, 2160)], uhd: true, fullHd: true },
    { name: 'only other translations', list: [entry('AniDUB', 1, 2160), entry('AniDUB', 1, 1080)], uhd: false, fullHd: false },
    { name: 'title compared exactly', list: [entry('studio band', 1, 2160)], uhd: false, fullHd: false },
  ])('$name', ({ list, uhd, fullHd }) => {
    expect(translationBadges(list, 'Studio Band')).toEqual({ uhd, fullHd });
  });
});

describe('translation kind', () => {
  it.each([
    { note: 'subtitles', text: 'Субтитры' },
    { note: 'voice', text: 'Озвучка' },
    { note: undefined, text: 'Озвучка' },
    { note: 'Subtitles', text: 'Озвучка' },
  ])('note $note is "$text"', ({ note, text }) => expect(translationKind(note)).toBe(text));
});
