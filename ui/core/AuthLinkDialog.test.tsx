import { act, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { hostConfig, installBridge } from '../test/bridge';
import { clearCookies } from '../test/cookies';
import { startServer, type TestServer } from '../test/httpServer';
import { renderWithProviders, stateWith } from '../test/render';
import { AuthLinkDialog } from './AuthLinkDialog';
import { currentSignInOffer, handleAuthLink, resetAuthLinks } from './authLinks';
import { readCookie, writeSessionCookies } from './cookies';
import { USER_PATH } from './session';
import { selectCurrentPage, selectUserInfo } from './store';
import type { UserInfo } from './types';

const kira: UserInfo = { id: 'u-kira', username: 'kira', level: 12 };
const demo: UserInfo = { id: 'u-demo', username: 'demo', level: 3 };
let api: TestServer;

beforeAll(async () => {
  // users/me answers for whoever the bearer token names.
  api = await startServer({
    [USER_PATH]: (r) => ({ body: r.authorization === 'Bearer DEMO-A' ? demo : kira }),
    i: () => ({ body: {} }),
  });
});
afterAll(() => api.close());
beforeEach(() => {
  clearCookies();
  resetAuthLinks();
  api.requests.length = 0;
  vi.spyOn(console, 'error').mockImplementation(() => {});
  installBridge({ ...hostConfig, apiUrl: api.url });
});

// Kira signed in on the settings page, a button of the page focused, and a
// link to demo's account arriving from outside.
async function offered() {
  writeSessionCookies('KIRA-A', 'KIRA-R');
  const view = renderWithProviders(
    <>
      <button type="button">на странице</button>
      <AuthLinkDialog />
    </>,
    { preloadedState: stateWith({ userInfo: kira, currentPage: 'settings', currentPageLoading: 'settings' }) },
  );
  const before = screen.getByRole('button', { name: 'на странице' });
  before.focus();
  await act(() => view.store.dispatch(handleAuthLink('DEMO-A', 'DEMO-R')));
  const dialog = screen.getByRole('dialog', { name: 'Вход по ссылке' });
  return { ...view, dialog, before };
}

describe('the question before a sign-in link', () => {
  it('names the account, says the current one closes, and changes nothing until answered', async () => {
    const { store, dialog } = await offered();
    expect(dialog.getAttribute('aria-modal')).toBe('true');
    expect(dialog.textContent).toContain('Войти в аккаунт demo?');
    expect(dialog.textContent).toContain('Текущий аккаунт будет закрыт.');
    expect(selectUserInfo(store.getState())).toEqual(kira);
    expect([readCookie('access'), readCookie('refresh')]).toEqual(['KIRA-A', 'KIRA-R']);
  });

  it('takes the focus on "Отмена" and keeps it between its two buttons', async () => {
    const { dialog } = await offered();
    const cancel = within(dialog).getByRole('button', { name: 'Отмена' });
    const confirm = within(dialog).getByRole('button', { name: 'Войти' });
    expect(document.activeElement).toBe(cancel);
    // Tab between the two is the web view's own; at either end it wraps.
    act(() => confirm.focus());
    fireEvent.keyDown(confirm, { key: 'Tab' });
    expect(document.activeElement).toBe(cancel);
    fireEvent.keyDown(cancel, { key: 'Tab', shiftKey: true });
    expect(document.activeElement).toBe(confirm);
  });

  it.each([
    { name: 'Escape', answer: (d: HTMLElement) => fireEvent.keyDown(d, { key: 'Escape' }) },
    { name: '"Отмена"', answer: (d: HTMLElement) => fireEvent.click(within(d).getByRole('button', { name: 'Отмена' })) },
  ])('$name closes it, gives the focus back and signs nobody in', async ({ answer }) => {
    const { store, dialog, before } = await offered();
    act(() => answer(dialog));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(document.activeElement).toBe(before);
    expect(currentSignInOffer()).toBeUndefined();
    expect(selectUserInfo(store.getState())).toEqual(kira);
    expect(readCookie('refresh')).toBe('KIRA-R');
  });

  it('"Войти" signs the current user out, then the link\'s in, at the home page', async () => {
    const { store, dialog } = await offered();
    act(() => fireEvent.click(within(dialog).getByRole('button', { name: 'Войти' })));
    expect(screen.queryByRole('dialog')).toBeNull();
    await waitFor(() => expect(selectUserInfo(store.getState())).toEqual(demo));
    expect([readCookie('access'), readCookie('refresh')]).toEqual(['DEMO-A', 'DEMO-R']);
    expect(selectCurrentPage(store.getState())).toBe('index');
  });

  it('a later link while it is open changes nothing under the pointer: the named account is the one signed in', async () => {
    const { store, dialog } = await offered();
    const confirm = within(dialog).getByRole('button', { name: 'Войти' });
    act(() => confirm.focus());
    fireEvent.mouseEnter(confirm);
    await act(() => store.dispatch(handleAuthLink('KIRA2-A', 'KIRA2-R')));
    expect(screen.getByRole('dialog', { name: 'Вход по ссылке' })).toBe(dialog);
    expect(dialog.textContent).toContain('Войти в аккаунт demo?');
    expect(document.activeElement).toBe(confirm);
    expect(currentSignInOffer()?.refresh).toBe('DEMO-R');
    expect(api.requests.some((r) => r.authorization === 'Bearer KIRA2-A')).toBe(false);
    act(() => fireEvent.click(confirm));
    await waitFor(() => expect(selectUserInfo(store.getState())).toEqual(demo));
    expect([readCookie('access'), readCookie('refresh')]).toEqual(['DEMO-A', 'DEMO-R']);
  });

  it('once answered, the next link is asked about afresh, with the focus on "Отмена"', async () => {
    const { store, dialog } = await offered();
    act(() => fireEvent.click(within(dialog).getByRole('button', { name: 'Отмена' })));
    await act(() => store.dispatch(handleAuthLink('KIRA2-A', 'KIRA2-R')));
    const again = screen.getByRole('dialog', { name: 'Вход по ссылке' });
    expect(again.textContent).toContain('Войти в аккаунт kira?');
    expect(document.activeElement).toBe(within(again).getByRole('button', { name: 'Отмена' }));
    expect(currentSignInOffer()?.refresh).toBe('KIRA2-R');
  });
});
