// The control layer over the video: centre buttons, the three footer rows,
// the timeline and the volume bar. Every action calls an operation of the page.
import { memo, useCallback, useEffect, useRef, useState, type KeyboardEvent, type MutableRefObject, type PointerEvent as ReactPointerEvent } from 'react';
import { sliderValueForKey } from '../core/slider';
import { useAppDispatch, useAppSelector } from '../core/hooks';
import { Icon } from '../core/icons';
import { selectCurrentEpisode, selectCurrentEpisodes, selectCurrentQuality, selectCurrentTranslation, selectSkips } from '../core/store';
import { formatPlaybackTime } from '../core/text';
import { CONTROL_NAMES, DEFAULT_VOLUME, FADE_STEP, VOLUME_STEP, FADE_TICK_MS, SEEK_STEP_S, UI_OPACITY_FULL, fadeTick, qualityBadge, shareOf, timelineCursorLabel, timelineValueText } from './playerLogic';
import { goToNextEpisode, nextEpisodeChoice, nextEpisodeLabel } from './nextEpisode';

// The panels of the settings menu; the empty text means none is open.
export type MenuState = '' | 'menu' | 'episodes' | 'translations' | (string & {});

export interface PlayerControlsProps {
  uiOpacity: number;
  paused: boolean;
  time: number;
  // The position as of now, for the centre buttons: the drawn `time` may be
  // older while the controls are faded out.
  timeRef: { readonly current: number };
  duration: number;
  bufferEnd: number;
  buffering: boolean;
  volume: number;
  fullscreen: boolean;
  settingsMenuState: MenuState;
  setSettingsMenuState: (state: MenuState) => void;
  seekTo: (seconds: number) => void;
  playOrPause: () => void;
  setPlayerVolume: (value: number) => void;
  toggleFullScreen: () => void;
  // Absent where no engine can show the picture in a small window.
  togglePictureInPicture?: () => void;
}

// The controls fade: `uiOpacity` with its mirror, counted down by 0.04 every
// 10 ms while playing. The layer is drawn at `uiOpacity` capped at 1, so the
// timer runs only while that drawn value changes: the first 2.25 s from 10
// down to 1 are one timeout, the last 0.25 s are 10 ms steps, and then it
// rests until `show` (pointer, key, play or pause) wakes it. Paused, the value
// stays 10 with no timer. A paused or faded-out player thus does not wake the
// page 100 times a second, and a moving pointer re-renders nothing.
// `heldRef`: while it is true (a key's focus is on a control) the controls
// stay as a pause keeps them.
export function useControlsFade(paused: boolean, pausedRef: MutableRefObject<boolean>, heldRef?: { readonly current: boolean }) {
  const [uiOpacity, setUiOpacity] = useState(UI_OPACITY_FULL);
  const mirror = useRef(UI_OPACITY_FULL);
  const ticks = useRef<ReturnType<typeof setInterval> | undefined>(undefined);
  const plateau = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const running = useRef(false); // from `start` until `stop`

  const rest = useCallback(() => {
    clearInterval(ticks.current);
    clearTimeout(plateau.current);
    ticks.current = plateau.current = undefined;
  }, []);
  const publish = useCallback((value: number) => {
    mirror.current = value;
    setUiOpacity(value);
  }, []);
  const wake = useCallback(() => {
    const still = () => pausedRef.current || heldRef?.current === true;
    if (!running.current || ticks.current !== undefined || plateau.current !== undefined || still() || !(mirror.current > 0)) return;
    const tick = () => {
      const next = fadeTick(mirror.current, still());
      if (next !== undefined) publish(next);
      if (still() || !(mirror.current > 0)) rest();
    };
    const steps = Math.round((mirror.current - 1) / FADE_STEP);
    if (steps <= 0) {
      ticks.current = setInterval(tick, FADE_TICK_MS);
      return;
    }
    // The steps above 1 draw nothing new: skip them in one wait.
    plateau.current = setTimeout(() => {
      plateau.current = undefined;
      if (still()) return;
      publish(Math.round((mirror.current - steps * FADE_STEP) * 100) / 100);
      ticks.current = setInterval(tick, FADE_TICK_MS);
    }, steps * FADE_TICK_MS);
  }, [pausedRef, heldRef, publish, rest]);

  const show = useCallback(() => {
    rest();
    publish(UI_OPACITY_FULL);
    wake();
  }, [publish, rest, wake]);
  const start = useCallback(() => {
    running.current = true;
    wake();
  }, [wake]);
  const stop = useCallback(() => {
    running.current = false;
    rest();
  }, [rest]);

  // Pausing shows the controls and lets the timer rest; playing starts the fade.
  useEffect(() => {
    if (paused) {
      rest();
      publish(UI_OPACITY_FULL);
    } else {
      wake();
    }
  }, [paused, publish, rest, wake]);
  useEffect(() => stop, [stop]);

  return { uiOpacity, uiOpacityRef: mirror, show, start, stop };
}

