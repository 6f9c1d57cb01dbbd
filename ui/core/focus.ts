// Focus moves of the widgets that keep the focus inside themselves: dialogs,
// menus, lists.

const TABBABLE = [
  'a[href]',
  'button:not([disabled])',
  'input:not([disabled]):not([type="hidden"])',
  'select:not([disabled])',
  'textarea:not([disabled])',
  '[tabindex]',
].join(',');

// Elements that Tab reaches inside `root`, in order; hidden ones left out.
export function tabbables(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(TABBABLE)].filter(
    (el) => el.tabIndex >= 0 && !el.closest('[hidden], [inert]') && el.checkVisibility?.() !== false,
  );
}

// Tab and Shift+Tab wrap around inside `root` instead of leaving it. Returns
// whether the key was taken.
export function keepTabInside(root: HTMLElement, event: { key: string; shiftKey: boolean; preventDefault(): void }): boolean {
  if (event.key !== 'Tab') return false;
  const items = tabbables(root);
  if (items.length === 0) {
    event.preventDefault();
    root.focus();
    return true;
  }
  const first = items[0];
  const last = items[items.length - 1];
  const active = document.activeElement;
  const inside = active instanceof HTMLElement && root.contains(active);
  if (event.shiftKey && (active === first || !inside || active === root)) {
    event.preventDefault();
    last.focus();
    return true;
  }
  if (!event.shiftKey && (active === last || !inside)) {
    event.preventDefault();
    first.focus();
    return true;
  }
  return false;
}

// Tab past the last stop of the document, or Shift+Tab before the first,
// would leave the web view for the window's own widgets, which a screen
// reader calls a grey filler and nobody can see: it wraps around instead. A
// widget that took the key (a dialog, a menu) keeps it.
export function wrapTab(event: KeyboardEvent) {
  if (event.key !== 'Tab' || event.defaultPrevented || event.altKey || event.ctrlKey || event.metaKey) return;
  const items = tabbables(document.body);
  if (items.length === 0) return;
  const active = document.activeElement;
  const target = event.shiftKey ? (active === items[0] ? items[items.length - 1] : undefined) : active === items[items.length - 1] ? items[0] : undefined;
  if (!target) return;
  event.preventDefault();
  target.focus();
}

export type ListKey = 'ArrowDown' | 'ArrowUp' | 'ArrowRight' | 'ArrowLeft' | 'Home' | 'End';

// The index the focus goes to in a list of `count` items for a key, or
// undefined for a key the list does not take. Lists wrap at their ends, as
// menus do. `horizontal` lists move with left and right instead.
export function nextIndex(key: string, current: number, count: number, horizontal = false): number | undefined {
  if (count === 0) return undefined;
  const forward = horizontal ? 'ArrowRight' : 'ArrowDown';
  const back = horizontal ? 'ArrowLeft' : 'ArrowUp';
  if (key === 'Home') return 0;
  if (key === 'End') return count - 1;
  if (key === forward) return current < 0 ? 0 : (current + 1) % count;
  if (key === back) return current < 0 ? count - 1 : (current - 1 + count) % count;
  return undefined;
}

// Arrow keys, Home and End move the focus among the items `selector` finds in
// `root`. Returns whether the key was taken.
export function moveInList(
  root: HTMLElement,
  selector: string,
  event: { key: string; preventDefault(): void },
  horizontal = false,
): boolean {
  const items = [...root.querySelectorAll<HTMLElement>(selector)].filter((el) => !el.closest('[hidden]'));
  const current = items.indexOf(document.activeElement as HTMLElement);
  const next = nextIndex(event.key, current, items.length, horizontal);
  if (next === undefined) return false;
  event.preventDefault();
  items[next].focus();
  return true;
}

// Gives the focus back to what had it before, if that is still on screen.
export function restoreFocus(previous: Element | null) {
  if (previous instanceof HTMLElement && previous.isConnected) previous.focus({ preventScroll: true });
}
