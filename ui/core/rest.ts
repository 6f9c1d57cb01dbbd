// Endless decorative animations (the login logo's pulse, spinners) rest while
// nobody looks: the window hidden, minimized or not focused. They cost the
// web process a good part of a core on machines that draw in software.
// Stylesheets read it as :root[data-resting], through --endless-play.

export type RestChange = (resting: boolean) => void;

// Hidden (minimized included, where the engine reports it) or not holding focus.
export function isResting(doc: Document): boolean {
  return doc.visibilityState === 'hidden' || !doc.hasFocus();
}

// Keeps <html data-resting> in step with the window; the returned function
// stops watching and lets the animations run again.
export function watchRest(win: Window = window, onChange?: RestChange): () => void {
  const doc = win.document;
  let current: boolean | undefined;
  let stopped = false;
  const update = () => {
    if (stopped) return;
    const next = isResting(doc);
    if (next === current) return;
    current = next;
    if (next) doc.documentElement.dataset.resting = '';
    else delete doc.documentElement.dataset.resting;
    onChange?.(next);
  };
  // Focus that moves into a frame of the page blurs the window, yet the
  // page still holds it: hasFocus() tells, once the move is done.
  const later = () => win.setTimeout(update, 0);
  doc.addEventListener('visibilitychange', update);
  win.addEventListener('focus', update);
  win.addEventListener('blur', later);
  update();
  return () => {
    stopped = true;
    doc.removeEventListener('visibilitychange', update);
    win.removeEventListener('focus', update);
    win.removeEventListener('blur', later);
    delete doc.documentElement.dataset.resting;
  };
}
