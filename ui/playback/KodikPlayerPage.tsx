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

export const defaultKodikDeps: KodikDeps = {
  loadLink: (animeId, signal) =>
    apiClient
      .get(`videos/kodiklink/${encodeURIComponent(String(animeId))}`, {
        signal,
        timeout: LINK_TIMEOUT_MS,
        // The body is the address itself, never parsed.
        responseType: 'text',
        transformResponse: (body: unknown) => body,
      })
      .then((answer) => answer.data as unknown),
  post: (path, body) => apiClient.post(path, body),
};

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

  // The address, for each title. The frame of the title before goes at once:
  // what it reports would otherwise be saved under the new one. An answer for
  // a title left meanwhile, or after the page went, is dropped.
  useEffect(() => {
    setFrame(undefined);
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
      />
      <div className={`iframe_player_overlay${placement}`}>
        <div className="iframe_player_overlay_fullscreen" onClick={() => void toggleWindowFullscreen(fullscreen, dispatch)} />
      </div>
    </>
  );
}
