// The panel over the video for speed, quality, episode and translation. Which
// panel shows is the page's settingsMenuState; the empty text means none.
import { useEffect, useMemo, useRef, useState, type KeyboardEvent } from 'react';
import { moveInList, restoreFocus } from '../core/focus';
import { useAppDispatch, useAppSelector } from '../core/hooks';
import { Icon } from '../core/icons';
import {
  selectCurrentAnime,
  selectCurrentEpisode,
  selectCurrentEpisodes,
  selectCurrentQualities,
  selectCurrentQuality,
  selectCurrentTranslation,
  setCurrentEpisode,
  setCurrentQuality,
  setCurrentTranslation,
} from '../core/store';
import type { Translation, VideoSource } from '../core/types';
import {
  MENU_ENTRIES,
  OTHER_ENTRIES,
  SPEEDS,
  badgeWords,
  entryName,
  episodeBadges,
  speedLabel,
  hasBackEntry,
  menuContentClasses,
  menuPanelClasses,
  panelOpacity,
  translationBadges,
  translationKind,
  type Badges,
} from './menuLogic';
import { loadAvailability, qualityShortName, sortTranslations, translationsOf, type AvailabilityEntry } from './sources';
import './menu.css';

export interface PlayerSettingsMenuProps {
  settingsMenuState: string;
  setSettingsMenuState: (state: string) => void;
  uiOpacity: number;
  speed: number;
  setSpeed: (speed: number) => void;
  // Tests hand in their own; the page uses the service's list.
  availability?: typeof loadAvailability;
}

const classes = (base: string, active: boolean) => (active ? `${base} active` : base);

// What a screen reader calls each panel.
export const PANEL_NAMES: Record<string, string> = {
  menu: 'Настройки плеера',
  speed: 'Скорость воспроизведения',
  quality: 'Качество',
  other: 'Остальное',
  test: 'Информация для разработчиков',
  episodes: 'Сезоны и серии',
  translations: 'Озвучки',
};

const ITEMS = '[role^="menuitem"]';

// The panel is a menu: it takes the focus when it opens (on the chosen entry
// of a list), arrows move in it, Escape closes it, and the focus goes back to
// the control that opened it.
function useMenuFocus(state: string, setState: (state: string) => void) {
  const panel = useRef<HTMLDivElement>(null);
  const opener = useRef<Element | null>(null);
  const shown = menuPanelClasses(state) !== undefined;
  useEffect(() => {
    if (!shown) return;
    const root = panel.current;
    if (!root) return;
    if (!opener.current) opener.current = root.contains(document.activeElement) ? null : document.activeElement;
    const start = root.querySelector<HTMLElement>(`${ITEMS}[aria-checked="true"]`) ?? root.querySelector<HTMLElement>(ITEMS);
    start?.focus({ preventScroll: false });
  }, [state, shown]);
  useEffect(() => {
    if (shown) return;
    // Closed: the focus, if it was in the panel (now gone), goes back.
    const previous = opener.current;
    opener.current = null;
    const active = document.activeElement;
    if (previous && (active === null || active === document.body || !active.isConnected)) restoreFocus(previous);
  }, [shown]);
  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.key === 'Escape') {
      event.preventDefault();
      setState('');
      return;
    }
    if (panel.current) moveInList(panel.current, ITEMS, event);
  };
  return { panel, onKeyDown };
}

export function PlayerSettingsMenu({ settingsMenuState: state, setSettingsMenuState: setState, uiOpacity, speed, setSpeed, availability = loadAvailability }: PlayerSettingsMenuProps) {
  const { panel, onKeyDown } = useMenuFocus(state, setState);
  const panelClasses = menuPanelClasses(state);
  if (panelClasses === undefined) return null;
  return (
    <>
      <div className="video_obj_close" onClick={() => setState('')} />
      <div ref={panel} className={panelClasses} style={{ opacity: panelOpacity(uiOpacity) }} onKeyDown={onKeyDown}>
        <div className={menuContentClasses(state)} role="menu" aria-label={PANEL_NAMES[state]}>
          {hasBackEntry(state) && (
            <button type="button" role="menuitem" className="button title_button" onClick={() => setState('menu')}>
              <Icon name="arrow_back" />
              <span>Назад</span>
            </button>
          )}
          {state === 'menu' && <Entries entries={MENU_ENTRIES} setState={setState} />}
          {state === 'other' && <Entries entries={OTHER_ENTRIES} setState={setState} />}
          {state === 'speed' &&
            SPEEDS.map((s) => (
              <button
                key={s}
                type="button"
                role="menuitemradio"
                aria-checked={s === speed}
                className={classes('button speed_button', s === speed)}
                onClick={() => {
                  setSpeed(s);
                  setState('');
                }}
              >
                {speedLabel(s)}
              </button>
            ))}
          {state === 'quality' && <QualityEntries close={() => setState('')} />}
          {state === 'episodes' && <EpisodeMenuList availability={availability} close={() => setState('')} />}
          {state === 'translations' && <TranslationMenuList availability={availability} />}
        </div>
      </div>
    </>
  );
}

function Entries({ entries, setState }: { entries: ReadonlyArray<(typeof MENU_ENTRIES)[number] | (typeof OTHER_ENTRIES)[number]>; setState: (state: string) => void }) {
  return (
    <>
      {entries.map((entry) => (
        <button key={entry.to} type="button" role="menuitem" aria-haspopup="menu" className="button" onClick={() => setState(entry.to)}>
          <Icon name={entry.icon} />
          <span>{entry.text}</span>
        </button>
      ))}
    </>
  );
}

