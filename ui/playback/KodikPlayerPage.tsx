// The outside host's embedded player for accounts without Premium: the frame,
// the progress it posts to this page, saved every 14.1 s, and the square in
// its corner that switches the window's fullscreen.
import { useEffect, useRef, useState } from 'react';
import { apiClient, describeError } from '../core/api';
import { useAppDispatch, useAppSelector } from '../core/hooks';
import { selectCurrentAnime, selectFullscreen } from '../core/store';
import { toggleWindowFullscreen } from './fullscreen';
import { LINK_TIMEOUT_MS, initialKodikProgress, kodikFrame, kodikSaveBody, kodikUpdate, type KodikFrame } from './kodik';
import { PROGRESS_INTERVAL_MS } from './playerLogic';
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
  const animeId = useAppSelector(selectCurrentAnime)?.id;
  const fullscreen = useAppSelector(selectFullscreen);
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

  // The progress timer, afresh for each title.
  useEffect(() => {
    const timer = setInterval(() => {
      const now = progress.current;
      if (!(now.time > 0)) return;
      deps.post('episodes/saves/save', kodikSaveBody(animeId, now)).catch(() => {});
    }, PROGRESS_INTERVAL_MS);
    return () => clearInterval(timer);
  }, [animeId, deps]);

  if (!frame) return null;
  const placement = fullscreen ? ' fullscreen' : '';
  return (
    <>
      <iframe
        ref={frameRef}
        className={`iframe_player${placement}`}
        src={frame.src}
        title="Kodik"
        allow="autoplay; fullscreen"
        allowFullScreen
        sandbox={KODIK_FRAME_SANDBOX}
      />
      <div className={`iframe_player_overlay${placement}`}>
        <div className="iframe_player_overlay_fullscreen" onClick={() => void toggleWindowFullscreen(fullscreen, dispatch)} />
      </div>
    </>
  );
}