interface Hover {
  x: number;
  width: number; // of the bar, as last measured
  hovered: boolean;
  held: boolean;
}
const CLEARED: Hover = { x: 0, width: 0, hovered: false, held: false };

// Pointer handling shared by the timeline and the volume bar: `apply` gets
// the pointer's share of the bar's width on a click and on moves while held.
function useBar(apply: (share: number) => void) {
  const [hover, setHover] = useState<Hover>(CLEARED);
  const held = useRef(false);
  const at = (event: ReactPointerEvent<HTMLDivElement> | React.MouseEvent<HTMLDivElement>) => {
    const box = event.currentTarget.getBoundingClientRect();
    const x = event.clientX - box.left;
    return { x, width: box.width, share: box.width > 0 ? Math.min(Math.max(x / box.width, 0), 1) : 0 };
  };
  const handlers = {
    onMouseMove: (event: React.MouseEvent<HTMLDivElement>) => {
      const { x, width, share } = at(event);
      setHover((h) => ({ ...h, x, width }));
      if (held.current) apply(share);
    },
    onMouseDown: () => {
      held.current = true;
      setHover((h) => ({ ...h, held: true }));
    },
    onMouseUp: () => {
      held.current = false;
      setHover((h) => ({ ...h, held: false }));
    },
    onMouseEnter: () => setHover((h) => ({ ...h, hovered: true })),
    onTouchStart: () => setHover((h) => ({ ...h, hovered: true })),
    onMouseLeave: () => {
      held.current = false;
      setHover((h) => ({ ...h, hovered: false, held: false }));
    },
    onTouchEnd: () => {
      held.current = false;
      setHover((h) => ({ ...h, hovered: false, held: false }));
    },
    onClick: (event: React.MouseEvent<HTMLDivElement>) => {
      event.stopPropagation();
      apply(at(event).share);
    },
  };
  return { hover, handlers };
}

// The timeline and the volume bar are sliders for keys and screen readers:
// arrows by a step, Page Up and Page Down by more, Home and End to the ends.
// `spoken` is the value a screen reader hears (`value` by default): each
// change of it is spoken while the slider has the focus.
function sliderProps(
  name: string,
  value: number,
  range: { min: number; max: number; step: number; page: number },
  valueText: string,
  set: (value: number) => void,
  spoken = value,
) {
  return {
    role: 'slider',
    tabIndex: 0,
    'aria-label': name,
    'aria-valuemin': range.min,
    'aria-valuemax': range.max,
    'aria-valuenow': Math.round(Math.min(Math.max(Number.isFinite(spoken) ? spoken : range.min, range.min), range.max)),
    'aria-valuetext': valueText,
    onKeyDown: (event: KeyboardEvent<HTMLDivElement>) => {
      const next = sliderValueForKey(event.key, value, range);
      if (next === undefined) return;
      // Taken here: the window's player keys leave it alone.
      event.preventDefault();
      set(next);
    },
  } as const;
}

