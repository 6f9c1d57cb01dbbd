// A load the player cannot do without (the episode list, the sources) is
// asked again while the service does not answer at all, with the waits the
// engine uses after a network failure; the player says meanwhile that the
// service cannot be reached. Any answer, a refusal included, ends the retries.
// A try still out after a few seconds (a service that takes the connection
// and never answers) says the same while it waits for its own time limit.
import { useCallback, useMemo } from 'react';
import { useStore } from 'react-redux';
import { ServiceUnreachable, noAnswer } from '../core/api';
import { useAppDispatch } from '../core/hooks';
import { setPlayerMessage, type RootState } from '../core/store';
import { reloadDelay } from './engine';
import { MESSAGES } from './playerLogic';

// The load is no longer wanted (another choice came, the page went): it is
// not asked again and its caller drops it.
export class LoadSuperseded extends Error {
  constructor() {
    super('the load was superseded');
    this.name = 'LoadSuperseded';
  }
}

export const unreachable = (error: unknown): boolean => error instanceof ServiceUnreachable || noAnswer(error);

export interface RetryOptions {
  // Asked before every try; false ends the retries with LoadSuperseded.
  wanted: () => boolean;
  // Each time a try got no answer, before the wait.
  onUnreachable: (attempt: number) => void;
  // Once per try still without an answer after `slowAfterMs`; the try goes on.
  onSlow?: () => void;
  slowAfterMs?: number;
  // The answer that came after `onSlow` or `onUnreachable` had their say.
  onAnswer?: () => void;
  delay?: (attempt: number) => number;
  sleep?: (ms: number) => Promise<void>;
}

export const SLOW_ANSWER_MS = 4000;

const sleepFor = (ms: number) => new Promise<void>((done) => setTimeout(done, ms));

export async function retryWhileUnreachable<T>(load: () => Promise<T>, options: RetryOptions): Promise<T> {
  const { wanted, onUnreachable, onSlow, slowAfterMs = SLOW_ANSWER_MS, onAnswer, delay = reloadDelay, sleep = sleepFor } = options;
  let said = false;
  for (let attempt = 0; ; attempt++) {
    if (!wanted()) throw new LoadSuperseded();
    const slow = onSlow
      ? setTimeout(() => {
          if (!wanted()) return;
          said = true;
          onSlow();
        }, slowAfterMs)
      : undefined;
    try {
      const answer = await load();
      clearTimeout(slow);
      if (said && wanted()) onAnswer?.();
      return answer;
    } catch (error) {
      clearTimeout(slow);
      if (!unreachable(error)) {
        if (said && wanted()) onAnswer?.();
        throw error;
      }
      if (!wanted()) throw new LoadSuperseded();
      said = true;
      onUnreachable(attempt);
      await sleep(delay(attempt));
    }
  }
}

// The network message, put back when the alert's own timer took it away
// during a long outage; the same text twice in a row is one message.
// `clear` takes it away once an answer came, unless another message took
// its place.
export function useUnreachableNotice(): { say: () => void; clear: () => void } {
  const dispatch = useAppDispatch();
  const store = useStore<RootState>();
  const shown = useCallback(() => store.getState().common.common.playerMessage === MESSAGES.network, [store]);
  const say = useCallback(() => {
    if (!shown()) dispatch(setPlayerMessage(MESSAGES.network));
  }, [dispatch, shown]);
  const clear = useCallback(() => {
    if (shown()) dispatch(setPlayerMessage(''));
  }, [dispatch, shown]);
  return useMemo(() => ({ say, clear }), [say, clear]);
}
