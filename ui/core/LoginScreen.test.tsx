import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { hostConfig, installBridge } from '../test/bridge';
import { clearCookies } from '../test/cookies';
import { startServer, type Answer, type TestServer } from '../test/httpServer';
import { LiveRegion } from './a11y';
import { takeBrowserSignIn } from './authLinks';
import { readCookie } from './cookies';
import { ERROR_LINE, HEADING, LOGO_ALT, LoginScreen } from './LoginScreen';
import { signOut, startSession } from './session';
import { EMAIL_LOGIN_PATH, EMAIL_SEND_PATH, LOGIN_PATH, adjustEmailCode } from './signIn';

let api: TestServer;
let answers: Record<string, () => Answer | Promise<Answer>>;

beforeAll(async () => {
  api = await startServer({
    [LOGIN_PATH]: () => answers[LOGIN_PATH](),
    [EMAIL_SEND_PATH]: () => answers[EMAIL_SEND_PATH](),
    [EMAIL_LOGIN_PATH]: () => answers[EMAIL_LOGIN_PATH](),
  });
});
afterAll(() => api.close());
beforeEach(() => {
  clearCookies();
  api.requests.length = 0;
  const tokens = { body: { accessToken: 'A1', refreshToken: 'R1' } };
  answers = {
    [LOGIN_PATH]: () => tokens,
    [EMAIL_SEND_PATH]: () => ({ body: { ok: true } }),
    [EMAIL_LOGIN_PATH]: () => tokens,
  };
});

function mount(osType = 'linux') {
  const bridge = installBridge({ ...hostConfig, apiUrl: api.url, osType });
  const getUserInfo = vi.fn(async () => {});
  const view = render(<LoginScreen getUserInfo={getUserInfo} />);
  const q = (selector: string) => view.container.querySelector(selector);
  const type = (label: string, text: string) => fireEvent.change(screen.getByLabelText(label), { target: { value: text } });
  const value = (label: string) => (screen.getByLabelText(label) as HTMLInputElement).value;
  const press = (text: string) => fireEvent.click(screen.getByText(text));
  return { ...view, bridge, getUserInfo, q, type, value, press };
}

const sent = () => api.requests.map(({ path, body }) => ({ path, body }));
const errorShown = () => screen.queryByText(ERROR_LINE) !== null;

// A held answer, so the screen can be looked at while a request is in flight.
function hold() {
  let release!: () => void;
  const released = new Promise<void>((ok) => (release = ok));
  return { released, release };
}

describe('first mode', () => {
  it.each([
    { os: 'linux', form: 'Имя пользователя', focused: 'input[name="username"]' },
    { os: 'macos', form: 'Имя пользователя', focused: 'input[name="username"]' },
    { os: 'windows', form: 'Авторизоваться через браузер', focused: '.auth_button' },
  ])('on $os the screen opens with $form, its first control focused', ({ os, form, focused }) => {
    const { q } = mount(os);
    screen.getAllByText(form);
    expect(q('.auth_container > img.logo')?.getAttribute('alt')).toBe(LOGO_ALT);
    expect(q('.auth_container_2 > h1.auth_text')?.textContent).toBe(HEADING);
    expect(document.activeElement).toBe(q(focused));
  });

  it('a change of form puts the focus in the new form; an error is announced', async () => {
    const { q, press } = mount('linux');
    render(<LiveRegion />);
    press('Вы также можете использовать другие методы авторизации');
    expect(document.activeElement?.textContent).toBe('через браузер');
    press('с Email');
    expect(document.activeElement).toBe(q('input[name="email"]'));
    press('Продолжить');
    await waitFor(() => expect(document.querySelector('[data-live="assertive"]')?.textContent).toBe(ERROR_LINE));
  });
});

