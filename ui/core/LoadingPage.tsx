import { useEffect, useState } from 'react';
import { useStore } from 'react-redux';
import { Spinner } from './Spinner';
import { useAppDispatch } from './hooks';
import { selectCurrentPageLoading, setPage2, type RootState } from './store';

export const LOADING_STEP_MS = 500;

// Every page change passes through here. The target is read once, without
// subscribing: a second setPage during the step does not restart or redirect it.
export function LoadingPage() {
  const dispatch = useAppDispatch();
  const store = useStore<RootState>();
  const [target] = useState(() => selectCurrentPageLoading(store.getState()));

  useEffect(() => {
    const timer = setTimeout(() => dispatch(setPage2(target)), LOADING_STEP_MS);
    return () => clearTimeout(timer);
  }, [dispatch, target]);

  return (
    <div className="loading-page">
      <Spinner size={77} color="#aaa" />
    </div>
  );
}
