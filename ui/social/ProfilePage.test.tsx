import { act, fireEvent, waitFor } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { apiClient } from '../core/api';
import type { UserInfo } from '../core/types';
import { installFileBridge } from '../test/bridge';
import { renderWithProviders, stateWith } from '../test/render';
import { FriendshipButton, ProfilePage } from './ProfilePage';
import { uploadProfileImage } from './upload';

const NOW = Date.parse('2026-06-15T12:00:00Z');
const me: UserInfo = { id: 'id-me', username: 'demo', level: 3, subscriptions: [] };
const other: UserInfo = {
  id: 'id-kira',
  username: 'ki ra',
  level: 12,
  subscriptions: [{ endDate: '2026-06-14T12:00:00Z' }, { endDate: '2026-09-01T10:00:00Z' }],
};

type Answer = { data: unknown } | Error;
let routes: Record<string, () => Answer | Promise<Answer>>;
const calls: string[] = [];

beforeEach(() => {
  calls.length = 0;
  vi.spyOn(Date, 'now').mockReturnValue(NOW);
  routes = {
    'GET events/presense': () => ({ data: [] }),
    'GET users/friends/status/': () => ({ data: 'received' }),
  };
  const answer = async (method: string, url: string) => {
    calls.push(`${method} ${url}`);
    const key = Object.keys(routes).find((k) => `${method} ${url}`.startsWith(k));
    const result = key ? await routes[key]() : new Error(`404 ${url}`);
    if (result instanceof Error) throw result;
    return result;
  };
  vi.spyOn(apiClient, 'get').mockImplementation((url) => answer('GET', url) as never);
  vi.spyOn(apiClient, 'request').mockImplementation(({ method, url }) => answer(String(method), String(url)) as never);
});

const render = (username: string | undefined, cache: Record<string, string> = {}) => {
  const bridge = installFileBridge(cache);
  return { ...bridge, ...renderWithProviders(<ProfilePage />, { preloadedState: stateWith({ userInfo: me, pageProps: { username } }) }) };
};
const text = (container: HTMLElement, selector: string) => container.querySelector(selector)?.textContent;

describe('ProfilePage', () => {
  it("shows the user's initial where the avatar cannot be had", async () => {
    routes['GET users/info/'] = () => ({ data: other });
    const { container } = render('ki ra');
    await waitFor(() => expect(container.querySelector('.profile-avatar-avatar-image img')).not.toBeNull());
    const probe = container.querySelector<HTMLImageElement>('.profile-avatar-avatar-image img')!;
    expect(probe.getAttribute('src')).toContain('/media/user/ki%20ra/');
    fireEvent.error(probe);
    expect(text(container, '.profile-avatar-avatar-image.avatar-missing')).toBe('K');
  });

  it('shows the own profile from the store, with the hint and the pickers and no friendship button', async () => {
    routes['GET events/presense'] = () => ({
      data: [{ username: 'demo', updated_at: NOW / 1000 - 5, anime_title: 'Клинок', episode: 2, translation: 'AniLibria', time: 61 }],
    });
    const { container } = render('demo');
    await waitFor(() => expect(text(container, '.profile-element-main-info-plays')).toBe('смотрит Клинок, 2 серия, AniLibria, 01:01'));
    expect(text(container, '.profile-avatar-block-info-username')).toBe('Профиль @demoarrow_left_altэто ваше имя пользователя');
    expect(text(container, 'h1')).toBe('Профиль @demo');
    expect(container.querySelectorAll('input[type=file]')).toHaveLength(2);
    // Keys reach the pickers through real buttons; the see-through inputs are the pointer's.
    expect([...container.querySelectorAll('button.profile-banner-change, button.profile-avatar-change')].map((b) => b.getAttribute('aria-label'))).toEqual([
      'Сменить баннер',
      'Сменить аватар',
    ]);
    expect([...container.querySelectorAll<HTMLInputElement>('input[type=file]')].map((i) => i.tabIndex)).toEqual([-1, -1]);
    expect((container.querySelector('.banner-file-input') as HTMLInputElement).accept).toBe('image/png, image/jpeg, image/webp');
    expect((container.querySelector('.avatar-file-input') as HTMLInputElement).accept).toBe('image/*');
    expect(container.querySelector('.profile-avatar-block-info-buttons')).toBeNull();
    expect(calls).toEqual(['GET events/presense?users=demo']);
    expect(container.querySelector('.profile-card.unsub')).not.toBeNull();
    expect(text(container, '.profile-card.unsub .profile-card-row.top')).toBe('отсутствует');
  });

  it('shows the cached record first, then the fresh one, and stores it', async () => {
    let fresh!: (a: Answer) => void;
    routes['GET users/info/'] = () => new Promise((ok) => (fresh = ok));
    const cached = { ...other, level: 5, subscriptions: [] };
    const { container, files } = render('ki ra', { 'users.json': JSON.stringify([cached]) });
    await waitFor(() => expect(text(container, '.profile-card.level .profile-card-row:last-child')).toBe('Уровень5'));
    expect(container.querySelector('.hint')).toBeNull();
    expect(container.querySelectorAll('input[type=file]')).toHaveLength(0);
    await act(async () => fresh({ data: other }));
    expect(text(container, '.profile-card.level .profile-card-row:last-child')).toBe('Уровень12');
    // The first entry ended yesterday; the second runs.
    expect(text(container, '.profile-card.sub .profile-card-row.top')).toMatch(/^до 01\.09\.26$/);
    expect(calls).toContain('GET users/info/ki%20ra');
    expect(calls.filter((c) => c.startsWith('GET events/presense'))).toEqual(['GET events/presense?users=ki%20ra']);
    await waitFor(() => expect(JSON.parse(files.get('users.json') ?? '[]')).toEqual([other]));
  });

  it('a cached record without a name is not drawn', async () => {
    routes['GET users/info/'] = () => new Error('offline');
    const { container } = render('id-kira', { 'users.json': JSON.stringify([{ id: 'id-kira', username: 7 }]) });
    await waitFor(() => expect(calls).toContain('GET users/info/id-kira'));
    await act(async () => {});
    expect(container.querySelector('.profile-block > .loader')).not.toBeNull();
  });

  it('keeps its spinner without a user name, and when the record cannot be had', async () => {
    routes['GET users/info/'] = () => new Error('offline');
    // "." and ".." would resolve to another path: they name nobody.
    for (const name of [undefined, '', '.', '..', 'nobody']) {
      const { container, unmount } = render(name);
      await act(async () => {});
      expect(container.querySelector('.profile-block > .loader')).not.toBeNull();
      unmount();
    }
    expect(calls).toEqual(['GET users/info/nobody']);
  });

  it('walks the friendship button through its states; a failed press changes nothing', async () => {
    routes['GET users/info/'] = () => ({ data: other });
    routes['PUT users/friends/requests/'] = () => ({ data: null });
    routes['DELETE users/friends/'] = () => ({ data: null });
    const { container } = render('ki ra');
    const button = async (label: string) => {
      await waitFor(() => expect(text(container, '.profile-avatar-block-info-buttons button')).toBe(label));
      return container.querySelector('.profile-avatar-block-info-buttons button') as HTMLButtonElement;
    };
    fireEvent.click(await button('Предлагает подружиться'));
    fireEvent.click(await button('Удалить из друзей'));
    routes['PUT users/friends/requests/'] = () => new Error('500');
    fireEvent.click(await button('Добавить в друзья'));
    await act(async () => {});
    routes['PUT users/friends/requests/'] = () => ({ data: null });
    fireEvent.click(await button('Добавить в друзья'));
    fireEvent.click(await button('Заявка отправлена'));
    await act(async () => {});
    expect(calls.filter((c) => !c.startsWith('GET'))).toEqual([
      'PUT users/friends/requests/ki%20ra',
      'DELETE users/friends/ki%20ra',
      'PUT users/friends/requests/ki%20ra',
      'PUT users/friends/requests/ki%20ra',
    ]);
  });

  it.each(['.', '..'])('the friendship button of a user named %j asks and sends nothing', async (name) => {
    const { container } = renderWithProviders(<FriendshipButton username={name} />);
    await act(async () => {});
    expect(container.querySelector('.loader')).not.toBeNull();
    expect(calls).toEqual([]);
  });

  it('a status it does not know keeps the spinner', async () => {
    routes['GET users/info/'] = () => ({ data: other });
    routes['GET users/friends/status/'] = () => ({ data: 'toString' });
    const { container } = render('ki ra');
    await waitFor(() => expect(calls).toContain('GET users/friends/status/ki%20ra'));
    await act(async () => {});
    expect(container.querySelector('.profile-avatar-block-info-buttons .loader')).not.toBeNull();
  });
});

