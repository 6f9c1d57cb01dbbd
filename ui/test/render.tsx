import { render, type RenderOptions } from '@testing-library/react';
import type { ReactElement } from 'react';
import { Provider } from 'react-redux';
import { initialCommonFields, makeStore, type CommonFields, type RootState } from '../core/store';

// A whole store state from the initial fields with some replaced.
export function stateWith(fields: Partial<CommonFields> = {}): RootState {
  return { common: { common: { ...initialCommonFields, ...fields } } };
}

export function renderWithProviders(
  ui: ReactElement,
  { preloadedState, ...options }: { preloadedState?: Partial<RootState> } & RenderOptions = {},
) {
  const store = makeStore(preloadedState);
  return { store, ...render(<Provider store={store}>{ui}</Provider>, options) };
}
