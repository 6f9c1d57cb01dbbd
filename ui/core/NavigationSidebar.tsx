// Placeholder until the navigation sidebar is built: the empty rail keeps its
// place and class, so the page frame needs no change then.
export function NavigationSidebar() {
  return <nav className="navigation" />;
}
