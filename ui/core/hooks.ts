import { useCallback, useRef } from 'react';
import { useDispatch, useSelector } from 'react-redux';
import type { AppDispatch, RootState } from './store';

export const useAppDispatch = useDispatch.withTypes<AppDispatch>();
export const useAppSelector = useSelector.withTypes<RootState>();

// Runs an action only when the previous run of the same form has finished:
// presses while a request is pending are ignored, so a double press never
// sends the request twice.
export function useSingleFlight(): (action: () => Promise<void>) => void {
  const pending = useRef(false);
  return useCallback((action) => {
    if (pending.current) return;
    pending.current = true;
    void action().finally(() => {
      pending.current = false;
    });
  }, []);
}
