import { FastAverageColor } from 'fast-average-color';
import { useEffect, useRef, useState } from 'react';
import { useStore } from 'react-redux';
import { apiClient, describeError, noAnswer } from '../core/api';
import { ServiceUnreachableNote } from '../core/ServiceUnreachable';
import { getCachedAnime, putCachedAnime } from '../core/cache';
import { PageHeading } from '../core/a11y';
import { Dialog } from '../core/Dialog';
import { LoadingPage } from '../core/LoadingPage';
import { appConfig } from '../core/native';
import { openExternal } from '../core/signIn';
import { Spinner } from '../core/Spinner';
import {
  selectCurrentAnime,
  selectInternetInfo,
  selectPageProps,
  setCurrentAnime,
  setPage,
  setPageProps,
  useAppDispatch,
  useAppSelector,
  type RootState,
} from '../core/store';
import { NOUNS, countOf, formatPlaybackTime, stripLinkMarkup } from '../core/text';
import { isAnime, isEpisode, isObject, keepValid } from '../core/records';
import type { Anime, Episode } from '../core/types';
import { warmPlayer } from '../playback/nativeEngine';
import { darkenColor, isRestrictedCountry, proxiedImage } from './rules';
import './catalogue.css';

export const BAN_NOTICE = 'Данное аниме недоступно для просмотра в России и странах СНГ';

export interface SaveRecord {
  episode?: Pick<Episode, 'number' | 'anime_id'> & Record<string, unknown>;
  time?: number;
}

// A save is offered by its episode number and time.
const isSaveRecord = (value: unknown): value is SaveRecord =>
  isObject(value) && isObject(value.episode) && typeof value.episode.number === 'number' && typeof value.time === 'number';

// Whether a record of this title may still become the current one: not when
// the user has since asked for another title (the page's id names it, or,
// with no id, another title is current). Leaving the page alone is no reason:
// late answers still reach the store.
export function titleStillWanted(state: RootState, id: number): boolean {
  const wanted = Number(selectPageProps(state)?.id) || undefined;
  if (wanted !== undefined) return wanted === id;
  const current = selectCurrentAnime(state)?.id;
  return current === undefined || current === id;
}

// Draws the cached record at once, then the fresh one.
function useTitleLoading() {
  const dispatch = useAppDispatch();
  const store = useStore<RootState>();
  const pageProps = useAppSelector(selectPageProps);
  // Set when the service did not answer for a title that no cache knew;
  // "Повторить" asks again.
  const [unreachable, setUnreachable] = useState(false);
  const [attempt, setAttempt] = useState(0);

  useEffect(() => {
    setUnreachable(false);
    const id = Number(pageProps?.id);
    if (!id) return;
    if (selectCurrentAnime(store.getState())?.id === id) return;
    let current = true;
    // Not tied to this mount: the answer lands in the store and the cache
    // even after the page is gone, unless another title is wanted by then.
    const show = (record: Anime) => {
      if (titleStillWanted(store.getState(), id)) dispatch(setCurrentAnime(record));
    };
    void (async () => {
      const cached = await getCachedAnime(id);
      if (isAnime(cached)) show(cached);
      try {
        const { data } = await apiClient.get<unknown>(`anime/ids?ids=${pageProps?.id}`);
        const fresh = keepValid(data, isAnime, 'anime/ids').find((a) => a.id === id);
        if (fresh) {
          show(fresh);
          void putCachedAnime(fresh);
        }
      } catch (error) {
        console.error('anime/ids:', describeError(error));
        if (current && noAnswer(error) && !isAnime(cached)) setUnreachable(true);
      }
    })();
    return () => {
      current = false;
    };
  }, [pageProps, dispatch, store, attempt]);
  return { unreachable, retry: () => setAttempt((n) => n + 1) };
}

