// Asks before a sign-in link that the user did not ask for here signs them
// in: it names the account, and only "Войти" goes on. The focus starts on
// "Отмена", so that Enter alone never signs anyone in; Escape is "Отмена".
import { useId, useSyncExternalStore } from 'react';
import './authLink.css';
import { confirmSignInOffer, currentSignInOffer, declineSignInOffer, watchSignInOffer } from './authLinks';
import { Dialog } from './Dialog';
import { useAppDispatch, useAppSelector } from './hooks';
import { selectUserInfo } from './store';

export const AUTH_LINK_TITLE = 'Вход по ссылке';

export function AuthLinkDialog() {
  const offer = useSyncExternalStore(watchSignInOffer, currentSignInOffer);
  const signedIn = useAppSelector(selectUserInfo) != null;
  const dispatch = useAppDispatch();
  const titleId = useId();
  const textId = useId();

  if (!offer) return null;
  const name = offer.user.username ?? '';

  return (
    <div className="auth_link_backdrop">
      <Dialog
        className="auth_link_dialog"
        labelledBy={titleId}
        describedBy={textId}
        onClose={declineSignInOffer}
        initialFocus=".auth_link_cancel"
      >
        <h2 id={titleId} className="auth_link_title">
          {AUTH_LINK_TITLE}
        </h2>
        <p id={textId} className="auth_link_text">
          Ссылка для входа открыта не из этого приложения. Войти в аккаунт <strong>{name}</strong>?
          {signedIn && ' Текущий аккаунт будет закрыт.'}
        </p>
        <div className="auth_link_buttons">
          <button type="button" className="auth_link_cancel" onClick={declineSignInOffer}>
            Отмена
          </button>
          <button type="button" className="auth_link_confirm" onClick={() => void dispatch(confirmSignInOffer())}>
            Войти
          </button>
        </div>
      </Dialog>
    </div>
  );
}
