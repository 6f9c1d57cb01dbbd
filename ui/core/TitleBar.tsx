// Placeholder until the title bar with its window buttons is built: it keeps
// the bar's place and class, so the root view needs no change then.
export function TitleBar() {
  return <div className="titlebar" />;
}
