// Placeholder until the context-menu and developer-key blocker is built; the
// real one renders nothing either, it only listens on the document.
export function ContextMenuBlocker() {
  return null;
}
