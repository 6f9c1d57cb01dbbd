import { useEffect } from 'react';

// The developer-tool keys, compared exactly as the key values come.
export function isDeveloperKey(e: Pick<KeyboardEvent, 'key' | 'ctrlKey' | 'shiftKey'>): boolean {
  return (e.ctrlKey && e.shiftKey && (e.key === 'I' || e.key === 'J')) || (e.ctrlKey && e.key === 'U') || e.key === 'F12';
}

// Renders nothing: it keeps the web view's context menu and developer keys away.
export function ContextMenuBlocker() {
  useEffect(() => {
    const onContextMenu = (e: Event) => e.preventDefault();
    const onKeyDown = (e: KeyboardEvent) => {
      if (isDeveloperKey(e)) e.preventDefault();
    };
    document.addEventListener('contextmenu', onContextMenu);
    document.addEventListener('keydown', onKeyDown);
    return () => {
      document.removeEventListener('contextmenu', onContextMenu);
      document.removeEventListener('keydown', onKeyDown);
    };
  }, []);
  return null;
}
