// Which engine plays the page's video: the native one where the host offers
// it and the settings allow, the web one otherwise and whenever the native
// one cannot go on.
import { useCallback, useEffect, useRef, useState, type RefObject } from 'react';
import { readStored } from '../core/preferences';
import { NativeEngine, type PlayerBridge } from './nativeEngine';
import { ENGINE_SETTING_KEY, chooseEngine, engineSetting, type EngineListener, type PlaybackEngine, type PlayerAvailability } from './playbackEngine';
import { WebEngine, type WebEngineDeps } from './webEngine';

export interface EngineDeps extends WebEngineDeps {
  player: PlayerBridge;
  playerAvailable: () => Promise<PlayerAvailability>;
}

const LISTENER_METHODS: (keyof EngineListener)[] = [
  'position',
  'buffered',
  'duration',
  'paused',
  'waiting',
  'seeking',
  'playing',
  'ended',
  'message',
  'variants',
  'pictureInPicture',
  'failed',
];

// `listener` is read at each event, so the page may renew it every render.
// Events of an engine that is no longer the page's are dropped.
export function useEngine(videoRef: RefObject<HTMLVideoElement | null>, deps: EngineDeps, listener: RefObject<EngineListener>) {
  const [engine, setEngine] = useState<PlaybackEngine | undefined>(undefined);
  const current = useRef<PlaybackEngine | undefined>(undefined);
  const web = useRef<WebEngine | undefined>(undefined);
  const native = useRef<NativeEngine | undefined>(undefined);
  const chosen = useRef<Promise<PlaybackEngine> | undefined>(undefined);
  // The native engine gave up: the page goes on with the web one from `at`.
  const onFailure = useRef<(at: number, stopped: boolean) => void>(() => {});

  const use = useCallback((next: PlaybackEngine) => {
    current.current = next;
    setEngine(next);
    return next;
  }, []);

  const forward = useCallback(
    (owner: () => PlaybackEngine | undefined) =>
      Object.fromEntries(
        LISTENER_METHODS.map((name) => [
          name,
          (...args: unknown[]) => {
            if (current.current === owner()) (listener.current[name] as (...a: unknown[]) => void)(...args);
          },
        ]),
      ) as unknown as EngineListener,
    [listener],
  );

  useEffect(() => {
    const video = videoRef.current!;
    const webEngine = new WebEngine(video, deps, forward(() => web.current));
    web.current = webEngine;
    current.current = webEngine;
    let gone = false;
    const setting = engineSetting(readStored(ENGINE_SETTING_KEY));
    chosen.current = (setting === 'web' ? Promise.resolve(undefined) : deps.playerAvailable())
      .catch(() => undefined)
      .then((host) => {
        if (gone) return webEngine;
        if (host && chooseEngine(setting, host) === 'native') {
          const nativeListener = forward(() => native.current);
          const nativeEngine = new NativeEngine(deps.player, {
            ...nativeListener,
            failed: (reason, at, stopped) => {
              if (current.current !== nativeEngine) return;
              // Once: the page plays with the web engine from here on.
              console.warn(`${reason}; playing with the web engine`);
              use(webEngine);
              onFailure.current(at, stopped);
            },
          }, host);
          native.current = nativeEngine;
          return use(nativeEngine);
        }
        if (host && setting === 'auto') console.log(`the web engine plays: ${host.reason || 'the host offers no player'}`);
        return use(webEngine);
      });
    return () => {
      gone = true;
      native.current?.dispose();
      webEngine.dispose();
    };
    // Once per page.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // The engine the page plays with, once chosen (the web one after a failure).
  const ready = useCallback(() => (chosen.current ?? Promise.resolve()).then(() => current.current!), []);
  return { engine, current, ready, onFailure };
}