describe('password sign-in', () => {
  it('sends the texts as they stand, shows the spinner meanwhile, stores both tokens and runs the bootstrap', async () => {
    const { q, type, press, getUserInfo } = mount();
    const answer = hold();
    answers[LOGIN_PATH] = async () => (await answer.released, { body: { accessToken: 'A1', refreshToken: 'R1' } });
    type('Имя пользователя', ' kira ');
    type('Пароль', '');
    press('Войти');
    expect(q('.loader')).not.toBeNull();
    await waitFor(() => expect(api.requests).toHaveLength(1));
    expect(getUserInfo).not.toHaveBeenCalled();

    answer.release();
    await waitFor(() => expect(getUserInfo).toHaveBeenCalledOnce());
    expect(sent()).toEqual([{ path: LOGIN_PATH, body: { username: ' kira ', password: '' } }]);
    expect([readCookie('access'), readCookie('refresh')]).toEqual(['A1', 'R1']);
    expect(Number(readCookie('refreshTime'))).toBeGreaterThan(Date.now() - 60_000);
    expect(q('.loader')).toBeNull();
  });

  it.each([
    { name: 'no refresh token', body: { accessToken: 'A1' } },
    { name: 'an empty access token', body: { accessToken: '', refreshToken: 'R1' } },
    { name: 'no body', body: 'ok' },
  ])('an answer with $name stores nothing and shows nothing', async ({ body }) => {
    const { q, type, value, press, getUserInfo } = mount();
    answers[LOGIN_PATH] = () => ({ body });
    type('Имя пользователя', 'kira');
    type('Пароль', 'secret');
    press('Войти');
    await waitFor(() => expect(api.requests).toHaveLength(1));
    await waitFor(() => expect(q('.loader')).toBeNull());
    expect(document.cookie).toBe('');
    expect(getUserInfo).not.toHaveBeenCalled();
    expect(errorShown()).toBe(false);
    expect([value('Имя пользователя'), value('Пароль')]).toEqual(['kira', 'secret']);
  });

  it.each([
    { name: 'rejected credentials', answer: { status: 401, body: { message: 'no' } } },
    { name: 'a dropped connection', answer: { drop: true } },
  ])('$name: the error line, the name kept, the password emptied and focused, no spinner', async ({ answer }) => {
    const { q, type, value, press, getUserInfo } = mount();
    answers[LOGIN_PATH] = () => answer;
    type('Имя пользователя', 'kira');
    type('Пароль', 'wrong');
    press('Войти');
    await waitFor(() => expect(errorShown()).toBe(true));
    expect(screen.getByText(ERROR_LINE).style.color).toBe('crimson');
    expect([value('Имя пользователя'), value('Пароль')]).toEqual(['kira', '']);
    expect(document.activeElement).toBe(q('input[name="password"]'));
    expect(q('.loader')).toBeNull();
    expect(getUserInfo).not.toHaveBeenCalled();
  });
});