function useEpisodes(anime: Anime | undefined) {
  const [episodes, setEpisodes] = useState<Episode[]>([]);
  const [loading, setLoading] = useState(false);
  const [unreachable, setUnreachable] = useState(false);
  // Raised by "Повторить": the same request once more.
  const [attempt, setAttempt] = useState(0);
  useEffect(() => {
    if (!anime) return;
    // An answer for a record that has since been replaced must not land.
    let current = true;
    setLoading(true);
    setUnreachable(false);
    apiClient
      .get<unknown>(`episodes/anime/${anime.id}`)
      .then(({ data }) => {
        if (current && Array.isArray(data)) setEpisodes(keepValid(data, isEpisode, 'episodes'));
      })
      .catch((error: unknown) => {
        console.error('episodes:', describeError(error));
        if (current && noAnswer(error)) setUnreachable(true);
      })
      .finally(() => current && setLoading(false));
    return () => {
      current = false;
    };
  }, [anime, attempt]);
  const retry = () => setAttempt((n) => n + 1);
  return { episodes, loading, unreachable: unreachable && episodes.length === 0, retry };
}

// The average colour of the poster once it has loaded; black when its pixels
// cannot be read.
function usePosterColor(poster: string | undefined) {
  const image = useRef<HTMLImageElement>(null);
  const [color, setColor] = useState('');
  useEffect(() => {
    setColor('');
    const img = image.current;
    if (!img || !poster) return;
    let current = true;
    const fac = new FastAverageColor();
    const measure = () => {
      fac
        .getColorAsync(img, { silent: true })
        .then((result) => current && setColor(result.hex))
        .catch(() => current && setColor('#000000'));
    };
    if (img.complete && img.naturalWidth > 0) measure();
    else img.addEventListener('load', measure, { once: true });
    return () => {
      current = false;
      img.removeEventListener('load', measure);
      fac.destroy();
    };
  }, [poster]);
  return { image, color };
}

const headingOf = (anime: Anime) => anime.titles?.russian || 'Аниме';

export function AnimePage() {
  const title = useTitleLoading();
  useEffect(warmPlayer, []);
  const anime = useAppSelector(selectCurrentAnime);
  if (!anime && title.unreachable) {
    return (
      <div className="index-block">
        <PageHeading title="Аниме" hidden>
          Аниме
        </PageHeading>
        <ServiceUnreachableNote onRetry={title.retry} />
      </div>
    );
  }
  if (!anime) return <LoadingPage />;
  return <AnimeView anime={anime} />;
}

// Known as the page arrives when the title is already current (back from the
// player); a title that is still loading names the region by its heading.
AnimePage.regionName = (state: RootState) => {
  const anime = selectCurrentAnime(state);
  return anime ? headingOf(anime) : undefined;
};

