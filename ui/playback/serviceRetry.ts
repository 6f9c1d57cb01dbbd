// A load the player cannot do without (the episode list, the sources) is
// asked again while the service does not answer at all, with the waits the
// engine uses after a network failure; the player says meanwhile that the
// service cannot be reached. Any answer, a refusal included, ends the retries.
import { useCallback } from 'react';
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
  delay?: (attempt: number) => number;
  sleep?: (ms: number) => Promise<void>;
}

const sleepFor = (ms: number) => new Promise<void>((done) => setTimeout(done, ms));

export async function retryWhileUnreachable<T>(load: () => Promise<T>, options: RetryOptions): Promise<T> {
  const { wanted, onUnreachable, delay = reloadDelay, sleep = sleepFor } = options;
  for (let attempt = 0; ; attempt++) {
    if (!wanted()) throw new LoadSuperseded();
    try {
      return await load();
    } catch (error) {
      if (!unreachable(error)) throw error;
      if (!wanted()) throw new LoadSuperseded();
      onUnreachable(attempt);
      await sleep(delay(attempt));
    }
  }
}

// The network message, put back when the alert's own timer took it away
// during a long outage; the same text twice in a row is one message.
export function useUnreachableNotice(): () => void {
  const dispatch = useAppDispatch();
  const store = useStore<RootState>();
  return useCallback(() => {
    if (store.getState().common.common.playerMessage !== MESSAGES.network) dispatch(setPlayerMessage(MESSAGES.network));
  }, [dispatch, store]);
}
