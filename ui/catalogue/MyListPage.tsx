import { useEffect, useState } from 'react';
import { apiClient, describeError } from '../core/api';
import { PageHeading } from '../core/a11y';
import { LoadingBlockTitle } from '../core/LoadingBlockTitle';
import { useAppDispatch } from '../core/store';
import { isAnime, keepValid } from '../core/records';
import type { Anime } from '../core/types';
import { AnimeCard } from './AnimeCard';
import './catalogue.css';

export const RECENT_LIMIT = 15;

// Asked afresh on every visit; nothing of it is cached.
export function MyListPage() {
  const dispatch = useAppDispatch();
  const [records, setRecords] = useState<Anime[]>([]);
  const [loading, setLoading] = useState(false);

  useEffect(() => {
    let current = true;
    setLoading(true);
    void (async () => {
      try {
        const { data: ids } = await apiClient.get<unknown>('episodes/saves/recently');
        if (!Array.isArray(ids)) throw new TypeError('the answer is not a list');
        // Only whole numbers go into the address.
        const wanted = ids.filter((id) => Number.isSafeInteger(id)).slice(0, RECENT_LIMIT);
        const { data } = await apiClient.get<unknown>(`anime/ids?ids=${wanted.join(',')}`);
        if (!Array.isArray(data)) throw new TypeError('the answer is not a list');
        if (current) setRecords(keepValid(data, isAnime, 'anime/ids'));
      } catch (error) {
        console.error('my list:', describeError(error));
      } finally {
        if (current) setLoading(false);
      }
    })();
    return () => {
      current = false;
    };
  }, []);

  return (
    <div className="index-block">
      <PageHeading title="Библиотека" hidden>
        Библиотека
      </PageHeading>
      <LoadingBlockTitle loading={loading} style={{ marginTop: 0 }}>
        Недавно смотрели
      </LoadingBlockTitle>
      <div className="index-block-content">
        {records.map((anime, i) => (
          <AnimeCard key={`${String(anime?.id)}-${i}`} anime={anime} dispatch={dispatch} />
        ))}
      </div>
    </div>
  );
}
