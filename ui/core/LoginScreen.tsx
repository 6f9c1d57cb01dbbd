import { currentSessionEpoch } from './cookies';
import { useEffect, useId, useRef, useState, type ChangeEvent, type KeyboardEvent, type RefObject } from 'react';
import { useAnnounce, useWindowTitle } from './a11y';
import { tabbables } from './focus';
import { useSingleFlight } from './hooks';
import './login.css';
import { appConfig } from './native';
import { endBrowserSignIn, noteBrowserSignIn } from './authLinks';
import { emailSignIn, openExternal, passwordSignIn, requestEmailCode, siteAddress, storeTokenAnswer } from './signIn';
import { Spinner } from './Spinner';

export interface LoginScreenProps {
  // The session bootstrap, run after a sign-in has stored its tokens.
  getUserInfo?: () => Promise<void>;
}

export type LoginMode = 'browser' | 'passwd' | 'email' | 'menu';

export const HEADING = 'Смотри 100+ аниме в 4К качестве вместе с друзьями';
export const ERROR_LINE = 'Ошибка авторизации. Проверьте данные';

// Says what the picture is: the service's name.
export const LOGO_ALT = 'Velmora';

export const initialMode = (osType: string): LoginMode => (osType === 'windows' ? 'browser' : 'passwd');

interface FieldProps {
  label: string;
  type: 'text' | 'password' | 'email';
  name: string;
  value: string;
  onChange: (value: string) => void;
  // Return in the field presses the form's button.
  onEnter: () => void;
  inputRef?: RefObject<HTMLInputElement | null>;
}

function Field({ label, type, name, value, onChange, onEnter, inputRef }: FieldProps) {
  const id = useId();
  return (
    <div className="auth-input">
      <p className="auth-input-label" id={id}>
        {label}
      </p>
      <input
        ref={inputRef}
        className="auth-input-input"
        aria-labelledby={id}
        type={type}
        name={name}
        placeholder={label}
        value={value}
        onChange={(e: ChangeEvent<HTMLInputElement>) => onChange(e.target.value)}
        onKeyDown={(e: KeyboardEvent<HTMLInputElement>) => {
          // Not while an input method is still composing a character.
          if (e.key === 'Enter' && !e.nativeEvent.isComposing) onEnter();
        }}
      />
    </div>
  );
}

export function LoginScreen({ getUserInfo }: LoginScreenProps) {
  const [mode, setMode] = useState<LoginMode>(() => initialMode(appConfig().osType));
  // One login text and one secret text, shared by the password and e-mail forms.
  const [login, setLogin] = useState('');
  const [secret, setSecret] = useState('');
  const [codeSent, setCodeSent] = useState(false);
  const [error, setError] = useState(false);
  const [busy, setBusy] = useState(false);
  // One request per form at a time.
  const passwordFlight = useSingleFlight();
  const emailFlight = useSingleFlight();
  const box = useRef<HTMLDivElement>(null);
  const passwordField = useRef<HTMLInputElement>(null);
  useWindowTitle('Вход');
  // Typing goes to the form at once: the first control of the form shown
  // takes the focus at start and after every change of form.
  useEffect(() => {
    if (box.current) tabbables(box.current)[0]?.focus({ preventScroll: true });
  }, [mode]);
  useAnnounce(error && ERROR_LINE, 'assertive');
  // A press of "Авторизоваться через браузер" stands only while its form is
  // on screen: another form, or no login screen, ends it.
  useEffect(() => (mode === 'browser' ? endBrowserSignIn : undefined), [mode]);

  const signedIn = (answer: unknown, sentInSession: number) => {
    if (storeTokenAnswer(answer, sentInSession)) void getUserInfo?.();
  };

  // Texts are sent as they stand: no trimming, no check for empty fields.
  const passwordStep = async () => {
    setBusy(true);
    const session = currentSessionEpoch();
    try {
      const answer = await passwordSignIn(login, secret);
      setBusy(false);
      signedIn(answer, session);
    } catch {
      // The name stays as typed: only the password is asked for again.
      setBusy(false);
      setError(true);
      setSecret('');
      passwordField.current?.focus({ preventScroll: true });
    }
  };

  const emailStep = async () => {
    setBusy(true);
    if (!codeSent) {
      if (!login.includes('@')) {
        setError(true);
        setBusy(false);
        return;
      }
      try {
        await requestEmailCode(login);
        setCodeSent(true);
        setError(false);
        setSecret('');
      } catch {
        setError(true);
        setLogin('');
        setSecret('');
      }
      setBusy(false);
      return;
    }
    // Once sent, the code is checked again on every press; no new code is asked for.
    const session = currentSessionEpoch();
    try {
      const answer = await emailSignIn(secret);
      setBusy(false);
      signedIn(answer, session);
    } catch {
      setError(true);
      setBusy(false);
    }
  };

  const enterPassword = () => passwordFlight(passwordStep);
  const enterEmail = () => emailFlight(emailStep);

  const errorLine = error && (
    <p className="auth-error" style={{ color: 'crimson' }}>
      {ERROR_LINE}
    </p>
  );

  return (
    <main className="auth_container">
      <img className="logo" src="/logo.svg" alt={LOGO_ALT} />
      <div className="auth_container_2" ref={box}>
        <h1 className="auth_text">{HEADING}</h1>
        {busy && <Spinner />}
        {mode === 'browser' && (
          <>
            <button type="button" className="auth_button" onClick={() => void openBrowserSignIn()}>
              Авторизоваться через браузер
            </button>
            <p className="auth_text_2">
              Вы будете перенаправленны на сайт. Авторизируйтесь на сайте, а после вернитесь в приложение.
            </p>
          </>
        )}
        {mode === 'passwd' && (
          <>
            {errorLine}
            <Field label="Имя пользователя" type="text" name="username" value={login} onChange={setLogin} onEnter={enterPassword} />
            <Field
              label="Пароль"
              type="password"
              name="password"
              value={secret}
              onChange={setSecret}
              onEnter={enterPassword}
              inputRef={passwordField}
            />
            <button type="button" className="auth-enter-button" onClick={enterPassword}>
              Войти
            </button>
          </>
        )}
        {mode === 'email' && (
          <>
            {errorLine}
            <Field label="Email" type="email" name="email" value={login} onChange={setLogin} onEnter={enterEmail} />
            {codeSent && (
              <Field label="Код с почты" type="password" name="password" value={secret} onChange={setSecret} onEnter={enterEmail} />
            )}
            <button type="button" className="auth-enter-button" onClick={enterEmail}>
              Продолжить
            </button>
          </>
        )}
        {mode === 'menu' && (
          <>
            <button type="button" className="auth-choose-menu-button" onClick={() => setMode('browser')}>
              через браузер
            </button>
            <button type="button" className="auth-choose-menu-button" onClick={() => setMode('passwd')}>
              с помощью пароля
            </button>
            <button type="button" className="auth-choose-menu-button" onClick={() => setMode('email')}>
              с Email
            </button>
          </>
        )}
        {mode !== 'menu' && (
          <button type="button" className="text_button" onClick={() => setMode('menu')}>
            Вы также можете использовать другие методы авторизации
          </button>
        )}
      </div>
    </main>
  );
}

// The session arrives later, as a sign-in link from the browser.
function openBrowserSignIn() {
  // The site's link that comes back is the one this press asked for.
  noteBrowserSignIn();
  return openExternal(siteAddress('auth/goapp')).catch((error: unknown) => {
    console.error('Browser sign-in could not be opened:', String(error));
  });
}
