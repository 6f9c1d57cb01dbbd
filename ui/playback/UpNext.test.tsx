import { act, fireEvent, screen } from '@testing-library/react';
import { Provider } from 'react-redux';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { AppStore } from '../core/store';
import type { Episode } from '../core/types';
import { renderWithProviders, stateWith } from '../test/render';
import { UP_NEXT_MS, UP_NEXT_TICK_MS, UpNext, countdownStep, playedToEnd } from './UpNext';

const ep = (number: number, ...titles: string[]): Episode => ({ ID: 700 + number, number, anime_id: 7, translations: titles.map((title) => ({ translation: { title } })) });
// Episode 3 has no AniDUB; episode 4 is the last.
const episodes = [ep(1, 'AniDUB', 'X'), ep(2, 'AniDUB'), ep(3, 'Studio Band'), ep(4, 'Studio Band')];

describe('playedToEnd', () => {
  it.each<[string, number, number, boolean, boolean]>([
    ['stopped at the length', 150, 150, true, true],
    ['stopped a frame before it', 149.6, 150, true, true],
    ['paused a second before it', 149, 150, true, false],
    ['still playing at the length', 150, 150, false, false],
    ['the length not known yet', 3599, 3599, true, false],
    ['no length', 0, 0, true, false],
    ['a position that is not a number', NaN, 150, true, false],
  ])('%s', (_name, time, duration, paused, expected) => {
    expect(playedToEnd(time, duration, paused)).toBe(expected);
  });
});

describe('countdownStep', () => {
  it.each<[number, boolean, number]>([
    [UP_NEXT_MS, false, UP_NEXT_MS - UP_NEXT_TICK_MS],
    [UP_NEXT_MS, true, UP_NEXT_MS],
    [50, false, 0],
  ])('from %d, hidden %s: %d', (remaining, hidden, expected) => {
    expect(countdownStep(remaining, hidden)).toBe(expected);
  });
});

const common = (store: AppStore) => store.getState().common.common;
const advance = (ms: number) => act(() => vi.advanceTimersByTime(ms));
let visibility: DocumentVisibilityState = 'visible';

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.clear();
  visibility = 'visible';
  vi.spyOn(document, 'visibilityState', 'get').mockImplementation(() => visibility);
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  localStorage.clear();
});

function mount(current: number, translation: string, { on = true, ended = true } = {}) {
  if (on) localStorage.setItem('autoplay_next_episode', 'true');
  const view = renderWithProviders(<UpNext ended={ended} />, {
    preloadedState: stateWith({ currentEpisodes: episodes, currentEpisode: episodes[current - 1], currentTranslation: { title: translation } }),
  });
  return { ...view, card: () => screen.queryByRole('region') };
}

describe('the up-next card', () => {
  it.each<[string, number, string, { on?: boolean; ended?: boolean }]>([
    ['the setting off: the end starts nothing', 1, 'AniDUB', { on: false }],
    ['not at the end', 1, 'AniDUB', { ended: false }],
    ['the last episode', 4, 'Studio Band', {}],
  ])('is not shown: %s', (_name, current, translation, options) => {
    const { store, card } = mount(current, translation, options);
    expect(card()).toBeNull();
    advance(UP_NEXT_MS * 2);
    expect(common(store).currentEpisode?.number).toBe(current);
  });

  it('names the next episode, takes the keys on "Отмена", and starts it after 5 s in the same translation', () => {
    const { store, card } = mount(1, 'AniDUB');
    expect(card()?.getAttribute('aria-labelledby')).toBeTruthy();
    expect(screen.getByRole('region', { name: 'Следующая серия: 2 серия' })).toBeTruthy();
    expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Отмена' }));
    expect(screen.getByRole('button', { name: 'Смотреть сейчас' })).toBeTruthy();
    expect(card()?.textContent).toContain('Начнётся через 5 с');
    advance(2000);
    expect(card()?.textContent).toContain('Начнётся через 3 с');
    advance(UP_NEXT_MS - 2000 - UP_NEXT_TICK_MS);
    expect(common(store).currentEpisode?.number).toBe(1);
    advance(UP_NEXT_TICK_MS);
    expect(common(store).currentEpisode?.number).toBe(2);
    expect(common(store).currentTranslation?.title).toBe('AniDUB');
  });

  it('takes the next episode\'s own default translation when it lacks the current one', () => {
    const { store } = mount(1, 'X');
    expect(screen.getByRole('region', { name: 'Следующая серия: 2 серия, AniDUB' })).toBeTruthy();
    advance(UP_NEXT_MS);
    expect(common(store).currentEpisode?.number).toBe(2);
    expect(common(store).currentTranslation?.title).toBe('AniDUB');
  });

  it('names the other translation when the next episode lacks the current one', () => {
    const { store } = mount(2, 'AniDUB');
    expect(screen.getByRole('region', { name: 'Следующая серия: 3 серия, Studio Band' })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Смотреть сейчас' }));
    expect(common(store).currentEpisode?.number).toBe(3);
    expect(common(store).currentTranslation?.title).toBe('Studio Band');
  });

  it.each<[string, () => void]>([
    ['"Отмена"', () => fireEvent.click(screen.getByRole('button', { name: 'Отмена' }))],
    ['Escape', () => fireEvent.keyDown(screen.getByRole('button', { name: 'Отмена' }), { key: 'Escape' })],
  ])('%s takes the card away and nothing starts', (_name, cancel) => {
    const { store, card } = mount(1, 'AniDUB');
    advance(1000);
    cancel();
    expect(card()).toBeNull();
    advance(UP_NEXT_MS * 2);
    expect(common(store).currentEpisode?.number).toBe(1);
  });

  it('comes again at a later end after a cancel', () => {
    const { store, card, rerender } = mount(1, 'AniDUB');
    fireEvent.click(screen.getByRole('button', { name: 'Отмена' }));
    rerender(
      <Provider store={store}>
        <UpNext ended={false} />
      </Provider>,
    );
    rerender(
      <Provider store={store}>
        <UpNext ended />
      </Provider>,
    );
    expect(card()).not.toBeNull();
    advance(UP_NEXT_MS);
    expect(common(store).currentEpisode?.number).toBe(2);
  });

  it('holds the countdown while the window is hidden', () => {
    const { store, card } = mount(1, 'AniDUB');
    advance(1000);
    visibility = 'hidden';
    advance(UP_NEXT_MS * 3);
    expect(common(store).currentEpisode?.number).toBe(1);
    expect(card()?.textContent).toContain('Начнётся через 4 с');
    visibility = 'visible';
    advance(UP_NEXT_MS - 1000 - UP_NEXT_TICK_MS);
    expect(common(store).currentEpisode?.number).toBe(1);
    advance(UP_NEXT_TICK_MS);
    expect(common(store).currentEpisode?.number).toBe(2);
  });
});
