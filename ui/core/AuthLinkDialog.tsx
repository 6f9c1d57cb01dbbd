// Asks before a sign-in link that the user did not ask for here signs them
// in: it names the account, and only "Войти" goes on. A modal dialog: focus
// moves into it and stays there (Tab and Shift+Tab go round its two
// buttons), Escape is "Отмена", and focus goes back where it was.
import { useEffect, useId, useRef, useSyncExternalStore, type KeyboardEvent } from 'react';
import './authLink.css';
import { confirmSignInOffer, currentSignInOffer, declineSignInOffer, watchSignInOffer } from './authLinks';
import { useAppDispatch, useAppSelector } from './hooks';
import { selectUserInfo } from './store';

export const AUTH_LINK_TITLE = 'Вход по ссылке';

export function AuthLinkDialog() {
  const offer = useSyncExternalStore(watchSignInOffer, currentSignInOffer);
  const signedIn = useAppSelector(selectUserInfo) != null;
  const dispatch = useAppDispatch();
  const titleId = useId();
  const textId = useId();
  const cancelRef = useRef<HTMLButtonElement>(null);
  const confirmRef = useRef<HTMLButtonElement>(null);

  // Into the dialog on "Отмена", so that Enter alone never signs anyone in;
  // back to what had the focus once it closes.
  useEffect(() => {
    if (!offer) return;
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    cancelRef.current?.focus();
    return () => before?.focus();
  }, [offer]);

  if (!offer) return null;
  const name = offer.user.username ?? '';

  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key === 'Escape') {
      e.preventDefault();
      declineSignInOffer();
    } else if (e.key === 'Tab') {
      e.preventDefault();
      const next = document.activeElement === cancelRef.current ? confirmRef.current : cancelRef.current;
      next?.focus();
    }
  };

  return (
    <div className="auth_link_backdrop">
      <div
        className="auth_link_dialog"
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        aria-describedby={textId}
        onKeyDown={onKeyDown}
      >
        <h2 id={titleId} className="auth_link_title">
          {AUTH_LINK_TITLE}
        </h2>
        <p id={textId} className="auth_link_text">
          Ссылка для входа открыта не из этого приложения. Войти в аккаунт <strong>{name}</strong>?
          {signedIn && ' Текущий аккаунт будет закрыт.'}
        </p>
        <div className="auth_link_buttons">
          <button type="button" ref={cancelRef} onClick={declineSignInOffer}>
            Отмена
          </button>
          <button
            type="button"
            ref={confirmRef}
            className="auth_link_confirm"
            onClick={() => void dispatch(confirmSignInOffer())}
          >
            Войти
          </button>
        </div>
      </div>
    </div>
  );
}
