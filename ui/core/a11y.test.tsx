import { act, fireEvent, render, screen } from '@testing-library/react';
import { useState } from 'react';
import { describe, expect, it } from 'vitest';
import { LiveRegion, PageHeading, PageRegion, announce, windowTitle } from './a11y';
import { Dialog } from './Dialog';
import { nextIndex } from './focus';
import { sliderValueForKey } from './slider';
import { installBridge } from '../test/bridge';

describe('list keys', () => {
  it.each([
    { name: 'down from the middle', key: 'ArrowDown', current: 1, count: 3, next: 2 },
    { name: 'down from the last wraps to the first', key: 'ArrowDown', current: 2, count: 3, next: 0 },
    { name: 'up from the first wraps to the last', key: 'ArrowUp', current: 0, count: 3, next: 2 },
    { name: 'down with nothing focused: the first', key: 'ArrowDown', current: -1, count: 3, next: 0 },
    { name: 'up with nothing focused: the last', key: 'ArrowUp', current: -1, count: 3, next: 2 },
    { name: 'Home', key: 'Home', current: 2, count: 3, next: 0 },
    { name: 'End', key: 'End', current: 0, count: 3, next: 2 },
    { name: 'right in a vertical list is not taken', key: 'ArrowRight', current: 0, count: 3, next: undefined },
    { name: 'a letter is not taken', key: 'a', current: 0, count: 3, next: undefined },
    { name: 'an empty list takes nothing', key: 'ArrowDown', current: -1, count: 0, next: undefined },
  ])('$name', ({ key, current, count, next }) => {
    expect(nextIndex(key, current, count)).toBe(next);
  });

  it('a horizontal list moves with left and right, not up and down', () => {
    expect(nextIndex('ArrowRight', 0, 3, true)).toBe(1);
    expect(nextIndex('ArrowLeft', 0, 3, true)).toBe(2);
    expect(nextIndex('ArrowDown', 0, 3, true)).toBeUndefined();
  });
});

describe('slider keys', () => {
  const range = { min: 0, max: 100, step: 5, page: 20 };
  it.each([
    { key: 'ArrowRight', value: 50, next: 55 },
    { key: 'ArrowUp', value: 50, next: 55 },
    { key: 'ArrowLeft', value: 50, next: 45 },
    { key: 'ArrowDown', value: 2, next: 0 },
    { key: 'ArrowRight', value: 98, next: 100 },
    { key: 'PageUp', value: 50, next: 70 },
    { key: 'PageDown', value: 10, next: 0 },
    { key: 'Home', value: 50, next: 0 },
    { key: 'End', value: 50, next: 100 },
    { key: 'ArrowRight', value: Number.NaN, next: 5 },
    { key: ' ', value: 50, next: undefined },
    { key: 'Enter', value: 50, next: undefined },
  ])('$key from $value gives $next', ({ key, value, next }) => {
    expect(sliderValueForKey(key, value, range)).toBe(next);
  });
});

function DialogHost() {
  const [open, setOpen] = useState(false);
  return (
    <>
      <button type="button" onClick={() => setOpen(true)}>
        Открыть
      </button>
      {open && (
        <Dialog label="Проверка" onClose={() => setOpen(false)}>
          <button type="button">Первая</button>
          <button type="button">Вторая</button>
        </Dialog>
      )}
    </>
  );
}

describe('Dialog', () => {
  it('takes the focus, keeps Tab inside, closes with Escape and gives the focus back', () => {
    render(<DialogHost />);
    const opener = screen.getByRole('button', { name: 'Открыть' });
    opener.focus();
    fireEvent.click(opener);
    const dialog = screen.getByRole('dialog', { name: 'Проверка' });
    expect(dialog.getAttribute('aria-modal')).toBe('true');
    const first = screen.getByRole('button', { name: 'Первая' });
    const second = screen.getByRole('button', { name: 'Вторая' });
    expect(document.activeElement).toBe(first);
    second.focus();
    fireEvent.keyDown(second, { key: 'Tab' });
    expect(document.activeElement).toBe(first);
    fireEvent.keyDown(first, { key: 'Tab', shiftKey: true });
    expect(document.activeElement).toBe(second);
    fireEvent.keyDown(second, { key: 'Escape' });
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(document.activeElement).toBe(opener);
  });
});

describe('page heading', () => {
  it('names the window and the page region, gives the region a focus left nowhere, but not one the user put elsewhere', () => {
    const view = render(
      <main tabIndex={-1}>
        <PageRegion>
          <PageHeading title="Друзья">Друзья</PageHeading>
        </PageRegion>
      </main>,
    );
    expect(document.title).toBe(windowTitle('Друзья'));
    expect(document.activeElement).toBe(screen.getByRole('region', { name: 'Друзья' }));
    view.unmount();

    render(<button type="button">Где-то</button>);
    screen.getByRole('button', { name: 'Где-то' }).focus();
    render(
      <main tabIndex={-1}>
        <PageHeading title="Поиск">Поиск</PageHeading>
      </main>,
    );
    expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Где-то' }));
  });
});

describe('live region', () => {
  it('hands each message to the host too, cut to what it takes, and says it with no host as well', async () => {
    const bridge = installBridge();
    render(<LiveRegion />);
    act(() => announce('Найдено: 3'));
    act(() => announce('ы'.repeat(400), 'assertive'));
    expect(bridge.invoke.mock.calls).toEqual([
      ['plugin:a11y|announce', { text: 'Найдено: 3' }],
      ['plugin:a11y|announce', { text: 'ы'.repeat(300) }],
    ]);
    bridge.invoke.mockRejectedValue('command plugin:a11y|announce not found');
    act(() => announce('Ошибка'));
    expect(document.querySelector('[role="alert"]')?.textContent).toBe('ы'.repeat(400));
    expect(document.querySelector('[data-live="polite"]')?.textContent).toBe('Ошибка');
  });

  // Replacing the text of an element in a live region raises no event that a
  // screen reader hears; a new element does. So each message, the same one
  // twice as well, is a new element.
  it('puts each message, the same one twice as well, in a new element', () => {
    render(<LiveRegion />);
    const polite = () => document.querySelector('[data-live="polite"]')!;
    act(() => announce('Загрузка обновления...'));
    const first = polite().firstElementChild;
    expect(first?.textContent).toBe('Загрузка обновления...');
    act(() => announce('Загрузка обновления...'));
    const second = polite().firstElementChild;
    expect(second?.textContent).toBe('Загрузка обновления...');
    expect(second).not.toBe(first);
    expect(first?.isConnected).toBe(false);
    expect(polite().children).toHaveLength(1);
    act(() => announce('Ошибка', 'assertive'));
    expect(document.querySelector('[role="alert"]')?.firstElementChild?.textContent).toBe('Ошибка');
    expect(polite().textContent).toBe('Загрузка обновления...');
  });
});
