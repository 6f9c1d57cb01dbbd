// The built-in streaming player: the source and quality rules, the keys,
// alerts and the premium prompt. What plays the video is an engine behind
// one interface (playbackEngine.ts): hls.js on the page's video element, or
// the host's player beneath the page; progress reports are in progress.ts.
import { useCallback, useEffect, useRef, useState, type FocusEvent as ReactFocusEvent } from 'react';
import { ServiceUnreachable, apiClient, describeError } from '../core/api';
import { beforeWindowClose } from '../core/closing';
import { useAppDispatch, useAppSelector } from '../core/hooks';
import { useWindowTitle } from '../core/a11y';
import { Icon } from '../core/icons';
import { Spinner } from '../core/Spinner';
import {
  selectCurrentAnime,
  selectCurrentEpisode,
  selectCurrentEpisodes,
  selectCurrentQuality,
  selectCurrentTranslation,
  selectFullscreen,
  selectPageProps,
  selectSkips,
  selectUserInfo,
  setCurrentEpisode,
  setCurrentEpisodes,
  setCurrentQualities,
  setCurrentQuality,
  setCurrentTranslation,
  setPage,
  setPageProps,
  setPlayerMessage,
} from '../core/store';
import type { Episode } from '../core/types';
import { wsRef } from '../social/events';
import { PlayerControls, useControlsFade, type MenuState } from './PlayerControls';
import { PlayerAlert, PremiumPromptDialog } from './PlayerMessages';
import { PlayerSettingsMenu } from './PlayerSettingsMenu';
import { SkipsModule, useSkipRequest, type FindSkips } from './SkipsModule';
import { requestSkips } from './skips';
import {
  DURATION_UNKNOWN,
  ENGINE_OPTIONS,
  MESSAGES,
  SEEK_STEP_S,
  VOLUME_KEY,
  VOLUME_STEP,
  clampVolume,
  CONTROL_NAMES,
  DEFAULT_VOLUME,
  seekTarget,
  storedVolume,
  unplayableMessage,
  type ProgressContext,
} from './playerLogic';
import { updatePresence } from '../core/presence';
import { writeStored } from '../core/preferences';
import { toggleWindowFullscreen } from './fullscreen';
import { loadEngine } from './engine';
import { useMediaControls } from './mediaControls';
import { usePlayerKeys } from './playerKeys';
import { hostPlayer, playerAvailability, streamHeaders } from './nativeEngine';
import type { EngineListener } from './playbackEngine';
import { useProgressReports } from './progress';
import { playerPresenceTexts } from './presence';
import { chooseEpisode, defaultTranslation, loadEpisodes, loadVideoSources, qualityOrder } from './sources';
import { retryWhileUnreachable, useUnreachableNotice } from './serviceRetry';
import { placeAcrossTranslations } from './translationPlace';
import { userKey } from '../core/userKey';
import { UpNext, playedToEnd } from './UpNext';
import { useEngine, type EngineDeps } from './useEngine';
import './player.css';

// The parts of the page's surroundings that tests replace.
export interface PlayerDeps extends EngineDeps {
  loadVideoSources: typeof loadVideoSources;
  loadEpisodes: typeof loadEpisodes;
  post: (path: string, body: unknown) => Promise<unknown>;
  holder: typeof wsRef;
  findSkips: FindSkips;
}

export const defaultPlayerDeps: PlayerDeps = {
  loadVideoSources,
  loadEpisodes,
  post: (path, body) => apiClient.post(path, body),
  holder: wsRef,
  loadEngine,
  engineSupported: (engine) => engine.isSupported(),
  createEngine: (engine) => new engine(ENGINE_OPTIONS),
  findSkips: (animeId, episodeNumber) => requestSkips(apiClient, animeId, episodeNumber),
  player: hostPlayer,
  playerAvailable: () => playerAvailability(hostPlayer),
};

