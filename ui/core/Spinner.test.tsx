import { render } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { renderWithProviders, stateWith } from '../test/render';
import { LoadingPage } from './LoadingPage';
import { Spinner } from './Spinner';

const parts = (container: HTMLElement) => {
  const loader = container.querySelector<HTMLElement>('.loader');
  const circle = loader?.querySelector<HTMLElement>(':scope > .loader_circle');
  if (!loader || !circle) throw new Error('no .loader > .loader_circle');
  return { loader, circle };
};

describe('Spinner', () => {
  it.each([
    { name: 'defaults', element: <Spinner />, size: '23px', color: '#eee' },
    { name: 'given size and colour', element: <Spinner size={40} color="crimson" />, size: '40px', color: 'crimson' },
  ])('$name', ({ element, size, color }) => {
    const { loader, circle } = parts(render(element).container);
    expect([loader.style.width, loader.style.height]).toEqual([size, size]);
    expect(circle.style.borderColor).toBe(color);
  });

  it('the loading page shows a 77 px grey spinner', () => {
    const { container } = renderWithProviders(<LoadingPage />, { preloadedState: stateWith({ currentPage: 'loading' }) });
    const { loader, circle } = parts(container);
    expect(loader.style.width).toBe('77px');
    expect(circle.style.borderColor).toBe('#aaa');
  });
});
