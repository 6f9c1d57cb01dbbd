import type { CSSProperties, ReactNode } from 'react';
import { Spinner } from './Spinner';

// A list block's title, with the spinner beside it while the list loads
// (the search, my list and friends pages).
export function LoadingBlockTitle({
  loading,
  style,
  children,
}: {
  loading: boolean;
  style?: CSSProperties;
  children: ReactNode;
}) {
  return (
    <h2 className="index-page-block-title search-page-block-title" style={style}>
      {children}
      {loading && (
        <div className="search_loader">
          <Spinner size={28} />
        </div>
      )}
    </h2>
  );
}
