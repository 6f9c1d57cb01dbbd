// Up next: at the end of an episode, when the user turned it on in the
// settings, a card names the next episode and starts it after a countdown
// unless the user cancels. It knows only what the page knows (the position,
// the length, whether it plays) and the episode list, so any engine drives it.
import { useEffect, useId, useRef, useState, type KeyboardEvent } from 'react';
import { announce } from '../core/a11y';
import { restoreFocus } from '../core/focus';
import { useAppDispatch, useAppSelector } from '../core/hooks';
import { autoplayNextOn } from '../core/preferences';
import { selectCurrentEpisode, selectCurrentEpisodes, selectCurrentTranslation } from '../core/store';
import { goToNextEpisode, nextEpisodeChoice, nextEpisodeLabel, type NextEpisode } from './nextEpisode';
import { DURATION_UNKNOWN } from './playerLogic';
import './upNext.css';

export const UP_NEXT_MS = 5000;
export const UP_NEXT_TICK_MS = 100;
// The element stops within a frame or two of its length.
const END_SLACK_S = 0.5;

// Played to its end: stopped, at its known length.
export function playedToEnd(time: number, duration: number, paused: boolean): boolean {
  if (!paused || !Number.isFinite(time) || !Number.isFinite(duration) || !(duration > 0) || duration === DURATION_UNKNOWN) return false;
  return time > 0 && time >= duration - END_SLACK_S;
}

// The countdown only runs while someone can see it.
export const countdownStep = (remaining: number, hidden: boolean): number => (hidden ? remaining : Math.max(remaining - UP_NEXT_TICK_MS, 0));

export function UpNext({ ended }: { ended: boolean }) {
  const episodes = useAppSelector(selectCurrentEpisodes);
  const episode = useAppSelector(selectCurrentEpisode);
  const translation = useAppSelector(selectCurrentTranslation);
  const [cancelled, setCancelled] = useState(false);
  // A new end (after a seek back, or of another episode) asks again.
  useEffect(() => {
    if (!ended) setCancelled(false);
  }, [ended]);
  const next = ended && !cancelled && autoplayNextOn() ? nextEpisodeChoice(episode, episodes, translation) : undefined;
  if (!next) return null;
  return <UpNextCard key={next.episode.ID ?? next.episode.number} next={next} onCancel={() => setCancelled(true)} />;
}

function UpNextCard({ next, onCancel }: { next: NextEpisode; onCancel: () => void }) {
  const dispatch = useAppDispatch();
  const [remaining, setRemaining] = useState(UP_NEXT_MS);
  const titleId = useId();
  const cancelRef = useRef<HTMLButtonElement>(null);
  const label = nextEpisodeLabel(next);
  const start = useRef(() => {});
  start.current = () => goToNextEpisode(dispatch, next);

  // The keys land on "Отмена" at once; where the focus was comes back after.
  useEffect(() => {
    const previous = document.activeElement;
    cancelRef.current?.focus({ preventScroll: true });
    announce(`Следующая серия: ${label}, через ${Math.ceil(UP_NEXT_MS / 1000)} секунд`);
    return () => restoreFocus(previous);
    // Once per card.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    const timer = setInterval(() => setRemaining((left) => countdownStep(left, document.visibilityState === 'hidden')), UP_NEXT_TICK_MS);
    return () => clearInterval(timer);
  }, []);
  useEffect(() => {
    if (remaining === 0) start.current();
  }, [remaining]);

  const keyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.key !== 'Escape') return;
    // Taken here: the player's own Escape (leaving fullscreen) does not act too.
    event.preventDefault();
    event.stopPropagation();
    onCancel();
  };

  return (
    <div className="up_next" role="region" aria-labelledby={titleId} onKeyDown={keyDown}>
      <div id={titleId} className="up_next_title">
        Следующая серия: {label}
      </div>
      <div className="up_next_countdown">Начнётся через {Math.ceil(remaining / 1000)} с</div>
      <div className="up_next_bar" aria-hidden="true">
        <div className="up_next_bar_left" style={{ width: `${(remaining / UP_NEXT_MS) * 100}%` }} />
      </div>
      <div className="up_next_buttons">
        <button type="button" className="up_next_button up_next_primary" onClick={() => start.current()}>
          Смотреть сейчас
        </button>
        <button ref={cancelRef} type="button" className="up_next_button" onClick={onCancel}>
          Отмена
        </button>
      </div>
    </div>
  );
}