// Names stay as they are: a screen reader keeps the name it first heard, so
// what changes is a pressed or expanded state.
function RoundButton({
  icon,
  label,
  onClick,
  className,
  pressed,
  expanded,
  describedBy,
}: {
  icon: Parameters<typeof Icon>[0]['name'];
  label: string;
  onClick: () => void;
  className?: string;
  pressed?: boolean;
  expanded?: boolean;
  describedBy?: string;
}) {
  return (
    <button
      type="button"
      className={className ?? 'player_button'}
      aria-label={label}
      aria-pressed={pressed}
      aria-expanded={expanded}
      aria-describedby={describedBy}
      onClick={(event) => {
        event.stopPropagation();
        onClick();
      }}
    >
      <Icon name={icon} />
    </button>
  );
}

// Nobody looks at faded-out controls: while they stay at opacity 0, the
// position and the buffer end are not redrawn (4 time updates a second
// otherwise); the first frame they show again has the current values.
// Shown, they are redrawn when the whole second they say changes: each redraw
// repaints the page over the picture, which over a software GL renderer
// costs tens of milliseconds, and the text counts whole seconds anyway
// (position 0 is told apart: it means nothing is playing yet).
const unseen = (before: PlayerControlsProps, after: PlayerControlsProps) => before.uiOpacity <= 0 && after.uiOpacity <= 0;
const sameSecond = (a: number, b: number) => Math.round(a) === Math.round(b) && (a === 0) === (b === 0);
const UNSEEN_FIELDS = new Set<keyof PlayerControlsProps>(['time', 'bufferEnd']);

export const PlayerControls = memo(PlayerControlsLayer, (before, after) =>
  (Object.keys(after) as (keyof PlayerControlsProps)[]).every(
    (key) => before[key] === after[key] || (UNSEEN_FIELDS.has(key) && (unseen(before, after) || sameSecond(before[key] as number, after[key] as number))),
  ),
);

