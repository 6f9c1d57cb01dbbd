// The player page's messages: the alert at the top and the premium prompt.
import { useEffect, useRef } from 'react';
import { useAnnounce } from '../core/a11y';
import { Dialog } from '../core/Dialog';
import { useAppDispatch, useAppSelector } from '../core/hooks';
import { openExternal, siteAddress } from '../core/signIn';
import { selectPlayerMessage, setPage, setPlayerMessage } from '../core/store';
import { ALERT_MS } from './playerLogic';

// Each non-empty message starts its own 10 s timer, which clears whatever is
// shown when it fires.
export function PlayerAlert() {
  const dispatch = useAppDispatch();
  const message = useAppSelector(selectPlayerMessage) ?? '';
  useAnnounce(message);
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());
  useEffect(() => {
    if (!message) return;
    const timer = setTimeout(() => {
      timers.current.delete(timer);
      dispatch(setPlayerMessage(''));
    }, ALERT_MS);
    timers.current.add(timer);
  }, [message, dispatch]);
  useEffect(() => {
    const pending = timers.current;
    return () => pending.forEach(clearTimeout);
  }, []);
  return <div className={message ? 'player_alert' : 'player_alert hidden'}>{message}</div>;
}

export const PREMIUM_TEXT =
  'Основной плеер не содержит рекламы, поэтому мы не можем показывать аниме в нем бесплатно. Вы можете использовать плеер источника или подключить Premium.';

export function PremiumPromptDialog({ onClose }: { onClose: () => void }) {
  const dispatch = useAppDispatch();
  return (
    <Dialog className="premium_prompt" labelledBy="premium-prompt-title" describedBy="premium-prompt-text" onClose={onClose} initialFocus=".premium_prompt_primary">
      <div className="premium_prompt_box">
        <h2 id="premium-prompt-title" className="visually-hidden">
          Просмотр без Premium
        </h2>
        <p id="premium-prompt-text" className="premium_prompt_text">
          {PREMIUM_TEXT}
        </p>
        <div className="premium_prompt_buttons">
          <button type="button" onClick={onClose}>
            Закрыть
          </button>
          <button type="button" onClick={() => void openExternal(siteAddress('premium')).catch((error: unknown) => console.error(error))}>
            Подключить Premium
          </button>
          <button type="button" className="premium_prompt_primary" onClick={() => dispatch(setPage('player-kodik'))}>
            Перейти на плеер источника
          </button>
        </div>
      </div>
    </Dialog>
  );
}