function QualityEntries({ close }: { close: () => void }) {
  const dispatch = useAppDispatch();
  const qualities = useAppSelector(selectCurrentQualities) ?? [];
  const current = useAppSelector(selectCurrentQuality);
  const pick = (record: VideoSource) => {
    dispatch(setCurrentQuality(record));
    close();
  };
  return (
    <>
      {qualities.map((record, i) => (
        <button
          key={`${i}:${record.src ?? ''}`}
          type="button"
          role="menuitemradio"
          aria-checked={current !== undefined && record.src === current.src}
          aria-label={entryName(qualityShortName(record.quality), ...(record.tags ?? []).map(String))}
          className={classes('qua_button button', current !== undefined && record.src === current.src)}
          onClick={() => pick(record)}
        >
          <span className="qua_button_name">{qualityShortName(record.quality)}</span>
          {record.tags && record.tags.length > 0 && (
            <span className="tags">
              {record.tags.map((tag, j) => (
                <span key={j} className="tag">
                  {tag}
                </span>
              ))}
            </span>
          )}
        </button>
      ))}
    </>
  );
}

// The availability list of the current anime, asked afresh each time a list
// is shown and when the anime changes. An answer that arrives after the list
// was hidden, or for an anime no longer current, is dropped.
function useAvailability(load: typeof loadAvailability): AvailabilityEntry[] {
  const animeId = useAppSelector(selectCurrentAnime)?.id;
  const [list, setList] = useState<AvailabilityEntry[]>([]);
  useEffect(() => {
    setList([]);
    if (animeId === undefined) return;
    const abort = new AbortController();
    void load(animeId, undefined, abort.signal).then((answer) => {
      if (!abort.signal.aborted) setList(answer);
    });
    return () => abort.abort();
  }, [animeId, load]);
  return list;
}

function BadgeTags({ badges, premium }: { badges: Badges; premium: boolean }) {
  return (
    <>
      {badges.uhd && (
        <span className="episode_button_info_tag" style={{ background: '#e80031' }}>
          4K
          {premium && <span className="episode_button_info_tag_innertag">PREMIUM</span>}
        </span>
      )}
      {badges.fullHd && (
        <span className="episode_button_info_tag" style={{ background: '#05ad61', color: '#000' }}>
          1080p
        </span>
      )}
    </>
  );
}

// A choice closes the list: the page then loads the episode.
export function EpisodeMenuList({ availability = loadAvailability, close }: { availability?: typeof loadAvailability; close?: () => void }) {
  const dispatch = useAppDispatch();
  const episodes = useAppSelector(selectCurrentEpisodes) ?? [];
  const current = useAppSelector(selectCurrentEpisode);
  const translation = useAppSelector(selectCurrentTranslation);
  const list = useAvailability(availability);
  return (
    <>
      {episodes.map((episode, i) => {
        const active = current !== undefined && episode.ID === current.ID;
        const badges = episodeBadges(list, episode, translation?.title);
        return (
          // The translation stays as it is; the page loads this episode in it.
          <button
            key={`${i}:${String(episode.ID)}`}
            type="button"
            role="menuitemradio"
            aria-checked={active}
            // The chosen one is told by its checked state.
            aria-label={entryName(String(i + 1), `${episode.number} эпизод`, `${episode.season} сезон`, ...badgeWords(badges))}
            className={classes('button episode_button', active)}
            onClick={() => {
              dispatch(setCurrentEpisode(episode));
              close?.();
            }}
          >
            <span className="episode_button_pre">{i + 1}</span>
            <span className="episode_button_picture">
              <img src={episode.picture} alt="" />
              <span className="episode_button_tags">
                <BadgeTags badges={badges} premium={false} />
              </span>
            </span>
            <span className="episode_button_info">
              <span className="episode_button_info_title">{episode.number} эпизод</span>
              <span className="episode_button_info_sub">{episode.season} сезон</span>
              {active && <span className="episode_button_selected">Выбрано</span>}
            </span>
          </button>
        );
      })}
    </>
  );
}

export function TranslationMenuList({ availability = loadAvailability }: { availability?: typeof loadAvailability }) {
  const dispatch = useAppDispatch();
  const episode = useAppSelector(selectCurrentEpisode);
  const current = useAppSelector(selectCurrentTranslation);
  const translations = useMemo<Translation[]>(() => sortTranslations(translationsOf(episode)), [episode, current]);
  const list = useAvailability(availability);
  return (
    <>
      {translations.map((record, i) => {
        const active = current !== undefined && record.title === current.title;
        const badges = translationBadges(list, record.title);
        return (
          <button
            key={`${i}:${record.title}`}
            type="button"
            role="menuitemradio"
            aria-checked={active}
            aria-label={entryName(record.title, ...badgeWords(badges).map((b) => (b === '4K' ? '4K PREMIUM' : b)), translationKind(record.note))}
            className={classes('button episode_button', active)}
            onClick={() => dispatch(setCurrentTranslation(record))}
          >
            <span className="episode_button_info">
              <span className="episode_button_info_head">
                <span className="episode_button_info_title">{record.title}</span>
                <BadgeTags badges={badges} premium />
              </span>
              <span className="episode_button_info_sub">{translationKind(record.note)}</span>
              {active && <span className="episode_button_selected">Выбрано</span>}
            </span>
          </button>
        );
      })}
    </>
  );
}