function PlayerControlsLayer(props: PlayerControlsProps) {
  const { uiOpacity, paused, time, duration, bufferEnd, buffering, volume, settingsMenuState, setSettingsMenuState } = props;
  const dispatch = useAppDispatch();
  const quality = useAppSelector(selectCurrentQuality);
  const episodes = useAppSelector(selectCurrentEpisodes);
  const episode = useAppSelector(selectCurrentEpisode);
  const translation = useAppSelector(selectCurrentTranslation);
  const skips = useAppSelector(selectSkips);

  // The timeline's spoken place follows the user's seeks and the focus, not
  // playback: a screen reader would say every second of it.
  const [spokenTime, setSpokenTime] = useState(time);
  const seekBy = (seconds: number) => {
    setSpokenTime(seconds);
    props.seekTo(seconds);
  };
  const timeline = useBar((share) => seekBy(duration * share));
  const volumeBar = useBar((share) => props.setPlayerVolume(share * 100));

  const ready = duration !== 0 && time !== 0 && !buffering;
  const badge = qualityBadge(quality?.quality);
  const next = nextEpisodeChoice(episode, episodes, translation);
  // A panel button opens its panel when none is open and closes any open one.
  const panel = (state: MenuState) => () => setSettingsMenuState(settingsMenuState === '' ? state : '');

  return (
    <div className="video_container_space" style={{ opacity: Math.min(uiOpacity, 1) }}>
      <div className="player_click_area" onClick={() => (settingsMenuState !== '' ? setSettingsMenuState('') : props.playOrPause())} />
      {ready && (
        <div className="player_center">
          <RoundButton className="player_center_button" icon="replay_10" label={CONTROL_NAMES.back} onClick={() => props.seekTo(props.timeRef.current - SEEK_STEP_S)} />
          <RoundButton
            className="player_center_button player_center_main"
            icon={paused ? 'play_arrow' : 'pause'}
            label={CONTROL_NAMES.pause}
            pressed={paused}
            onClick={props.playOrPause}
          />
          <RoundButton className="player_center_button" icon="forward_10" label={CONTROL_NAMES.forward} onClick={() => props.seekTo(props.timeRef.current + SEEK_STEP_S)} />
        </div>
      )}
      <div className="player_footer">
        <div className="player_footer_row">
          <div className="player_footer_left">
            <RoundButton
              icon={volume === 0 ? 'no_sound' : 'volume_up'}
              label={CONTROL_NAMES.mute}
              pressed={volume === 0}
              onClick={() => props.setPlayerVolume(volume === 0 ? DEFAULT_VOLUME : 0)}
            />
            <div
              className="volume_timeline"
              {...volumeBar.handlers}
              {...sliderProps(CONTROL_NAMES.volume, volume, { min: 0, max: 100, step: VOLUME_STEP, page: 20 }, `${Math.round(volume)} %`, props.setPlayerVolume)}
            >
              <div className="volume_timeline_current" style={{ width: `${Math.min(Math.max(volume, 0), 100)}%` }} />
              {volumeBar.hover.hovered && <div className="volume_timeline_cursor" style={{ left: volumeBar.hover.x }} />}
            </div>
            <div className="time_time">
              {duration === 0 || time === 0 || buffering
                ? 'загрузка...'
                : `${formatPlaybackTime(Math.round(time))}/${formatPlaybackTime(Math.round(duration))}`}
            </div>
          </div>
          <div className="player_footer_right">
            <span className="player_settings_button">
              <RoundButton
                icon="settings"
                label={CONTROL_NAMES.settings}
                expanded={settingsMenuState !== '' && settingsMenuState !== 'episodes' && settingsMenuState !== 'translations'}
                describedBy={badge ? 'player-quality-badge' : undefined}
                onClick={panel('menu')}
              />
              {/* The badge describes the button; its name stays the same. */}
              {badge && (
                <span id="player-quality-badge" className="player_quality_badge">
                  {badge}
                </span>
              )}
            </span>
            {props.togglePictureInPicture && <RoundButton icon="picture_in_picture" label={CONTROL_NAMES.pictureInPicture} onClick={props.togglePictureInPicture} />}
            <RoundButton icon="fullscreen" label={CONTROL_NAMES.fullscreen} pressed={props.fullscreen} onClick={props.toggleFullScreen} />
          </div>
        </div>
        <div
          className="ui_timeline"
          {...timeline.handlers}
          {...sliderProps(
            CONTROL_NAMES.timeline,
            time,
            { min: 0, max: Math.max(Math.floor(duration), 0), step: SEEK_STEP_S, page: 60 },
            timelineValueText(spokenTime, duration),
            seekBy,
            spokenTime,
          )}
          onFocus={() => setSpokenTime(props.timeRef.current)}
        >
          <div className="ui_timeline_track" />
          <div className="ui_timeline_buffer" style={{ width: shareOf(bufferEnd, duration) }} />
          {(skips ?? []).map((skip) => (
            <div
              key={String(skip.id)}
              className="ui_timeline_highlight"
              style={{ left: shareOf(skip.from, duration), width: `calc(${shareOf(skip.to, duration)} - ${shareOf(skip.from, duration)})` }}
            />
          ))}
          <div className="ui_timeline_current" style={{ width: shareOf(time, duration) }}>
            <div className="ui_timeline_handle" />
          </div>
          {timeline.hover.hovered && (
            <div className="ui_timeline_cursor" style={{ left: timeline.hover.x }}>
              <span className="ui_timeline_cursor_label">{timelineCursorLabel(timeline.hover.width > 0 ? (duration * timeline.hover.x) / timeline.hover.width : 0, skips)}</span>
            </div>
          )}
        </div>
        <div className="player_footer_row">
          <div className="player_footer_left">
            <button type="button" className="player_text_button" aria-expanded={settingsMenuState === 'episodes'} onClick={panel('episodes')}>
              <Icon name="horizontal_split" /> Сезоны и серии
            </button>
            <button type="button" className="player_text_button" aria-expanded={settingsMenuState === 'translations'} onClick={panel('translations')}>
              <Icon name="language_japanese_kana" /> Озвучки
            </button>
          </div>
          <div className="player_footer_right">
            {next ? (
              <button type="button" className="player_text_button" onClick={() => goToNextEpisode(dispatch, next)}>
                <Icon name="skip_next" /> <span className="visually-hidden">Следующая: </span>
                {nextEpisodeLabel(next)}
              </button>
            ) : episode && episodes?.length ? (
              // Nothing to do here: a text, not a control.
              <span className="player_text_button player_last_episode">Эта серия - последняя</span>
            ) : null}
          </div>
        </div>
      </div>
    </div>
  );
}
