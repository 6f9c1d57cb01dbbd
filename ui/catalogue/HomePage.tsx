import { useEffect, useState } from 'react';
import { apiClient, describeError } from '../core/api';
import { loadCacheFile, mergeCachedAnimes, probeCacheStore, saveCacheFile } from '../core/cache';
import { appConfig } from '../core/native';
import { PageHeading } from '../core/a11y';
import { Spinner } from '../core/Spinner';
import { addHomeBlock, selectHomePageLists, useAppDispatch, useAppSelector } from '../core/store';
import { isAnime, keepValid } from '../core/records';
import { homePresenceTexts, updatePresence } from '../core/presence';
import { AnimeCard } from './AnimeCard';
import { columnsForWidth } from './rules';
import './catalogue.css';

export interface HomeBlockDefinition {
  title: string;
  cacheFile: string;
  path: string;
}

// "Доступно в 4К" ends in the Cyrillic letter К.
export const HOME_BLOCKS: readonly HomeBlockDefinition[] = [
  { title: 'Сейчас смотрят', cacheFile: 'home_0.json', path: 'anime/filter?size=15&page=0&in_rotate=true' },
  { title: 'Доступно в 4К', cacheFile: 'home_1.json', path: 'anime/filter?size=15&page=0&uhd=true' },
  { title: 'Онгоинги', cacheFile: 'home_2.json', path: 'anime/filter?size=15&page=0&score_start=7&status=ongoing&kind=tv' },
  { title: 'Лучшее', cacheFile: 'home_3.json', path: 'anime/filter?size=15&page=0&score_start=9' },
];

export function HomePage() {
  const [width, setWidth] = useState(1024);

  useEffect(() => {
    void probeCacheStore();
    void updatePresence(...homePresenceTexts(appConfig().siteUrl));
    const follow = () => setWidth(window.innerWidth);
    follow();
    window.addEventListener('resize', follow);
    return () => window.removeEventListener('resize', follow);
  }, []);

  const columnsCount = columnsForWidth(width);
  return (
    <div className="index-block">
      <PageHeading title="Главная" hidden>
        Главная
      </PageHeading>
      {HOME_BLOCKS.map((block) => (
        <HomeBlock key={block.title} block={block} columnsCount={columnsCount} />
      ))}
    </div>
  );
}

export function HomeBlock({ block, columnsCount }: { block: HomeBlockDefinition; columnsCount: number }) {
  const dispatch = useAppDispatch();
  const list = useAppSelector(selectHomePageLists).find((l) => l.title === block.title);
  const [loading, setLoading] = useState(false);

  // Completions after the page is gone still reach the store and the files.
  useEffect(() => {
    void (async () => {
      try {
        const cached = await loadCacheFile<unknown>(block.cacheFile);
        if (Array.isArray(cached)) dispatch(addHomeBlock({ title: block.title, animes: keepValid(cached, isAnime, block.cacheFile) }));
      } catch {
        // No cache yet: the answer fills the block.
      }
      setLoading(true);
      try {
        const { data } = await apiClient.get<unknown>(block.path);
        if (!Array.isArray(data)) throw new TypeError('the answer is not a list');
        const animes = keepValid(data, isAnime, block.path);
        dispatch(addHomeBlock({ title: block.title, animes }));
        void saveCacheFile(block.cacheFile, animes);
        void mergeCachedAnimes(animes);
      } catch (error) {
        console.error(`${block.title}:`, describeError(error));
      } finally {
        setLoading(false);
      }
    })();
  }, [block, dispatch]);

  return (
    <>
      <h2 className="index-page-block-title wl">
        {block.title}
        {loading && <Spinner />}
      </h2>
      <div className="index-block-content">
        {list?.animes.slice(0, columnsCount * 2).map((anime, i) => (
          <AnimeCard key={`${String(anime?.id)}-${i}`} anime={anime} dispatch={dispatch} />
        ))}
      </div>
    </>
  );
}
