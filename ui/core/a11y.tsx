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

// The page region is named by the page's heading: a screen reader speaks a
// named region that takes the focus, and says nothing for a focused heading.
export const PAGE_HEADING_ID = 'page-heading';

// Where the focus goes when a page arrives: the place a page names as its
// start (the player's region), else the page region, named by the page's
// heading once that is drawn.
export function pageStartOf(main: HTMLElement): HTMLElement {
  return main.querySelector<HTMLElement>('[data-page-start]') ?? main;
}

// A focus that is already on the region is taken off and put back, so that
// the region's new name is spoken.
function focusAgain(el: HTMLElement) {
  if (document.activeElement === el) el.blur();
  el.focus({ preventScroll: true });
}

// A page that put the focus inside itself (a search field) keeps it.
export function focusPageStart(main: HTMLElement | null) {
  if (!main) return;
  const active = document.activeElement;
  // The region itself, once named, was given the focus by the page's heading.
  if (active && main.contains(active) && (active !== main || document.getElementById(PAGE_HEADING_ID))) return;
  focusAgain(pageStartOf(main));
}

// The page's heading: names the window and the page region, and gives the
// region the focus that the page change left on it (or nowhere). `hidden`
// keeps it for screen readers only, on pages whose look has no heading.
export function PageHeading({ children, title, hidden = false, className }: { children: ReactNode; title: string; hidden?: boolean; className?: string }) {
  const ref = useRef<HTMLHeadingElement>(null);
  useWindowTitle(title);
  useEffect(() => {
    const active = document.activeElement;
    const main = ref.current?.closest('main');
    if (!main) return;
    if (active == null || active === document.body || active === main) focusAgain(pageStartOf(main));
  }, []);
  const classes = [hidden && 'visually-hidden', className].filter(Boolean).join(' ') || undefined;
  return (
    <h1 ref={ref} id={PAGE_HEADING_ID} className={classes}>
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
// before its content changes for the change to be read. Each message is a
// new element in it: text replaced inside an element raises no event on the
// accessibility bus, an element added does.
interface Message {
  id: number;
  text: string;
}

export function LiveRegion() {
  const [messages, setMessages] = useState<Record<Politeness, Message | undefined>>({ polite: undefined, assertive: undefined });
  useEffect(() => {
    let next = 0;
    const listener: Listener = (text, politeness) => setMessages((m) => ({ ...m, [politeness]: { id: ++next, text } }));
    listeners.add(listener);
    return () => {
      listeners.delete(listener);
    };
  }, []);
  const shown = (m: Message | undefined) => m && <div key={m.id}>{m.text}</div>;
  return (
    <>
      <div className="visually-hidden" role="status" aria-live="polite" aria-atomic="true" data-live="polite">
        {shown(messages.polite)}
      </div>
      <div className="visually-hidden" role="alert" aria-live="assertive" aria-atomic="true" data-live="assertive">
        {shown(messages.assertive)}
      </div>
    </>
  );
}
