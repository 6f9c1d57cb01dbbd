import { useEffect, useRef, useState, type ReactNode } from 'react';
import './a11y.css';

// The window's title names what is on screen: window lists and screen
// readers read it.
export const APP_NAME = 'Velmora';
export const windowTitle = (name: string | undefined) => (name ? `${name} — ${APP_NAME}` : APP_NAME);

export function useWindowTitle(name: string | undefined) {
  useEffect(() => {
    if (name !== undefined) document.title = windowTitle(name);
  }, [name]);
}

// Where the focus goes when a page arrives: the place a page names as its
// start (the player's region), the page's heading when it is
// drawn, else its first section heading (a page whose look has no heading
// keeps its h1 for screen readers only, and a focus there could not be seen),
// else the page region until a heading comes.
export function pageStartOf(main: HTMLElement): HTMLElement {
  const start =
    main.querySelector<HTMLElement>('[data-page-start]') ??
    main.querySelector<HTMLElement>('h1:not(.visually-hidden)') ??
    main.querySelector<HTMLElement>('h2:not(.visually-hidden)');
  if (!start) return main;
  if (!start.hasAttribute('tabindex')) start.tabIndex = -1;
  return start;
}

// A page that put the focus inside itself (a search field) keeps it.
export function focusPageStart(main: HTMLElement | null) {
  if (!main) return;
  const active = document.activeElement;
  if (active && active !== main && main.contains(active)) return;
  pageStartOf(main).focus({ preventScroll: true });
}

// The page's heading: names the window and takes the focus that the page
// change left on the page region (or nowhere). `hidden` keeps it for screen
// readers only, on pages whose look has no heading.
export function PageHeading({ children, title, hidden = false, className }: { children: ReactNode; title: string; hidden?: boolean; className?: string }) {
  const ref = useRef<HTMLHeadingElement>(null);
  useWindowTitle(title);
  useEffect(() => {
    const active = document.activeElement;
    const main = ref.current?.closest('main');
    if (!main) return;
    if (active == null || active === document.body || active === main) pageStartOf(main).focus({ preventScroll: true });
  }, []);
  const classes = [hidden && 'visually-hidden', className].filter(Boolean).join(' ') || undefined;
  return (
    <h1 ref={ref} tabIndex={-1} className={classes}>
      {children}
    </h1>
  );
}

// One place for what a screen reader should hear when it happens: player
// messages, errors, results, update steps. Polite waits for a pause in
// speech; assertive interrupts it.
type Politeness = 'polite' | 'assertive';
type Listener = (text: string, politeness: Politeness) => void;
const listeners = new Set<Listener>();

export function announce(text: string, politeness: Politeness = 'polite') {
  if (text) listeners.forEach((l) => l(text, politeness));
}

// Announces the text whenever it changes to a non-empty one.
export function useAnnounce(text: string | undefined | false, politeness: Politeness = 'polite') {
  useEffect(() => {
    if (text) announce(text, politeness);
  }, [text, politeness]);
}

// Mounted once, for the life of the document: a live region must exist
// before its text changes for the change to be read.
export function LiveRegion() {
  const [texts, setTexts] = useState<Record<Politeness, string>>({ polite: '', assertive: '' });
  useEffect(() => {
    let frame = 0;
    const listener: Listener = (text, politeness) => {
      // The same text twice is two events: empty the region, then fill it.
      setTexts((t) => ({ ...t, [politeness]: '' }));
      cancelAnimationFrame(frame);
      frame = requestAnimationFrame(() => setTexts((t) => ({ ...t, [politeness]: text })));
    };
    listeners.add(listener);
    return () => {
      listeners.delete(listener);
      cancelAnimationFrame(frame);
    };
  }, []);
  return (
    <>
      <div className="visually-hidden" role="status" aria-live="polite" aria-atomic="true" data-live="polite">
        {texts.polite}
      </div>
      <div className="visually-hidden" role="alert" aria-live="assertive" aria-atomic="true" data-live="assertive">
        {texts.assertive}
      </div>
    </>
  );
}
