import { useEffect, useState } from 'react';
import { apiClient, describeError, noAnswer } from '../core/api';
import { PageHeading } from '../core/a11y';
import { LoadingBlockTitle } from '../core/LoadingBlockTitle';
import { NothingFoundNote, ServiceUnreachableNote } from '../core/ServiceUnreachable';
import { useAppDispatch } from '../core/store';
import { isAnime, keepValid } from '../core/records';
import type { Anime } from '../core/types';
import { AnimeCard } from './AnimeCard';
import './catalogue.css';

export const RECENT_LIMIT = 15;
export const NOTHING_WATCHED_TEXT = 'Здесь появятся аниме, которые вы начнёте смотреть';

// Asked afresh on every visit; nothing of it is cached.
export function MyListPage() {
  const dispatch = useAppDispatch();
  const [records, setRecords] = useState<Anime[]>([]);
  const [loading, setLoading] = useState(false);
  // What the last try came to, once it is over.
  const [outcome, setOutcome] = useState<'answered' | 'unreachable' | 'failed' | undefined>(undefined);
  // Raised by "Повторить": both requests once more.
  const [attempt, setAttempt] = useState(0);

  useEffect(() => {
    let current = true;
    setLoading(true);
    setOutcome(undefined);
    void (async () => {
      try {
        const { data: ids } = await apiClient.get<unknown>('episodes/saves/recently');
        if (!Array.isArray(ids)) throw new TypeError('the answer is not a list');
        // Only whole numbers go into the address.
        const wanted = ids.filter((id) => Number.isSafeInteger(id)).slice(0, RECENT_LIMIT);
        const { data } = await apiClient.get<unknown>(`anime/ids?ids=${wanted.join(',')}`);
        if (!Array.isArray(data)) throw new TypeError('the answer is not a list');
        if (current) {
          setRecords(keepValid(data, isAnime, 'anime/ids'));
          setOutcome('answered');
        }
      } catch (error) {
        console.error('my list:', describeError(error));
        if (current) setOutcome(noAnswer(error) ? 'unreachable' : 'failed');
      } finally {
        if (current) setLoading(false);
      }
    })();
    return () => {
      current = false;
    };
  }, [attempt]);

  return (
    <div className="index-block">
      <PageHeading title="Библиотека" hidden>
        Библиотека
      </PageHeading>
      <LoadingBlockTitle loading={loading} style={{ marginTop: 0 }}>
        Недавно смотрели
      </LoadingBlockTitle>
      {outcome === 'unreachable' && records.length === 0 && (
        <ServiceUnreachableNote onRetry={() => setAttempt((n) => n + 1)} />
      )}
      {outcome === 'answered' && records.length === 0 && <NothingFoundNote text={NOTHING_WATCHED_TEXT} />}
      <div className="index-block-content">
        {records.map((anime, i) => (
          <AnimeCard key={`${String(anime?.id)}-${i}`} anime={anime} dispatch={dispatch} />
        ))}
      </div>
    </div>
  );
}