describe('e-mail sign-in', () => {
  it('asks for a code, then checks the adjusted code; a failed check keeps the texts and checks again', async () => {
    const { q, type, value, press, getUserInfo } = mount();
    press('Вы также можете использовать другие методы авторизации');
    press('с Email');
    expect(screen.queryByLabelText('Код с почты')).toBeNull();
    type('Email', 'kira@velmora.local');
    press('Продолжить');
    await waitFor(() => screen.getByLabelText('Код с почты'));
    expect(sent()).toEqual([
      { path: EMAIL_SEND_PATH, body: { redirect: `${hostConfig.siteUrl}auth/email`, email: 'kira@velmora.local' } },
    ]);
    expect(q('.loader')).toBeNull();

    answers[EMAIL_LOGIN_PATH] = () => ({ status: 401 });
    type('Код с почты', 'L123456R');
    press('Продолжить');
    await waitFor(() => expect(errorShown()).toBe(true));
    expect([value('Email'), value('Код с почты')]).toEqual(['kira@velmora.local', 'L123456R']);
    expect(getUserInfo).not.toHaveBeenCalled();

    answers[EMAIL_LOGIN_PATH] = () => ({ body: { accessToken: 'A2', refreshToken: 'R2' } });
    press('Продолжить');
    await waitFor(() => expect(getUserInfo).toHaveBeenCalledOnce());
    expect(sent().slice(1)).toEqual([
      { path: EMAIL_LOGIN_PATH, body: { code: '123456' } },
      { path: EMAIL_LOGIN_PATH, body: { code: '123456' } },
    ]);
    expect(readCookie('access')).toBe('A2');
  });

  it.each(['', 'kira.velmora.local'])('the address %j sends nothing, shows the error at once and no spinner', (address) => {
    const { q, type, press } = mount();
    press('Вы также можете использовать другие методы авторизации');
    press('с Email');
    type('Email', address);
    press('Продолжить');
    expect(errorShown()).toBe(true);
    expect(q('.loader')).toBeNull();
    expect(api.requests).toHaveLength(0);
    expect(screen.queryByLabelText('Код с почты')).toBeNull();
  });

  it('a failed code request shows the error and clears the address', async () => {
    const { type, value, press } = mount();
    answers[EMAIL_SEND_PATH] = () => ({ status: 500 });
    press('Вы также можете использовать другие методы авторизации');
    press('с Email');
    type('Email', 'kira@velmora.local');
    press('Продолжить');
    await waitFor(() => expect(errorShown()).toBe(true));
    expect(value('Email')).toBe('');
    expect(screen.queryByLabelText('Код с почты')).toBeNull();
  });

  it.each([
    { typed: 'L123456R', sent: '123456' },
    { typed: 'LL123', sent: 'L123' },
    { typed: 'lLrR9', sent: '9' },
    { typed: 'rR1lL', sent: '1' },
    { typed: 'RrLl', sent: '' },
    { typed: '007', sent: '007' },
    { typed: 'xLyRz', sent: 'xyz' },
  ])('the code $typed is sent as $sent', ({ typed, sent }) => {
    expect(adjustEmailCode(typed)).toBe(sent);
  });
});

describe('presses while a request is pending', () => {
  // How a form is set up and which request its button sends.
  const forms = [
    { name: 'password: "Войти"', path: LOGIN_PATH, field: 'Пароль', button: 'Войти', setUp: (m: ReturnType<typeof mount>) => m.type('Имя пользователя', 'kira') },
    {
      name: 'e-mail: "Продолжить" asking for a code',
      path: EMAIL_SEND_PATH,
      field: 'Email',
      button: 'Продолжить',
      setUp: (m: ReturnType<typeof mount>) => {
        m.press('Вы также можете использовать другие методы авторизации');
        m.press('с Email');
        m.type('Email', 'kira@velmora.local');
      },
    },
    {
      name: 'e-mail: "Продолжить" checking the code',
      path: EMAIL_LOGIN_PATH,
      field: 'Код с почты',
      button: 'Продолжить',
      setUp: async (m: ReturnType<typeof mount>) => {
        m.press('Вы также можете использовать другие методы авторизации');
        m.press('с Email');
        m.type('Email', 'kira@velmora.local');
        m.press('Продолжить');
        await waitFor(() => screen.getByLabelText('Код с почты'));
        api.requests.length = 0;
        m.type('Код с почты', '123456');
      },
    },
  ];

  it.each(forms)('$name: presses and Return keys meanwhile send nothing more; a press after the answer does', async ({ path, field, button, setUp }) => {
    const m = mount();
    await setUp(m);
    const answer = hold();
    const first = answers[path];
    answers[path] = async () => (await answer.released, first());
    m.press(button);
    m.press(button);
    fireEvent.keyDown(screen.getByLabelText(field), { key: 'Enter' });
    m.press(button);
    await waitFor(() => expect(api.requests).toHaveLength(1));
    answer.release();
    await waitFor(() => expect(m.q('.loader')).toBeNull());
    expect(sent().map((r) => r.path)).toEqual([path]);

    m.press(button);
    await waitFor(() => expect(api.requests).toHaveLength(2));
  });

  // A browser sign-in or a sign-out while the answer is on its way.
  const meanwhile = [
    { name: 'a browser sign-in as another account', act: () => startSession('A2', 'R2'), access: 'A2' },
    { name: 'a sign-out', act: () => void signOut()(vi.fn(), () => ({}) as never, undefined), access: undefined },
  ];
  const tokenForms = forms.filter((f) => f.path !== EMAIL_SEND_PATH);
  it.each(tokenForms.flatMap((form) => meanwhile.map((m) => ({ ...form, then: m }))))(
    '$name: a late answer after $then.name is dropped',
    async ({ path, button, setUp, then }) => {
      const m = mount();
      await setUp(m);
      const answer = hold();
      const first = answers[path];
      answers[path] = async () => (await answer.released, first());
      m.press(button);
      await waitFor(() => expect(api.requests).toHaveLength(1));
      then.act();
      answer.release();
      await waitFor(() => expect(m.q('.loader')).toBeNull());
      await act(async () => {});
      expect(readCookie('access')).toBe(then.access);
      expect(m.getUserInfo).not.toHaveBeenCalled();
    },
  );

  it.each(forms)('$name: Return in the field presses the button', async ({ path, field, setUp }) => {
    const m = mount();
    await setUp(m);
    fireEvent.keyDown(screen.getByLabelText(field), { key: 'Enter' });
    await waitFor(() => expect(sent().map((r) => r.path)).toEqual([path]));
  });

  it('Return in the user name field signs in too; other keys and a composing Return do not', async () => {
    const m = mount();
    m.type('Имя пользователя', 'kira');
    m.type('Пароль', 'kira');
    fireEvent.keyDown(screen.getByLabelText('Имя пользователя'), { key: 'a' });
    fireEvent.keyDown(screen.getByLabelText('Пароль'), { key: 'Enter', isComposing: true });
    expect(m.q('.loader')).toBeNull();
    fireEvent.keyDown(screen.getByLabelText('Имя пользователя'), { key: 'Enter' });
    await waitFor(() => expect(m.getUserInfo).toHaveBeenCalledOnce());
    expect(sent()).toEqual([{ path: LOGIN_PATH, body: { username: 'kira', password: 'kira' } }]);
  });
});

