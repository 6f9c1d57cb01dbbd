import { useEffect, useId, useRef, type KeyboardEvent, type ReactNode } from 'react';
import { focusPageStart } from './a11y';
import { keepTabInside, restoreFocus, tabbables } from './focus';

export interface DialogProps {
  // The name a screen reader gives the dialog, unless `labelledBy` names it.
  label?: string;
  labelledBy?: string;
  // The element whose text describes it (a question, say).
  describedBy?: string;
  onClose: () => void;
  className?: string;
  // Which control takes the focus when the dialog opens (first one otherwise).
  initialFocus?: string;
  onClick?: () => void;
  children: ReactNode;
}

// A modal dialog: it takes the focus when it opens, keeps Tab inside while
// open, closes with Escape, and gives the focus back to what opened it, or,
// when that is gone (a dialog that came with a page), to the page's start.
export function Dialog({ label, labelledBy, describedBy, onClose, className, initialFocus, onClick, children }: DialogProps) {
  const ref = useRef<HTMLDivElement>(null);
  const onCloseRef = useRef(onClose);
  onCloseRef.current = onClose;
  const fallbackId = useId();

  useEffect(() => {
    const previous = document.activeElement;
    const root = ref.current;
    if (root) {
      const first = (initialFocus && root.querySelector<HTMLElement>(initialFocus)) || tabbables(root)[0] || root;
      first.focus({ preventScroll: true });
    }
    return () => {
      restoreFocus(previous);
      const active = document.activeElement;
      if (active === null || active === document.body) focusPageStart(document.querySelector('main'));
    };
  }, [initialFocus]);

  const keyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.key === 'Escape') {
      event.preventDefault();
      event.stopPropagation();
      onCloseRef.current();
      return;
    }
    if (ref.current) keepTabInside(ref.current, event);
  };

  return (
    <div
      ref={ref}
      className={className}
      role="dialog"
      aria-modal="true"
      aria-label={labelledBy ? undefined : label}
      aria-labelledby={labelledBy}
      aria-describedby={describedBy}
      id={fallbackId}
      tabIndex={-1}
      onKeyDown={keyDown}
      onClick={onClick}
    >
      {children}
    </div>
  );
}
