// The player's progress: saved to the service and reported on the events
// channel every 14.1 s, always under the episode and translation whose media
// is on the element, never under a choice whose sources are still coming.
import { useEffect, useRef, type RefObject } from 'react';
import { currentSessionEpoch } from '../core/cookies';
import { sendThroughHolder, whenEventsOpen, type wsRef } from '../social/events';
import { PROGRESS_INTERVAL_MS, progressSaveBody, watchReport, type ProgressContext, type SaveBody } from './playerLogic';
import { saveOutbox, type SaveOutbox } from './saveOutbox';

export interface ProgressDeps {
  post: (path: string, body: unknown) => Promise<unknown>;
  holder: typeof wsRef;
  // Where saves that found no service wait; the app's own when absent.
  outbox?: SaveOutbox;
}

export interface ProgressTimer {
  source: PlayingSource;
  // One save now of what plays at `time` (the page leaves, another episode
  // comes, the window closes); settles when sent or put aside.
  saveNow: (time: number, duration: number) => Promise<void>;
}

export interface ProgressReports {
  save: SaveBody;
  watch: ReturnType<typeof watchReport>;
}

// What the element plays, as far as the saves are concerned. The store's
// choice changes the moment the user picks another episode, while the
// element still holds the former one until the new sources came and one of
// them started; and until the element reports a duration, the page's
// duration (and any position clamped to it) is a placeholder.
export class PlayingSource {
  #context: ProgressContext | undefined;
  #durationKnown = false;
  // The session it started in: after a sign-out (or another sign-in) what
  // still plays is nobody's to save.
  #session = 0;

  // A new choice is loading, or nothing plays: nothing counts.
  stopped(): void {
    this.#context = undefined;
    this.#durationKnown = false;
  }

  // A source of `context` went onto the element.
  started(context: ProgressContext): void {
    this.#context = context;
    this.#session = currentSessionEpoch();
    this.#durationKnown = false;
  }

  // The element's duration, as it reports it.
  durationReported(duration: number): void {
    if (this.#context && Number.isFinite(duration) && duration > 0) this.#durationKnown = true;
  }

  // The save body and the watch report for this moment, or undefined when
  // nothing may be reported.
  reports(time: number, duration: number): ProgressReports | undefined {
    if (!this.#context || !this.#durationKnown || !(time > 0) || this.#session !== currentSessionEpoch()) return undefined;
    return { save: progressSaveBody(this.#context, time, duration), watch: watchReport(this.#context, time) };
  }
}

// The progress timer, started afresh for each anime, episode and translation
// of the store (`choice`); what it reports comes from the returned
// PlayingSource, which the page keeps up to date.
export function useProgressReports(choice: ProgressContext, deps: ProgressDeps, timeRef: RefObject<number>, durationRef: RefObject<number>): ProgressTimer {
  const playing = useRef<ProgressTimer | null>(null);
  const depsRef = useRef(deps);
  depsRef.current = deps;
  playing.current ??= {
    source: new PlayingSource(),
    saveNow: (time, duration) => {
      const now = playing.current!.source.reports(time, duration);
      if (!now) return Promise.resolve();
      const { post, outbox = saveOutbox } = depsRef.current;
      return outbox.save(now.save, post);
    },
  };
  const { source, saveNow } = playing.current;
  const { anime, episode, translation } = choice;
  useEffect(() => {
    const timer = setInterval(() => {
      const now = source.reports(timeRef.current ?? 0, durationRef.current ?? 0);
      if (!now) return;
      void saveNow(timeRef.current ?? 0, durationRef.current ?? 0);
      sendThroughHolder(deps.holder, JSON.stringify(now.watch));
    }, PROGRESS_INTERVAL_MS);
    return () => clearInterval(timer);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [anime?.id, episode?.number, translation?.title]);
  // A channel that opened again (after an outage, say) hears where the user is at once.
  useEffect(
    () =>
      whenEventsOpen(() => {
        const now = source.reports(timeRef.current ?? 0, durationRef.current ?? 0);
        if (now) sendThroughHolder(deps.holder, JSON.stringify(now.watch));
      }),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [],
  );
  return playing.current;
}