// A ref that mirrors a state, so timers and handlers read the latest value.
function useMirrored<T>(initial: T | (() => T)) {
  const [value, setValue] = useState(initial);
  const mirror = useRef(value);
  const set = useCallback((next: T) => {
    mirror.current = next;
    setValue(next);
  }, []);
  return [value, set, mirror] as const;
}

export const PICTURE_ELSEWHERE = 'Видео показано в маленьком окне';
export const PLAYER_STOPPED = 'Видеоплеер остановился, воспроизведение продолжается.';

export function PlayerPage({ deps = defaultPlayerDeps }: { deps?: PlayerDeps }) {
  const dispatch = useAppDispatch();
  const anime = useAppSelector(selectCurrentAnime);
  const episodes = useAppSelector(selectCurrentEpisodes);
  const episode = useAppSelector(selectCurrentEpisode);
  const translation = useAppSelector(selectCurrentTranslation);
  const quality = useAppSelector(selectCurrentQuality);
  const fullscreen = useAppSelector(selectFullscreen);
  const pageProps = useAppSelector(selectPageProps);
  const userInfo = useAppSelector(selectUserInfo);
  const skips = useAppSelector(selectSkips);

  const videoRef = useRef<HTMLVideoElement>(null);
  const [speed, setSpeed] = useState(1);
  const [settingsMenuState, setSettingsMenuState] = useState<MenuState>('');
  const [paused, setPaused, pausedRef] = useMirrored(true);
  // A key's focus on a control keeps the controls up, as a pause does.
  const keyFocusInside = useRef(false);
  const { uiOpacity, show: showControls, start: startFadeTimer, stop: stopFadeTimer } = useControlsFade(paused, pausedRef, keyFocusInside);
  const [time, setTime, timeRef] = useMirrored(0);
  const [duration, setDuration, durationRef] = useMirrored(DURATION_UNKNOWN);
  const [bufferEnd, setBufferEnd] = useState(0);
  const [buffering, setBuffering] = useState(false);
  const [volume, setVolume] = useState(storedVolume);
  const [premiumClosed, setPremiumClosed] = useState(false);
  const [opened, setOpened] = useState(false);
  const [engineLoading, setEngineLoading] = useState(false);
  const [pictureElsewhere, setPictureElsewhere] = useState(false);
  // From a new choice of episode or translation until its media plays (or
  // the player says why not): what the page shows belongs to the former one.
  const [loadingSources, setLoadingSources] = useState(false);

  // Bumped by every source load and when the page goes: an older answer is dropped.
  const loadGeneration = useRef(0);
  // Set once a load of this visit answered; the quality held from an earlier
  // visit is not played before that.
  const sourcesLoaded = useRef(false);
  // Where the next source of a load goes on, until an engine takes it;
  // `byElement`: a switch at the position the former stream was.
  const resumeAt = useRef<{ generation: number; time: number; byElement?: boolean } | undefined>(undefined);
  // The load whose first quality was started; another quality of the same
  // load is a switch from the menu.
  const startedGeneration = useRef(0);
  // The load whose answer is in the store. While a newer one is out, the
  // qualities on offer are of the former episode or translation: one picked
  // then would play (and be saved as) the new choice.
  const answeredGeneration = useRef(0);
  // Bumped by every source start: a start still waiting for its engine is
  // dropped once a newer one began.
  const sourceStart = useRef(0);
  // The address of the latest source start, for an engine that takes over.
  const startedSource = useRef<string | undefined>(undefined);
  const gone = useRef(false);
  const fullscreenRef = useRef(fullscreen);
  fullscreenRef.current = fullscreen;
  // The choice of the latest source load; a source started is one of it.
  const loadChoice = useRef<ProgressContext>({ anime: undefined, episode: undefined, translation: undefined });
  const { source: playing, saveNow } = useProgressReports({ anime, episode, translation }, deps, timeRef, durationRef);
  const unreachableNotice = useUnreachableNotice();

  // What the engine reports, renewed every render.
  const listener = useRef<EngineListener>(null as unknown as EngineListener);
  listener.current = {
    position: (at) => setTime(at),
    buffered: setBufferEnd,
    duration: (length) => {
      if (Number.isFinite(length) && length > 0) setDuration(length);
      playing.durationReported(length);
    },
    paused: setPaused,
    waiting: setBuffering,
    seeking: () => {},
    playing: () => {
      setBuffering(false);
      setLoadingSources(false);
      setPaused(false);
      dispatch(setPlayerMessage(''));
    },
    ended: () => {},
    message: (text) => dispatch(setPlayerMessage(text)),
    variants: () => {},
    pictureInPicture: setPictureElsewhere,
    failed: () => {},
  };
  const { engine, current: engineRef, ready, onFailure } = useEngine(videoRef, deps, listener);

  // Where the engine is now: the page's time comes from its position
  // reports, up to a quarter second old.
  const position = () => engineRef.current?.position() ?? timeRef.current;

  // One save of what plays, at the position the engine shows: the page
  // goes, another episode or translation comes, or the window closes.
  const saveLast = useCallback(() => {
    const at = engineRef.current?.position();
    return saveNow(at !== undefined && at > 0 ? at : timeRef.current, durationRef.current);
  }, [durationRef, engineRef, saveNow, timeRef]);
  useEffect(() => beforeWindowClose(saveLast), [saveLast]);

  const seekTo = useCallback(
    (seconds: unknown) => {
      const target = seekTarget(seconds, durationRef.current);
      if (target === undefined) return;
      engineRef.current?.seek(target);
      setTime(target);
    },
    [durationRef, engineRef, setTime],
  );

  const play = useCallback(() => void engineRef.current?.play(), [engineRef]);

  const pause = useCallback(() => {
    engineRef.current?.pause();
    setPaused(true);
  }, [engineRef, setPaused]);

  const playOrPause = useCallback(() => {
    console.log('playOrPause()');
    if (engineRef.current?.state().paused ?? pausedRef.current) play();
    else pause();
    showControls();
  }, [engineRef, pausedRef, play, pause, showControls]);

  useMediaControls(engine, { play, pause, playOrPause, seekTo });

  const setPlayerVolume = useCallback(
    (value: number) => {
      const v = clampVolume(value);
      writeStored(VOLUME_KEY, String(v));
      setVolume(v);
      engineRef.current?.setVolume(v / 100);
    },
    [engineRef],
  );

  const toggleFullScreen = useCallback(() => {
    console.log('toggleFullScreen()');
    void toggleWindowFullscreen(fullscreenRef.current, dispatch);
  }, [dispatch]);

  const togglePictureInPicture = useCallback(() => {
    engineRef.current?.setPictureInPicture(!pictureElsewhere && !document.pictureInPictureElement);
  }, [engineRef, pictureElsewhere]);

  // Stops what plays and lets go of the downloads; the next source starts afresh.
  const releaseMedia = useCallback(() => {
    engineRef.current?.stop();
    playing.stopped();
    setTime(0);
    setPaused(true);
    setBufferEnd(0);
  }, [engineRef, playing, setPaused, setTime]);

  const startVideoSource = useCallback(
    (src: string | undefined) => {
      const start = ++sourceStart.current;
      const refusal = unplayableMessage(src);
      if (refusal !== undefined || src === undefined) {
        setEngineLoading(false);
        setLoadingSources(false);
        dispatch(setPlayerMessage(refusal ?? MESSAGES.notFound));
        // Nothing of the previous choice may go on playing (and being saved) under this one.
        releaseMedia();
        return;
      }
      // What the former source was going to still counts: a switch goes on there.
      const generation = loadGeneration.current;
      const resume = resumeAt.current?.generation === generation ? resumeAt.current : undefined;
      resumeAt.current = undefined;
      startedSource.current = src;
      // The first start waits for the engine's code: the spinner shows meanwhile.
      setEngineLoading(true);
      void ready()
        .then((chosen) =>
          start !== sourceStart.current || gone.current
            ? false
            : chosen.load(src, {
                start: resume?.time ?? 0,
                switching: resume?.byElement === true,
                headers: streamHeaders(),
                paused: false,
                volume: storedVolume() / 100,
                speed: speedRef.current,
              }),
        )
        .then((started) => {
          if (!started || start !== sourceStart.current || gone.current) return;
          setEngineLoading(false);
          playing.started(loadChoice.current);
          setPlayerVolume(storedVolume());
          play();
          startFadeTimer();
        });
    },
    [dispatch, play, playing, ready, releaseMedia, setPlayerVolume, startFadeTimer],
  );
  const speedRef = useRef(speed);
  speedRef.current = speed;

  // The native player gave up: the same source goes on with the web engine, where it was.
  onFailure.current = (at, stopped) => {
    const src = startedSource.current;
    setPictureElsewhere(false);
    if (src === undefined || gone.current) return;
    if (stopped) dispatch(setPlayerMessage(PLAYER_STOPPED));
    resumeAt.current = { generation: loadGeneration.current, time: at, byElement: true };
    startVideoSource(src);
  };

  // Opening: the engine's code starts coming while the sources are asked
  // for, and the episode list unless the store already holds this anime's.
  useEffect(() => {
    deps.loadEngine().catch(() => {});
    if (!anime) return void setOpened(true);
    const save = pageProps?.watch_save;
    if (episodes?.[0]?.anime_id === anime.id) {
      // The list is known: the episode the user picked (in watch_save) is taken as from a fresh list.
      const chosen = save?.animeId === anime.id ? chooseEpisode(episodes, anime.id, save) : undefined;
      if (chosen && chosen.number !== episode?.number) {
        dispatch(setCurrentEpisode(chosen));
        dispatch(setCurrentTranslation(defaultTranslation(chosen)));
      }
      return void setOpened(true);
    }
    setOpened(true);
    const animeId = anime.id;
    retryWhileUnreachable(() => deps.loadEpisodes(animeId), {
      wanted: () => !gone.current,
      onUnreachable: unreachableNotice.say,
      onSlow: unreachableNotice.say,
      onAnswer: unreachableNotice.clear,
    })
      .then((list: Episode[]) => {
        if (gone.current) return;
        console.log(list);
        dispatch(setCurrentEpisodes(list));
        const chosen = chooseEpisode(list, animeId, save);
        if (chosen) {
          dispatch(setCurrentEpisode(chosen));
          dispatch(setCurrentTranslation(defaultTranslation(chosen)));
        }
      })
      .catch((error: unknown) => console.error('episodes:', describeError(error)));
    // Only as the page opens.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // The source rule.
  useEffect(() => {
    if (!opened || !anime || !episode || !translation) return;
    // An episode left from another anime would load, and save, the wrong thing.
    if (episode.anime_id !== undefined && episode.anime_id !== anime.id) return;
    // What plays now is saved once more before the new choice replaces it.
    void saveLast();
    const generation = ++loadGeneration.current;
    dispatch(setPlayerMessage(MESSAGES.loading));
    setLoadingSources(true);
    setBufferEnd(0);
    setDuration(DURATION_UNKNOWN);
    const keptPlace = placeAcrossTranslations(loadChoice.current, { anime, episode, translation }, timeRef.current);
    // Until a source of this choice starts, what the engine holds is the
    // former choice: it stops, and is neither saved nor reported as this one.
    loadChoice.current = { anime, episode, translation };
    playing.stopped();
    engineRef.current?.pause();
    seekTo(0);
    void (async () => {
      try {
        const answer = await retryWhileUnreachable(() => deps.loadVideoSources(anime.id, episode.number, translation.title, ''), {
          wanted: () => generation === loadGeneration.current,
          onUnreachable: () => {
            setLoadingSources(false);
            unreachableNotice.say();
          },
          onSlow: unreachableNotice.say,
          onAnswer: unreachableNotice.clear,
        });
        if (generation !== loadGeneration.current) return;
        const ordered = qualityOrder(answer);
        sourcesLoaded.current = true;
        answeredGeneration.current = generation;
        const save = pageProps?.watch_save;
        const saved = save && save.animeId === anime.id && save.episode === episode.number ? save.time : undefined;
        // Another translation of the same episode goes on where the former one
        // was, as a quality switch does; the saved place counts otherwise.
        const resume = keptPlace ?? saved;
        // Kept until a source of this load plays: when the first cannot, a
        // quality picked by hand goes on from here, not from 0.
        if (resume !== undefined) resumeAt.current = keptPlace !== undefined ? { generation, time: resume, byElement: true } : { generation, time: resume };
        dispatch(setCurrentQualities(ordered));
        if (ordered.length === 0) startVideoSource(undefined);
        else dispatch(setCurrentQuality(ordered[0]));
        if (resume !== undefined && ordered.length > 0 && unplayableMessage(ordered[0].src) === undefined) seekTo(resume);
        await updatePresence(...playerPresenceTexts(anime, episode.number, translation.title));
      } catch (error) {
        console.error(error);
        // The sources could not be asked for: the player says the network failed.
        if (error instanceof ServiceUnreachable && generation === loadGeneration.current) {
          setLoadingSources(false);
          dispatch(setPlayerMessage(MESSAGES.network));
        }
      }
    })();
    // Runs for a new episode or translation, as the store gives them.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [opened, episode, translation]);

  // The quality rule. A switch from the menu goes on at the position it left
  // (or at a start still on its way), not from the start. The new stream
  // loads from its start and the engine then seeks: an engine that begins
  // mid-stream takes its timing from there, and WebKit then never shows the
  // earlier fragments as buffered, so a later seek back would stall.
  useEffect(() => {
    if (!sourcesLoaded.current || !quality) return;
    const generation = loadGeneration.current;
    if (answeredGeneration.current !== generation) return;
    if (startedGeneration.current === generation) {
      const waiting = resumeAt.current?.generation === generation ? resumeAt.current.time : undefined;
      const at = engineRef.current?.pendingStart() ?? waiting ?? timeRef.current;
      if (at > 0) resumeAt.current = { generation, time: at, byElement: true };
    }
    startedGeneration.current = generation;
    startVideoSource(quality.src);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [quality]);

  useSkipRequest(anime, episode, translation, deps.findSkips);

  // Speed applies whenever it changes (the speed menu sets it).
  useEffect(() => engineRef.current?.setSpeed(speed), [engineRef, speed]);

  // The player's way out: back to the title's page.
  const leave = useCallback(() => {
    dispatch(setPageProps({ id: Number(pageProps?.id ?? anime?.id) || 0 }));
    dispatch(setPage('anime'));
  }, [dispatch, pageProps, anime]);

  // The volume before a mute, for the key that mutes and unmutes.
  const unmutedVolume = useRef(DEFAULT_VOLUME);
  useEffect(() => {
    if (volume > 0) unmutedVolume.current = volume;
  }, [volume]);

  // Keyboard shortcuts, on key release anywhere in the window.
  usePlayerKeys(fullscreenRef, (action) => {
    if (action === 'back' || action === 'forward') {
      // A step of ±10 s counts from where the engine is now.
      const target = seekTarget(action === 'back' ? Math.max(position() - SEEK_STEP_S, 0) : Math.min(position() + SEEK_STEP_S, durationRef.current), durationRef.current);
      if (target === undefined) return;
      engineRef.current?.seek(target);
      // The element seeks in a task of its own, after this one: drawing the
      // controls and the new time here would hold it back (measured: about
      // 100 ms from the key to "seeking"), so the page draws after it.
      setTimeout(() => {
        setTime(target);
        showControls();
      }, 0);
      return;
    }
    showControls();
    switch (action) {
      case 'fullscreen':
        return toggleFullScreen();
      case 'playOrPause':
        return playOrPause();
      case 'volumeUp':
        return setPlayerVolume(storedVolume() + VOLUME_STEP);
      case 'volumeDown':
        return setPlayerVolume(storedVolume() - VOLUME_STEP);
      case 'mute':
        return setPlayerVolume(storedVolume() > 0 ? 0 : unmutedVolume.current);
      case 'leave':
        return leave();
    }
  });

  // Controls wake while a key's focus is on one of them and stay until it leaves.
  const focusIn = (event: ReactFocusEvent<HTMLDivElement>) => {
    const target = event.target as Element;
    keyFocusInside.current = target !== event.currentTarget && target.matches(':focus-visible');
    showControls();
  };
  const focusOut = (event: ReactFocusEvent<HTMLDivElement>) => {
    if (event.currentTarget.contains(event.relatedTarget as Node | null)) return;
    keyFocusInside.current = false;
    showControls();
  };
  useWindowTitle(anime?.titles?.russian ? `${anime.titles.russian}${episode ? `, ${episode.number} серия` : ''}` : 'Плеер');

  // Leaving the page: timers stop, answers still on their way are dropped,
  // and what plays with its downloads goes.
  useEffect(
    () => () => {
      gone.current = true;
      loadGeneration.current++;
      stopFadeTimer();
      void saveLast();
      releaseMedia();
    },
    [releaseMedia, saveLast, stopFadeTimer],
  );

  const showSpinner = !(duration > 0) || Number.isNaN(time) || buffering || engineLoading || loadingSources;
  const showPremium = !premiumClosed && !userInfo?.sub;

  return (
    <div
      className={fullscreen ? 'video_container fullscreen' : 'video_container'}
      style={{ cursor: uiOpacity <= 0 ? 'none' : undefined }}
      onMouseMove={showControls}
      onFocus={focusIn}
      onBlur={focusOut}
      // Where the focus starts on this page: Space and the other player keys act from here.
      data-page-start=""
      tabIndex={-1}
      role="region"
      aria-label={`Плеер: ${anime?.titles?.russian ?? ''}${episode ? `, ${episode.number} серия` : ''}`}
    >
      <h1 className="visually-hidden">{anime?.titles?.russian ?? 'Плеер'}</h1>
      <video ref={videoRef} className="video_container_video" autoPlay playsInline />
      {pictureElsewhere && (
        <div className="video_container_elsewhere" role="status">
          {PICTURE_ELSEWHERE}
        </div>
      )}
      {showSpinner && (
        <div className="video_container_spinner">
          <Spinner size={23} color="#eee" />
        </div>
      )}
      <SkipsModule
        uiOpacity={uiOpacity}
        skips={loadingSources ? undefined : skips}
        time={time}
        seek={seekTo}
        paused={paused}
        duration={duration}
        buff={buffering}
        pausedRef={pausedRef}
        user={userKey(userInfo)}
      />
      <button
        type="button"
        className="player_leave_button"
        aria-label={CONTROL_NAMES.leave}
        title={CONTROL_NAMES.leave}
        style={{ opacity: Math.min(uiOpacity, 1) }}
        onClick={leave}
      >
        <Icon name="arrow_back" />
      </button>
      <PlayerAlert />
      <UpNext ended={playedToEnd(time, duration, paused)} />
      {showPremium && <PremiumPromptDialog onClose={() => setPremiumClosed(true)} />}
      <PlayerSettingsMenu settingsMenuState={settingsMenuState} setSettingsMenuState={setSettingsMenuState} uiOpacity={uiOpacity} speed={speed} setSpeed={setSpeed} />
      <PlayerControls
        uiOpacity={uiOpacity}
        paused={paused}
        time={loadingSources ? 0 : time}
        timeRef={timeRef}
        duration={loadingSources ? 0 : duration}
        bufferEnd={loadingSources ? 0 : bufferEnd}
        buffering={buffering}
        volume={volume}
        fullscreen={fullscreen}
        settingsMenuState={settingsMenuState}
        setSettingsMenuState={setSettingsMenuState}
        seekTo={seekTo}
        playOrPause={playOrPause}
        setPlayerVolume={setPlayerVolume}
        toggleFullScreen={toggleFullScreen}
        togglePictureInPicture={engine?.canPictureInPicture ? togglePictureInPicture : undefined}
      />
    </div>
  );
}
