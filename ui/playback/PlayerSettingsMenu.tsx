// The panel over the video for speed, quality, episode and translation. Which
// panel shows is the page's settingsMenuState; the empty text means none.
import { useEffect, useMemo, useState } from 'react';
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
  episodeBadges,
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

export function PlayerSettingsMenu({ settingsMenuState: state, setSettingsMenuState: setState, uiOpacity, speed, setSpeed, availability = loadAvailability }: PlayerSettingsMenuProps) {
  const panelClasses = menuPanelClasses(state);
  if (panelClasses === undefined) return null;
  return (
    <>
      <div className="video_obj_close" onClick={() => setState('')} />
      <div className={panelClasses} style={{ opacity: panelOpacity(uiOpacity) }}>
        <div className={menuContentClasses(state)}>
          {hasBackEntry(state) && (
            <button type="button" className="button title_button" onClick={() => setState('menu')}>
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
                className={classes('button speed_button', s === speed)}
                onClick={() => {
                  setSpeed(s);
                  setState('');
                }}
              >
                {String(s)}
              </button>
            ))}
          {state === 'quality' && <QualityEntries close={() => setState('')} />}
          {state === 'episodes' && <EpisodeMenuList availability={availability} />}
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
        <button key={entry.to} type="button" className="button" onClick={() => setState(entry.to)}>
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
        <button key={`${i}:${record.src ?? ''}`} type="button" className={classes('qua_button button', current !== undefined && record.src === current.src)} onClick={() => pick(record)}>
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
        <span className="episode_button_info_tag" style={{ background: '#05ad61' }}>
          1080p
        </span>
      )}
    </>
  );
}

export function EpisodeMenuList({ availability = loadAvailability }: { availability?: typeof loadAvailability }) {
  const dispatch = useAppDispatch();
  const episodes = useAppSelector(selectCurrentEpisodes) ?? [];
  const current = useAppSelector(selectCurrentEpisode);
  const translation = useAppSelector(selectCurrentTranslation);
  const list = useAvailability(availability);
  return (
    <>
      {episodes.map((episode, i) => {
        const active = current !== undefined && episode.ID === current.ID;
        return (
          // The translation stays as it is; the page loads this episode in it.
          <button key={`${i}:${String(episode.ID)}`} type="button" className={classes('button episode_button', active)} onClick={() => dispatch(setCurrentEpisode(episode))}>
            <span className="episode_button_pre">{i + 1}</span>
            <span className="episode_button_picture">
              <img src={episode.picture} alt="pic" />
              <span className="episode_button_tags">
                <BadgeTags badges={episodeBadges(list, episode, translation?.title)} premium={false} />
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
        return (
          <button key={`${i}:${record.title}`} type="button" className={classes('button episode_button', active)} onClick={() => dispatch(setCurrentTranslation(record))}>
            <span className="episode_button_info">
              <span className="episode_button_info_head">
                <span className="episode_button_info_title">{record.title}</span>
                <BadgeTags badges={translationBadges(list, record.title)} premium />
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
