import { useEffect, useRef, useState, type ReactNode } from 'react';
import { invoke } from './native';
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

// Each page is drawn in a region of its own, named by the page's heading: a
// screen reader speaks a named region that takes the focus, and says nothing
// for a focused heading. A new page is a new region, so its arrival is a
// focus on an object the reader has not met yet.
export const PAGE_HEADING_ID = 'page-heading';

// The heading makes it a region and names it once the heading is drawn (see
// PageHeading): the web view's accessibility tree keeps the role it first
// gave an element, and a region without a name is a nameless section there.
// A page whose name is known as it arrives (`name`) is a named region from
// the first frame, so the focus goes to it at once, not to the frame before;
// the name it arrived with is kept.
export function PageRegion({ children, name }: { children: ReactNode; name?: string }) {
  const [first] = useState(name);
  const named = first ? { role: 'region', 'aria-label': first } : {};
  return (
    <div className="page-region" tabIndex={-1} data-page-region="" {...named}>
      {children}
    </div>
  );
}

// Where the focus goes when a page arrives: the place a page names as its
// start (the player's region), else the page's region once its heading is
// drawn, else the page frame until then.
export function pageStartOf(main: HTMLElement): HTMLElement {
  const start = main.querySelector<HTMLElement>('[data-page-start]');
  if (start) return start;
  const region = main.querySelector<HTMLElement>('[data-page-region]');
  return region?.hasAttribute('aria-labelledby') || region?.hasAttribute('aria-label') ? region : main;
}

// A page that put the focus inside itself (a search field) keeps it; the
// frame, holding the focus while the page had no heading, gives it on.
export function focusPageStart(main: HTMLElement | null) {
  if (!main) return;
  const active = document.activeElement;
  const start = pageStartOf(main);
  if (active && active !== main && main.contains(active)) return;
  if (active !== start) start.focus({ preventScroll: true });
}

// The page's heading: names the window and the page's region, and gives the
// region the focus that the page change left on the frame (or nowhere).
// `hidden` keeps it for screen readers only, on pages whose look has no
// heading.
export function PageHeading({ children, title, hidden = false, className }: { children: ReactNode; title: string; hidden?: boolean; className?: string }) {
  const ref = useRef<HTMLHeadingElement>(null);
  useWindowTitle(title);
  useEffect(() => {
    // Set once and kept: a page that draws its heading anew (loading, then
    // loaded) must not change the role of the region that has the focus,
    // which would make it a new object to a screen reader, lost the moment
    // it was announced.
    const region = ref.current?.closest('[data-page-region]');
    if (region && region.getAttribute('role') !== 'region') {
      region.setAttribute('role', 'region');
      region.setAttribute('aria-labelledby', PAGE_HEADING_ID);
    }
    const main = ref.current?.closest('main');
    const focusLeftHere = () => {
      const active = document.activeElement;
      return active == null || active === document.body || active === main;
    };
    let frame = 0;
    let timer: ReturnType<typeof setTimeout> | undefined;
    if (main && focusLeftHere()) {
      // A region drawn before its heading is known to the web view's
      // accessibility tree by its new role and name from its next frame; a
      // focus before that would be spoken as nothing.
      if (document.activeElement === main)
        frame = requestAnimationFrame(() => {
          timer = setTimeout(() => focusLeftHere() && focusPageStart(main), 0);
        });
      else focusPageStart(main);
    }
    return () => {
      cancelAnimationFrame(frame);
      clearTimeout(timer);
    };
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

// Said twice over: by the live region, for screen readers that hear the web
// view's, and by the host, whose window tells the desktop's accessibility
// bus (Orca 43, Debian 12's, hears no live region of WebKitGTK). A host that
// cannot is no reason to say less.
export function announce(text: string, politeness: Politeness = 'polite') {
  if (!text) return;
  listeners.forEach((l) => l(text, politeness));
  invoke('plugin:a11y|announce', { text: text.slice(0, ANNOUNCE_MAX_CHARS) }).catch(() => {});
}

// The host's bound is 1000 bytes; a Cyrillic letter takes two.
const ANNOUNCE_MAX_CHARS = 300;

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
