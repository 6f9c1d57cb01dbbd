import { act, fireEvent, render, screen } from '@testing-library/react';
import { useState } from 'react';
import { describe, expect, it } from 'vitest';
import { LiveRegion, PageHeading, PageRegion, announce, windowTitle } from './a11y';
import { Dialog } from './Dialog';
import { nextIndex, wrapTab } from './focus';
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

// Past the document's last stop the focus would leave the web view for the
// window's own widgets: Tab wraps around instead.
describe('Tab at the ends of the document', () => {
  it.each([
    { name: 'Tab on the last goes to the first', at: 2, shift: false, to: 0 },
    { name: 'Shift+Tab on the first goes to the last', at: 0, shift: true, to: 2 },
    { name: 'Tab in the middle is the web view\'s', at: 1, shift: false, to: undefined },
    { name: 'Shift+Tab on the last is the web view\'s', at: 2, shift: true, to: undefined },
    { name: 'a Tab a widget took is left alone', at: 2, shift: false, to: undefined, taken: true },
    { name: 'Ctrl+Tab is not a move', at: 2, shift: false, to: undefined, ctrl: true },
  ])('$name', ({ at, shift, to, taken = false, ctrl = false }) => {
    render(
      <>
        <button type="button">Первая</button>
        <button type="button" disabled>
          Отключена
        </button>
        <button type="button">Вторая</button>
        <div tabIndex={-1}>Не остановка</div>
        <button type="button">Третья</button>
      </>,
    );
    const stops = ['Первая', 'Вторая', 'Третья'].map((name) => screen.getByRole('button', { name }));
    stops[at].focus();
    const event = new KeyboardEvent('keydown', { key: 'Tab', shiftKey: shift, ctrlKey: ctrl, cancelable: true });
    if (taken) event.preventDefault();
    wrapTab(event);
    expect(document.activeElement).toBe(stops[to ?? at]);
    expect(event.defaultPrevented).toBe(to !== undefined || taken);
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

function PromptWithPage() {
  const [open, setOpen] = useState(true);
  return (
    <main tabIndex={-1}>
      <div role="region" aria-label="Плеер" tabIndex={-1} data-page-start="" />
      {open && (
        <Dialog label="Просмотр без Premium" describedBy="why" onClose={() => setOpen(false)}>
          <p id="why">Почему</p>
          <button type="button">Закрыть</button>
        </Dialog>
      )}
    </main>
  );
}

describe('a dialog whose opener is gone', () => {
  // The Premium prompt comes with the player: what opened it (a button of
  // the page before) is gone when it closes.
  it('gives the focus to the page start, and is described by its text', () => {
    const opener = render(<button type="button">Смотреть</button>);
    screen.getByRole('button', { name: 'Смотреть' }).focus();
    opener.unmount();
    render(<PromptWithPage />);
    const dialog = screen.getByRole('dialog', { name: 'Просмотр без Premium' });
    expect(dialog.getAttribute('aria-describedby')).toBe('why');
    fireEvent.keyDown(document.activeElement!, { key: 'Escape' });
    expect(document.activeElement).toBe(screen.getByRole('region', { name: 'Плеер' }));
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