describe('modes', () => {
  it('the menu reaches every form, and the texts survive a change of form', () => {
    const { q, type, value, press } = mount();
    type('Имя пользователя', 'kira@velmora.local');
    press('Вы также можете использовать другие методы авторизации');
    expect([...document.querySelectorAll('.auth-choose-menu-button')].map((b) => b.textContent)).toEqual([
      'через браузер',
      'с помощью пароля',
      'с Email',
    ]);
    expect(q('.text_button')).toBeNull();
    press('с Email');
    expect(value('Email')).toBe('kira@velmora.local');
    press('Вы также можете использовать другие методы авторизации');
    press('через браузер');
    screen.getByText('Вы будете перенаправленны на сайт. Авторизируйтесь на сайте, а после вернитесь в приложение.');
    press('Вы также можете использовать другие методы авторизации');
    press('с помощью пароля');
    expect(value('Имя пользователя')).toBe('kira@velmora.local');
  });

  it('browser sign-in opens the web site page through the opener and changes nothing else', async () => {
    const { bridge, q, press, getUserInfo } = mount('windows');
    await act(async () => press('Авторизоваться через браузер'));
    expect(bridge.invoke).toHaveBeenCalledExactlyOnceWith('plugin:opener|open_path', {
      path: `${hostConfig.siteUrl}auth/goapp`,
    });
    expect(q('.loader')).toBeNull();
    expect(getUserInfo).not.toHaveBeenCalled();
    expect(api.requests).toHaveLength(0);
    // The site's link that comes back is now expected, once.
    expect(takeBrowserSignIn()).toBe(true);
    expect(takeBrowserSignIn()).toBe(false);
  });

  type Mounted = ReturnType<typeof mount>;
  it.each([
    { name: 'another form is chosen', leave: (m: Mounted) => m.press('Вы также можете использовать другие методы авторизации') },
    {
      name: 'another form is chosen and then the browser form again',
      leave: (m: Mounted) => {
        m.press('Вы также можете использовать другие методы авторизации');
        m.press('через браузер');
      },
    },
    { name: 'the login screen goes', leave: (m: Mounted) => m.unmount() },
  ])('the browser sign-in ends when $name', async ({ leave }) => {
    const m = mount('windows');
    await act(async () => m.press('Авторизоваться через браузер'));
    leave(m);
    expect(takeBrowserSignIn()).toBe(false);
  });
});
