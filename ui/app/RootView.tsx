import { useEffect, useRef } from 'react';
import { LiveRegion, PageRegion, focusPageStart } from '../core/a11y';
import { AuthLinkDialog } from '../core/AuthLinkDialog';
import { ContextMenuBlocker } from '../core/ContextMenuBlocker';
import { wrapTab } from '../core/focus';
import { subscribeDeepLinks } from '../core/deepLinkSource';
import { routeDeepLink } from '../core/deepLinks';
import { LoginScreen } from '../core/LoginScreen';
import { NavigationSidebar } from '../core/NavigationSidebar';
import { PageBoundary } from './PageBoundary';
import { PAGES, WITHOUT_SIDEBAR, pageFor, type PageTable } from './pages';
import { TitleBar } from '../core/TitleBar';
import { UpdateGate } from '../core/UpdateGate';
import { useAppDispatch, useAppSelector } from '../core/hooks';
import { getUserInfo, hasSession } from '../core/session';
import { selectCurrentPage, selectFullscreen, selectUserInfo } from '../core/store';
import { userKey } from '../core/userKey';
import { useEventsChannel } from '../social/events';

export interface RootViewProps {
  // Replaceable so tests can mount pages that show when they mount.
  pages?: PageTable;
}

export function RootView({ pages = PAGES }: RootViewProps) {
  const fullscreen = useAppSelector(selectFullscreen);
  const userInfo = useAppSelector(selectUserInfo);
  // Opens the live events channel for the signed-in user; its holder is the player page's wsRef.
  useEventsChannel(userInfo);
  const dispatch = useAppDispatch();
  const signedIn = userInfo != null;
  const bootstrap = () => dispatch(getUserInfo());

  // At start, and whenever the user goes away while a session remains. None
  // and null are one state here: a missing cache turning none into null must
  // not ask users/me a second time.
  useEffect(() => {
    if (!signedIn && hasSession()) void dispatch(getUserInfo());
  }, [signedIn, dispatch]);

  // Once, for the life of the document, signed in or not. A delivery made
  // before this subscription (the link the program was started with) is
  // asked for as the current links.
  useEffect(() => {
    const subscription = subscribeDeepLinks((links) => dispatch(routeDeepLink(links)));
    return () => void subscription.stop();
  }, [dispatch]);

  // Bubbling, so that a widget that keeps Tab inside itself takes it first.
  useEffect(() => {
    document.addEventListener('keydown', wrapTab);
    return () => document.removeEventListener('keydown', wrapTab);
  }, []);

  return (
    <>
      <LiveRegion />
      {!fullscreen && <TitleBar />}
      <UpdateGate>
        <ContextMenuBlocker />
        {userInfo != null ? <PageFrame pages={pages} /> : <LoginScreen getUserInfo={bootstrap} />}
        <AuthLinkDialog />
      </UpdateGate>
    </>
  );
}

function PageFrame({ pages }: { pages: PageTable }) {
  const currentPage = useAppSelector(selectCurrentPage);
  const user = userKey(useAppSelector(selectUserInfo));
  const dispatch = useAppDispatch();
  const Page = pageFor(pages, currentPage);
  const regionName = useAppSelector((state) => Page?.regionName?.(state));
  const main = useRef<HTMLElement>(null);
  // A selection belongs to the page it was made on.
  useEffect(() => {
    window.getSelection()?.removeAllRanges();
  }, [currentPage]);
  // A page that arrives takes the focus (its region, named by the page's
  // heading), so keys go on from the top of the new page and a screen reader
  // says where the user now is.
  useEffect(() => {
    if (currentPage !== 'loading') focusPageStart(main.current);
  }, [currentPage]);
  return (
    <div className="page fs">
      {!WITHOUT_SIDEBAR.has(currentPage) && <NavigationSidebar />}
      {/* Keyed by page and user, so that a page change or another user
          always mounts the page anew, with nothing of what it held. */}
      <main ref={main} className="page-main" tabIndex={-1} aria-busy={currentPage === 'loading' || undefined}>
        {Page && (
          <PageBoundary key={`${user}|${currentPage}`} dispatch={dispatch}>
            <PageRegion name={regionName}>
              <Page />
            </PageRegion>
          </PageBoundary>
        )}
      </main>
    </div>
  );
}
