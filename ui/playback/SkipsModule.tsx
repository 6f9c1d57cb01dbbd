// The offer to skip or watch an opening, ending or similar moment, and the
// request that fetches those moments for the episode being played.
import { useEffect, useRef, useState, type CSSProperties } from 'react';
import { useAppDispatch } from '../core/hooks';
import { setSkips } from '../core/store';
import type { Anime, Episode, Skip, Translation } from '../core/types';
import { findSkipAt } from './playerLogic';
import {
  COUNTDOWN_TICK_MS,
  SKIP_LEAD_S,
  automaticAction,
  countdownTick,
  filterSkips,
  readLastActions,
  skipCountdownMs,
  skipsCategory,
  storeLastAction,
  type AutoAction,
  type SkipAction,
} from './skips';
import './skips.css';

export type FindSkips = (animeId: number, episodeNumber: number) => Promise<Skip[]>;

// Runs for every anime, episode and translation. The moments held so far
// belong to another choice, so they go at once; an answer that comes after
// the choice changed or the page went is dropped.
export function useSkipRequest(
  anime: Pick<Anime, 'id'> | undefined,
  episode: Pick<Episode, 'number' | 'anime_id'> | undefined,
  translation: Pick<Translation, 'title'> | undefined,
  find: FindSkips,
) {
  const dispatch = useAppDispatch();
  const animeId = anime?.id;
  // An episode still left from another anime is not asked about.
  const number = episode && (episode.anime_id === undefined || episode.anime_id === animeId) ? episode.number : undefined;
  const title = translation?.title;
  useEffect(() => {
    dispatch(setSkips([]));
    if (animeId === undefined || number === undefined || title === undefined) return;
    let current = true;
    find(animeId, number).then(
      (records) => {
        if (current) dispatch(setSkips(filterSkips(records, title, skipsCategory())));
      },
      () => {},
    );
    return () => void (current = false);
  }, [animeId, number, title, find, dispatch]);
}

export interface SkipsModuleProps {
  uiOpacity: number;
  skips: readonly Skip[] | undefined;
  time: number;
  seek: (seconds: number) => void;
  paused: boolean;
  duration: number;
  buff: boolean;
  pausedRef: { readonly current: boolean };
  // Whose habit is learnt (userKey of the signed-in user).
  user?: string;
}

const BUTTONS: ReadonlyArray<[SkipAction, string]> = [
  ['no_skip', 'Смотреть заставку'],
  ['skip', 'Пропустить'],
];

// Above the controls and clickable whenever an offer shows, dimmed once they
// fade. It stays where it is: a pointer moving onto a faded offer brings the
// controls back, and an offer that then slid away (or that lay beneath them)
// left the first click to the timeline or the play/pause area.
export function placement(uiOpacity: number): CSSProperties {
  return { bottom: 160, opacity: uiOpacity > 0 ? 1 : 0.5, zIndex: 4, pointerEvents: 'auto' };
}

export function SkipsModule({ uiOpacity, skips, time, seek, duration, buff, pausedRef, user }: SkipsModuleProps) {
  const [offered, setOffered] = useState<Skip | undefined>(undefined);
  const offeredRef = useRef<Skip | undefined>(undefined);
  const underCountdown = useRef<Skip | undefined>(undefined);
  const watched = useRef(new Set<Skip['id']>());
  const offeredIds = useRef(new Set<Skip['id']>());
  // Read once per visit: choices made during it count from the next visit on.
  const [lastActions] = useState(() => readLastActions(user));
  const [auto, setAuto] = useState<AutoAction>('');
  const [countdown, setCountdown] = useState(0);
  const timer = useRef<ReturnType<typeof setInterval> | undefined>(undefined);
  const live = useRef({ time, duration, buff });
  live.current = { time, duration, buff };

  const endCountdown = () => {
    clearInterval(timer.current);
    timer.current = undefined;
    underCountdown.current = undefined;
    setCountdown(0);
  };

  const choose = (action: SkipAction, record: Skip) => {
    endCountdown();
    if (action === 'skip') seek(typeof record.to === 'number' ? record.to : 0);
    else watched.current.add(record.id);
    storeLastAction(action, lastActions, user);
  };

  const startCountdown = (action: SkipAction) => {
    clearInterval(timer.current);
    let remaining = skipCountdownMs;
    setCountdown(remaining);
    timer.current = setInterval(() => {
      const { time: now, duration: length, buff: buffering } = live.current;
      const next = countdownTick(remaining, { paused: pausedRef.current, buffering, time: now, duration: length });
      if (next === remaining) return;
      remaining = next;
      setCountdown(Math.max(remaining, 0));
      if (remaining > 0) return;
      const record = underCountdown.current;
      endCountdown();
      if (record) choose(action, record);
    }, COUNTDOWN_TICK_MS);
  };

  const hide = () => {
    offeredRef.current = undefined;
    setOffered(undefined);
    // A countdown never acts on a moment the position has left.
    if (underCountdown.current) endCountdown();
  };

  useEffect(() => {
    if (time === 0) return;
    const record = findSkipAt(time, skips, SKIP_LEAD_S);
    console.log('sk ', record);
    if (!record || watched.current.has(record.id)) return hide();
    if (underCountdown.current?.id !== record.id && !offeredIds.current.has(record.id)) {
      offeredIds.current.add(record.id);
      underCountdown.current = record;
      offeredRef.current = record;
      setOffered(record);
      const action = automaticAction(lastActions);
      setAuto(action);
      if (action) startCountdown(action);
      return;
    }
    // A moment offered before and left is not offered again.
    if (offeredRef.current?.id !== record.id) hide();
    // Only a change of position looks for a moment.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [time]);

  // The moments went (another episode is coming): so does their offer.
  useEffect(() => {
    if (!skips?.length) hide();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [skips]);

  useEffect(() => () => clearInterval(timer.current), []);

  return (
    <div className="skips_module" style={placement(uiOpacity)}>
      {offered &&
        BUTTONS.map(([action, label]) => (
          <button key={action} type="button" className="skips_module_button" onClick={() => choose(action, offered)}>
            {countdown > 0 && auto === action && (
              <span className="skips_module_button_overflow" style={{ width: `${(countdown / skipCountdownMs) * 100}%` }} />
            )}
            <span className="skips_module_button_text">{label}</span>
          </button>
        ))}
    </div>
  );
}