function AnimeView({ anime }: { anime: Anime }) {
  const dispatch = useAppDispatch();
  const internetInfo = useAppSelector(selectInternetInfo);
  const { episodes, loading, unreachable, retry } = useEpisodes(anime);
  const { image, color } = usePosterColor(anime.poster);
  const [fullView, setFullView] = useState(false);
  const toggleFullView = () => setFullView((v) => !v);
  const posterSrc = proxiedImage(appConfig().imageProxy, anime.poster);
  const restricted = anime.banned === true && isRestrictedCountry(internetInfo?.country);
  const genres = (anime.genres ?? [])
    .slice(0, 2)
    .map((g) => g?.name)
    .join('/');
  const season = typeof anime.season === 'string' ? (anime.season.split('_')[1] ?? '') : '';
  // Only an empty description says so; one that strips to nothing shows empty.
  const description = anime.description ? stripLinkMarkup(anime.description) : 'Нет описания';
  const tint = (percent: number) => darkenColor(color, percent);

  const playEpisode = (number: number) => {
    dispatch(setPageProps({ id: Number(anime.id), watch_save: { animeId: anime.id, episode: number, time: 0 } }));
    dispatch(setPage('player'));
  };

  return (
    <div className="immersive-list">
      <div
        className="immersive-list-bg"
        style={color ? { background: `linear-gradient(180deg, ${tint(30)} 36%, #171717)` } : undefined}
      />
      <div
        className="immersive-list-anime-page-title-content"
        style={color ? { background: `linear-gradient(180deg, ${tint(30)}, ${tint(33)})` } : undefined}
      >
        <div className="immersive-list-anime-page-title-content-column">
          <button type="button" className="plain-button poster-zoom-button" aria-label="Открыть постер крупно" onClick={toggleFullView}>
            <img ref={image} className="immersive-list-anime-poster" crossOrigin="anonymous" src={posterSrc || undefined} alt="" />
          </button>
        </div>
        <div className="immersive-list-anime-page-title-content-column">
          <div className="title-content-tags">
            <div className="title-content-tags-uhd">{anime.uhd === true ? '4K' : 'HD'}</div>
            <div className="title-content-tags-tag">{genres}</div>
            <div className="title-content-tags-tag">{season}</div>
          </div>
          <PageHeading title={headingOf(anime)} className="title-content-title">
            {anime.titles?.russian ?? ''}
          </PageHeading>
          <div className="title-content-desc selectable-text">{description}</div>
          <div className="horizontal_buttons">
            {restricted ? (
              <div className="ban_alert">{BAN_NOTICE}</div>
            ) : (
              <>
                <WatchButton anime={anime} />
                <button
                  type="button"
                  className="watch_button2"
                  onClick={() => void openExternal(`${appConfig().site2Url}/anime/${anime.id}`).catch((error: unknown) => console.error(error))}
                >
                  Открыть на сайте
                </button>
              </>
            )}
          </div>
        </div>
      </div>
      {fullView && (
        <Dialog className="immersive-list-anime-poster-full-view-cont" label="Постер" onClose={toggleFullView} onClick={toggleFullView}>
          <img
            className="immersive-list-anime-poster-full-view"
            crossOrigin="anonymous"
            src={posterSrc || undefined}
            alt={`Постер: ${anime.titles?.russian ?? ''}`}
          />
          <button
            type="button"
            className="poster-close-button"
            onClick={(event) => {
              // The dialog's own click closes it too: one toggle, not two.
              event.stopPropagation();
              setFullView(false);
            }}
          >
            Закрыть
          </button>
        </Dialog>
      )}
      <div className="immersive-list-anime-page-episodes" role="group" aria-label="Эпизоды">
        {loading ? (
          <div className="immersive-list-anime-page-episodes-loader">
            <Spinner size={44} color="#888" />
          </div>
        ) : unreachable ? (
          <ServiceUnreachableNote onRetry={retry} />
        ) : (
          episodes.map((episode, i) => (
            <button
              type="button"
              key={`${String(episode?.ID)}-${i}`}
              className="immersive-list-anime-page-episodes-episode plain-button"
              aria-label={`${i + 1}, ${episode.number} эпизод, ${countOf((episode.translations ?? []).length, NOUNS.translation)}`}
              onClick={() => playEpisode(episode.number)}
            >
              <div className="immersive-list-anime-page-episodes-episode-index">{i + 1}</div>
              <div>
                <div className="immersive-list-anime-page-episodes-episode-title">{episode.number} эпизод</div>
                <div className="immersive-list-anime-page-episodes-episode-desc">
                  {countOf((episode.translations ?? []).length, NOUNS.translation)}
                </div>
              </div>
            </button>
          ))
        )}
      </div>
    </div>
  );
}

export function WatchButton({ anime }: { anime: Anime }) {
  const dispatch = useAppDispatch();
  const [save, setSave] = useState<SaveRecord | undefined>(undefined);

  useEffect(() => {
    setSave(undefined);
    let current = true;
    apiClient
      .get<unknown>(`episodes/saves/anime/${anime.id}?size=1`)
      .then(({ data }) => {
        const first = keepValid(data, isSaveRecord, 'episodes/saves')[0];
        if (current) setSave(first);
      })
      .catch((error: unknown) => console.error('episodes/saves:', describeError(error)));
    return () => {
      current = false;
    };
  }, [anime.id]);

  const start = () => {
    const id = Number(anime.id) || 0;
    dispatch(
      setPageProps(
        save
          ? { id, watch_save: { animeId: save.episode?.anime_id as number, episode: save.episode?.number as number, time: save.time as number } }
          : { id },
      ),
    );
    dispatch(setPage('player'));
  };

  return (
    <button type="button" className="watch_button" onClick={start}>
      {save ? `${save.episode?.number} эп. (${formatPlaybackTime(save.time)})` : 'Смотреть'}
    </button>
  );
}
