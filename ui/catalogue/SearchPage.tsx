import { useEffect, useRef, useState, type ChangeEvent } from 'react';
import { apiClient, describeError } from '../core/api';
import { mergeCachedAnimes } from '../core/cache';
import { PageHeading, announce } from '../core/a11y';
import { LoadingBlockTitle } from '../core/LoadingBlockTitle';
import { useAppDispatch } from '../core/store';
import { isAnime, keepValid } from '../core/records';
import { NOUNS, countOf } from '../core/text';
import type { Anime } from '../core/types';
import { AnimeCard } from './AnimeCard';
import './catalogue.css';

export const SEARCH_PAUSE_MS = 1500;

export function searchPath(text: string): string {
  return `anime/search?keyword=${encodeURIComponent(text)}&limit=10&page=0`;
}

export function SearchPage() {
  const dispatch = useAppDispatch();
  const [text, setText] = useState('');
  const [results, setResults] = useState<Anime[]>([]);
  const [loading, setLoading] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  // Loading means a search is scheduled or in flight: an answer that lands
  // while a later search waits out its pause leaves the spinner on.
  const inFlight = useRef(0);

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
        announce(`Найдено: ${countOf(animes.length, NOUNS.result)}`);
        void mergeCachedAnimes(animes);
      })
      .catch((error: unknown) => console.error('anime/search:', describeError(error)))
      .finally(() => {
        inFlight.current--;
        setLoading(timer.current !== undefined || inFlight.current > 0);
      });
  };

  const change = (event: ChangeEvent<HTMLInputElement>) => {
    const value = event.target.value;
    setText(value);
    clearTimeout(timer.current);
    setLoading(true);
    timer.current = setTimeout(() => {
      timer.current = undefined;
      search(value);
    }, SEARCH_PAUSE_MS);
  };

  return (
    <div className="index-block">
      <PageHeading title="Поиск" hidden>
        Поиск аниме
      </PageHeading>
      <input className="search_input" type="text" aria-label="Название аниме" value={text} onChange={change} autoFocus />
      <LoadingBlockTitle loading={loading}>
        {text === '' ? 'Начните писать' : `Поиск "${text}":`}
      </LoadingBlockTitle>
      <div className="index-block-content">
        {results.map((anime, i) => (
          <AnimeCard key={`${String(anime?.id)}-${i}`} anime={anime} dispatch={dispatch} />
        ))}
      </div>
    </div>
  );
}
