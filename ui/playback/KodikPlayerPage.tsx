// The outside host's embedded player for accounts without Premium: the frame,
// the progress it posts to this page, saved every 14.1 s, and the square in
// its corner that switches the window's fullscreen.
import { useEffect, useRef, useState } from 'react';
import { useWindowTitle } from '../core/a11y';
import { apiClient, describeError } from '../core/api';
import { beforeWindowClose } from '../core/closing';
import { currentSessionEpoch } from '../core/cookies';
import { useAppDispatch, useAppSelector } from '../core/hooks';
import { selectCurrentAnime, selectFullscreen } from '../core/store';
import { toggleWindowFullscreen } from './fullscreen';
import { LINK_TIMEOUT_MS, initialKodikProgress, kodikFrame, kodikSaveBody, kodikUpdate, type KodikFrame } from './kodik';
import { CONTROL_NAMES, PROGRESS_INTERVAL_MS } from './playerLogic';
import { saveOutbox } from './saveOutbox';
import './player.css';

// The parts of the page's surroundings that tests replace.
export interface KodikDeps {
  // The answer body of videos/kodiklink/<animeId>, as received.
  loadLink: (animeId: number, signal: AbortSignal) => Promise<unknown>;
  post: (path: string, body: unknown) => Promise<unknown>;
}

// The address request gives up after `timeoutMs`: a service that holds it
// must not keep a request of the page open for as long as it likes.
// (Its own timer: not every request layer honours a request timeout.)
export const kodikDeps = (timeoutMs = LINK_TIMEOUT_MS): KodikDeps => ({
  loadLink: (animeId, signal) => {
    const request = new AbortController();
    const stop = () => request.abort();
    signal.addEventListener('abort', stop, { once: true });
    const timer = setTimeout(stop, timeoutMs);
    return apiClient
      .get(`videos/kodiklink/${encodeURIComponent(String(animeId))}`, {
        signal: request.signal,
        // The body is the address itself, never parsed.
        responseType: 'text',
        transformResponse: (body: unknown) => body,
      })
      .then((answer) => answer.data as unknown)
      .finally(() => {
        clearTimeout(timer);
        signal.removeEventListener('abort', stop);
      });
  },
  post: (path, body) => apiClient.post(path, body),
});

export const defaultKodikDeps = kodikDeps();

// What the outside player's frame may do: what it needs (its scripts, its
// own origin, presentation; fullscreen comes from `allow`) and nothing
// more. Without allow-top-navigation it cannot take the window elsewhere,
// and it opens no pop-ups.
export const KODIK_FRAME_SANDBOX = 'allow-scripts allow-same-origin allow-presentation';

export function KodikPlayerPage({ deps = defaultKodikDeps }: { deps?: KodikDeps }) {
  const dispatch = useAppDispatch();
  const anime = useAppSelector(selectCurrentAnime);
  const animeId = anime?.id;
  const fullscreen = useAppSelector(selectFullscreen);
  useWindowTitle(anime?.titles?.russian ? `${anime.titles.russian}, плеер источника` : 'Плеер источника');
  const [frame, setFrame] = useState<KodikFrame | undefined>(undefined);
  const frameRef = useRef<HTMLIFrameElement>(null);
  const frameInfo = useRef(frame);
  frameInfo.current = frame;
  // What the embedded player reported on this visit; read by the timer only.
  const progress = useRef(initialKodikProgress());

  // The address, for each title. The frame of the title before goes at once,
  // and with it what it reported: either would otherwise be saved under the
  // new one. An answer for a title left meanwhile, or after the page went, is
  // dropped.
  useEffect(() => {
    setFrame(undefined);
    progress.current = initialKodikProgress();
    if (animeId === undefined) return;
    const request = new AbortController();
    deps
      .loadLink(animeId, request.signal)
      .then((answer) => {
        if (request.signal.aborted) return;
        const next = kodikFrame(answer);
        if (!next) console.warn('kodik link: not a web address');
        setFrame(next);
      })
      .catch((error: unknown) => {
        if (!request.signal.aborted) console.warn('kodik link:', describeError(error));
      });
    return () => request.abort();
  }, [animeId, deps]);

  useEffect(() => {
    const onMessage = (event: MessageEvent) => {
      const update = kodikUpdate(event, frameRef.current?.contentWindow, frameInfo.current);
      if (update) Object.assign(progress.current, update);
    };
    window.addEventListener('message', onMessage);
    return () => window.removeEventListener('message', onMessage);
  }, []);

  // The progress timer, afresh for each title. What the frame last reported
  // is saved once more when the title changes, the page goes or the window
  // closes.
  useEffect(() => {
    // Nothing is saved under a session that ended meanwhile (a sign-out).
    const session = currentSessionEpoch();
    const save = () => {
      const now = progress.current;
      if (!(now.time > 0) || session !== currentSessionEpoch()) return Promise.resolve();
      return saveOutbox.save(kodikSaveBody(animeId, now), deps.post);
    };
    const timer = setInterval(() => void save(), PROGRESS_INTERVAL_MS);
    const removeCloseTask = beforeWindowClose(save);
    return () => {
      clearInterval(timer);
      removeCloseTask();
      void save();
    };
  }, [animeId, deps]);

  if (!frame) return null;
  const placement = fullscreen ? ' fullscreen' : '';
  return (
    <>
      <iframe
        ref={frameRef}
        className={`iframe_player${placement}`}
        src={frame.src}
        title="Плеер источника"
        allow="autoplay; fullscreen"
        allowFullScreen
        sandbox={KODIK_FRAME_SANDBOX}
      />
      <div className={`iframe_player_overlay${placement}`}>
        <button
          type="button"
          className="iframe_player_overlay_fullscreen"
          aria-label={CONTROL_NAMES.fullscreen}
          aria-pressed={fullscreen}
          onClick={() => void toggleWindowFullscreen(fullscreen, dispatch)}
        />
      </div>
    </>
  );
}