describe('uploadProfileImage', () => {
  const file = (type: string) => new File([new Uint8Array([1, 2, 3])], 'picture', { type });
  const resized = new Blob([new Uint8Array([9])], { type: 'image/png' });

  it.each([
    { name: 'a PNG avatar is redrawn', kind: 'avatar', type: 'image/png', redrawn: true },
    { name: 'a JPEG avatar is redrawn', kind: 'avatar', type: 'image/jpeg', redrawn: true },
    { name: 'a GIF avatar goes as it is', kind: 'avatar', type: 'image/gif', redrawn: false },
    { name: 'a banner goes as it is', kind: 'banner', type: 'image/png', redrawn: false },
  ] as const)('$name', async ({ kind, type, redrawn }) => {
    const post = vi.spyOn(apiClient, 'post').mockResolvedValue({ data: null });
    const resize = vi.fn(async () => resized);
    const chosen = file(type);
    expect(await uploadProfileImage(kind, chosen, resize)).toBe(true);
    expect(resize).toHaveBeenCalledTimes(redrawn ? 1 : 0);
    const [path, form] = post.mock.calls[0] as [string, FormData];
    expect(path).toBe(`media/a/upload/${kind}`);
    expect([...form.keys()]).toEqual(['upload']);
    const sent = form.get('upload') as File;
    expect(new Uint8Array(await sent.arrayBuffer())).toEqual(new Uint8Array(await (redrawn ? resized : chosen).arrayBuffer()));
    expect(sent.type).toBe(redrawn ? 'image/png' : type);
  });

  it('does nothing without a file, and sends nothing when the picture cannot be drawn', async () => {
    const post = vi.spyOn(apiClient, 'post').mockResolvedValue({ data: null });
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
    expect(await uploadProfileImage('avatar', undefined)).toBe(false);
    expect(
      await uploadProfileImage('avatar', file('image/png'), async () => {
        throw new Error('the file is not a picture');
      }),
    ).toBe(false);
    expect(post).not.toHaveBeenCalled();
    expect(logged).toHaveBeenCalledWith('avatar upload failed:', 'the file is not a picture');
  });

  it('a failed upload only reaches the console', async () => {
    vi.spyOn(apiClient, 'post').mockRejectedValue(new Error('413'));
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
    await expect(uploadProfileImage('banner', file('image/png'))).resolves.toBe(false);
    expect(logged).toHaveBeenCalledTimes(1);
  });
});
