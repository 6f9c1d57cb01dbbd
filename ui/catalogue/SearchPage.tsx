import { useEffect, useRef, useState, type ChangeEvent } from 'react';
import { apiClient, describeError, noAnswer } from '../core/api';
import { mergeCachedAnimes } from '../core/cache';
import { PageHeading, announce } from '../core/a11y';
import { LoadingBlockTitle } from '../core/LoadingBlockTitle';
import { NothingFoundNote, ServiceUnreachableNote } from '../core/ServiceUnreachable';
import { useAppDispatch } from '../core/store';
import { isAnime, keepValid } from '../core/records';
import { NOUNS, countOf } from '../core/text';
import type { Anime } from '../core/types';
import { AnimeCard } from './AnimeCard';
import './catalogue.css';

export const SEARCH_PAUSE_MS = 1500;
export const NOTHING_FOUND_TEXT = 'Ничего не найдено';

// What the last finished search came to: results (maybe none) or no answer.
type Outcome = { kind: 'none' } | { kind: 'answered'; keyword: string } | { kind: 'unreachable'; keyword: string };

export function searchPath(text: string): string {
  return `anime/search?keyword=${encodeURIComponent(text)}&limit=10&page=0`;
}

export function SearchPage() {
  const dispatch = useAppDispatch();
  const [text, setText] = useState('');
  const [results, setResults] = useState<Anime[]>([]);
  const [loading, setLoading] = useState(false);
  const [outcome, setOutcome] = useState<Outcome>({ kind: 'none' });
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  // Loading means a search is scheduled or in flight: an answer that lands
  // while a later search waits out its pause leaves the spinner on.
  const inFlight = useRef(0);
  const input = useRef<HTMLInputElement>(null);

  useEffect(() => () => clearTimeout(timer.current), []);

  // Answers apply in the order they arrive; one in flight is not cancelled.
  const search = (keyword: string) => {
    inFlight.current++;
    apiClient
      .get<unknown>(searchPath(keyword))
      .then(({ data }) => {
        if (!Array.isArray(data)) throw new TypeError('the answer is not a list');
        const animes = keepValid(data, isAnime, 'anime/search');
        setResults(animes);
        setOutcome({ kind: 'answered', keyword });
        announce(`Найдено: ${countOf(animes.length, NOUNS.result)}`);
        void mergeCachedAnimes(animes);
      })
      .catch((error: unknown) => {
        console.error('anime/search:', describeError(error));
        if (noAnswer(error)) setOutcome({ kind: 'unreachable', keyword });
      })
      .finally(() => {
        inFlight.current--;
        setLoading(timer.current !== undefined || inFlight.current > 0);
      });
  };

  const schedule = (value: string, pause: number) => {
    clearTimeout(timer.current);
    setLoading(true);
    timer.current = setTimeout(() => {
      timer.current = undefined;
      search(value);
    }, pause);
  };

  const change = (event: ChangeEvent<HTMLInputElement>) => {
    setText(event.target.value);
    schedule(event.target.value, SEARCH_PAUSE_MS);
  };

  // The notes speak of the text shown, not of an older search still landing.
  const current = outcome.kind !== 'none' && outcome.keyword === text && !loading;

  return (
    <div className="index-block">
      <PageHeading title="Поиск" hidden>
        Поиск аниме
      </PageHeading>
      <input ref={input} className="search_input" type="text" aria-label="Название аниме" value={text} onChange={change} autoFocus />
      <LoadingBlockTitle loading={loading}>
        {text === '' ? 'Начните писать' : `Поиск "${text}":`}
      </LoadingBlockTitle>
      {current && outcome.kind === 'unreachable' && (
        <ServiceUnreachableNote
          onRetry={() => {
            // The button goes while the search runs; the keys stay on the page.
            input.current?.focus();
            schedule(text, 0);
          }}
        />
      )}
      {current && outcome.kind === 'answered' && text !== '' && results.length === 0 && (
        <NothingFoundNote text={NOTHING_FOUND_TEXT} />
      )}
      <div className="index-block-content">
        {results.map((anime, i) => (
          <AnimeCard key={`${String(anime?.id)}-${i}`} anime={anime} dispatch={dispatch} />
        ))}
      </div>
    </div>
  );
}
