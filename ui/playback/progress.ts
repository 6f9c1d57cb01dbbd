// The player's progress: saved to the service and reported on the events
// channel every 14.1 s while something plays.
import { useEffect, type RefObject } from 'react';
import { sendThroughHolder, type wsRef } from '../social/events';
import { PROGRESS_INTERVAL_MS, progressSaveBody, watchReport, type ProgressContext } from './playerLogic';

export interface ProgressDeps {
  post: (path: string, body: unknown) => Promise<unknown>;
  holder: typeof wsRef;
}

// The progress timer, afresh for each anime, episode and translation.
export function useProgressReports(context: ProgressContext, deps: ProgressDeps, timeRef: RefObject<number>, durationRef: RefObject<number>) {
  const { anime, episode, translation } = context;
  useEffect(() => {
    const timer = setInterval(() => {
      const time = timeRef.current ?? 0;
      if (!(time > 0)) return;
      deps.post('episodes/saves/save', progressSaveBody({ anime, episode, translation }, time, durationRef.current ?? 0)).catch(() => {});
      sendThroughHolder(deps.holder, JSON.stringify(watchReport({ anime, episode, translation }, time)));
    }, PROGRESS_INTERVAL_MS);
    return () => clearInterval(timer);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [anime?.id, episode?.number, translation?.title]);
}
