import { useEffect, useRef, useState } from 'react';

// A new query restarts the highlight's entry animation: the class goes to
// one without styles and back 10 ms later.
const RESTART_CLASS = 'zxc';
const RESTART_MS = 10;

function escapeRegExp(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

// The text cut at every case-insensitive, literal occurrence of the query.
export function splitByQuery(text: string, query: string): { part: string; match: boolean }[] {
  if (query.trim() === '') return [{ part: text, match: false }];
  const pieces = text.split(new RegExp(`(${escapeRegExp(query)})`, 'gi'));
  // split with one capturing group alternates: text, match, text, match, ...
  return pieces
    .map((part, i) => ({ part, match: i % 2 === 1 }))
    .filter((p) => p.part !== '');
}

export function QueryHighlight({ text, query, className }: { text: string; query: string; className: string }) {
  const [current, setCurrent] = useState(className);
  const shownQuery = useRef(query);
  useEffect(() => {
    if (shownQuery.current === query) return;
    shownQuery.current = query;
    setCurrent(RESTART_CLASS);
    // Each new query cancels the previous restart, so the last one always ends.
    const timer = setTimeout(() => setCurrent(className), RESTART_MS);
    return () => clearTimeout(timer);
  }, [query, className]);

  return (
    <span className="queried">
      {splitByQuery(text, query).map((p, i) =>
        p.match ? (
          <span key={i} className={current}>
            {p.part}
          </span>
        ) : (
          p.part
        ),
      )}
    </span>
  );
}
