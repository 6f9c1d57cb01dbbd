import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { apiClient } from '../core/api';
import { forgetPresenceChoice } from '../core/presence';
import { installBridge } from '../test/bridge';
import { renderWithProviders, stateWith } from '../test/render';
import { QueryHighlight, splitByQuery } from './QueryHighlight';
import { SettingsPage, passwordProblem } from './SettingsPage';

const TITLES = [
  'Версия приложения',
  'Информация о подключении',
  'Смена пароля',
  'Отображение активности в Discord',
  'Пропуск моментов (опенинги/эндинги)',
  'Автовоспроизведение следующей серии',
  'Проигрыватель видео',
];

// One entry, by the start of its title: value lines repeat between entries.
const entryOf = (title: string) => within([...document.querySelectorAll<HTMLElement>('.settings-setting')].find((e) => e.textContent?.startsWith(title))!);
const presence = () => entryOf('Отображение активности');

function shownTitles(container: HTMLElement) {
  return [...container.querySelectorAll('.settings-setting-title')].map((t) => t.textContent);
}

function search(text: string) {
  fireEvent.change(screen.getByPlaceholderText('Поиск по параметрам'), { target: { value: text } });
}

// The host's cache files, as read_json and write_json keep them.
const files = new Map<string, string>();
let writesFail = false;

beforeEach(() => {
  localStorage.clear();
  files.clear();
  writesFail = false;
  forgetPresenceChoice();
  installBridge().invoke.mockImplementation(async (name: string, args?: object) => {
    const a = args as { filename: string; data: string };
    if (name === 'plugin:app|version') return '0.4.5';
    if (name === 'read_json') {
      if (!files.has(a.filename)) throw 'Файл не найден';
      return files.get(a.filename);
    }
    if (name === 'write_json') {
      if (writesFail) throw 'No space left on device (os error 28)';
      files.set(a.filename, a.data);
      return null;
    }
    throw 'unexpected';
  });
});

describe('the settings query', () => {
  it.each([
    ['', TITLES],
    ['discord', ['Отображение активности в Discord']],
    ['ПРОПУСК', ['Пропуск моментов (опенинги/эндинги)']],
    ['версия', ['Версия приложения']],
    ['(', ['Пропуск моментов (опенинги/эндинги)']],
    ['.', []],
    [' ', TITLES],
    ['  ', []],
  ])('%j shows %j', (query, titles) => {
    const { container } = renderWithProviders(<SettingsPage />);
    search(query);
    expect(shownTitles(container)).toEqual(titles);
    expect((screen.getByPlaceholderText('Поиск по параметрам') as HTMLInputElement).value).toBe(query.toLowerCase());
  });

  it('highlights the match in the title, keeping its letter case', () => {
    const { container } = renderWithProviders(<SettingsPage />);
    search('DISC');
    const marks = [...container.querySelectorAll('.queried span')].map((s) => s.textContent);
    expect(marks).toEqual(['Disc']);
  });
});

describe('QueryHighlight', () => {
  it.each([
    ['Смена пароля', 'пар', [['Смена ', false], ['пар', true], ['оля', false]]],
    ['a.b.c', '.', [['a', false], ['.', true], ['b', false], ['.', true], ['c', false]]],
    ['aAa', 'a', [['a', true], ['A', true], ['a', true]]],
    ['x (y)', '(y', [['x ', false], ['(y', true], [')', false]]],
    ['text', '   ', [['text', false]]],
  ])('%j cut by %j', (text, query, pieces) => {
    expect(splitByQuery(text, query).map((p) => [p.part, p.match])).toEqual(pieces);
  });

  it('restarts the highlight for a new query: "zxc" for 10 ms, then the highlight class', () => {
    vi.useFakeTimers();
    const { container, rerender } = render(<QueryHighlight text="Смена пароля" query="с" className="queried-setting" />);
    expect(container.querySelector('.queried span')?.className).toBe('queried-setting');
    rerender(<QueryHighlight text="Смена пароля" query="см" className="queried-setting" />);
    expect(container.querySelector('.queried span')?.className).toBe('zxc');
    act(() => vi.advanceTimersByTime(10));
    expect(container.querySelector('.queried span')?.className).toBe('queried-setting');
  });
});

describe('entries', () => {
  it('shows the version with the OS type, or "error"', async () => {
    renderWithProviders(<SettingsPage />);
    expect(await screen.findByText('0.4.5 (linux)')).toBeTruthy();
  });

  it('shows "error" when the version command fails', async () => {
    installBridge().invoke.mockRejectedValue('not allowed');
    renderWithProviders(<SettingsPage />);
    expect(await screen.findByText('error (linux)')).toBeTruthy();
  });

  it('shows the connection information from the store', () => {
    const { container } = renderWithProviders(<SettingsPage />, {
      preloadedState: stateWith({ internetInfo: { country: 'RU', city: 'Казань', ip: '10.1.2.3' } }),
    });
    expect(container.querySelector('.value-block.spoiler')?.textContent).toBe('Местоположение: RU, КазаньIP: 10.1.2.3');
  });

  it.each([
    ['abc', 'abd', 'Введенные пароли не совпадают!'],
    ['abc', 'abc', 'Пароль слишком ненадежный!'],
    ['abcd efg', 'abcd efg', 'Пароль содержит пробелы!'],
    ['𝒜𝒜𝒜𝒜', '𝒜𝒜𝒜𝒜', null], // eight UTF-16 code units
    ['goodpass', 'goodpass', null],
  ])('password %j / %j → %j', (a, b, problem) => {
    expect(passwordProblem(a, b)).toBe(problem);
  });

  it.each([
    ['success', () => Promise.resolve({ status: 200 }), 'Пароль успешно изменен!', ''],
    ['failure', () => Promise.reject(new Error('500')), 'Ошибка смены пароля.', 'goodpass'],
  ])('password change %s', async (_label, answer, text, left) => {
    const post = vi.spyOn(apiClient, 'post').mockImplementation(answer as never);
    renderWithProviders(<SettingsPage />);
    fireEvent.change(screen.getByPlaceholderText('Введите новый пароль'), { target: { value: 'goodpass' } });
    fireEvent.change(screen.getByPlaceholderText('Введите новый пароль еще раз'), { target: { value: 'goodpass' } });
    fireEvent.click(screen.getByText('Сменить'));
    expect(await screen.findByText(text)).toBeTruthy();
    expect(post).toHaveBeenCalledExactlyOnceWith('app2/users/update/password', { password: 'goodpass' });
    expect((screen.getByPlaceholderText('Введите новый пароль') as HTMLInputElement).value).toBe(left);
  });

  it('presses of "Сменить" while the change is pending send nothing more', async () => {
    let answer!: (value: unknown) => void;
    const post = vi.spyOn(apiClient, 'post').mockImplementation(() => new Promise((ok) => (answer = ok)));
    renderWithProviders(<SettingsPage />);
    fireEvent.change(screen.getByPlaceholderText('Введите новый пароль'), { target: { value: 'goodpass' } });
    fireEvent.change(screen.getByPlaceholderText('Введите новый пароль еще раз'), { target: { value: 'goodpass' } });
    for (let i = 0; i < 3; i++) fireEvent.click(screen.getByText('Сменить'));
    expect(post).toHaveBeenCalledOnce();
    await act(async () => answer({ status: 200 }));
    expect(await screen.findByText('Пароль успешно изменен!')).toBeTruthy();
    // The fields were cleared: the next press is a check, not a request.
    fireEvent.click(screen.getByText('Сменить'));
    expect(screen.getByText('Пароль слишком ненадежный!')).toBeTruthy();
    expect(post).toHaveBeenCalledOnce();
  });

  it('asks for the version once, however often the query hides and shows its entry', async () => {
    const bridge = installBridge();
    bridge.invoke.mockResolvedValue('0.4.5');
    renderWithProviders(<SettingsPage />);
    await screen.findByText('0.4.5 (linux)');
    for (const text of ['discord', '', 'пароль', 'версия']) search(text);
    expect(await screen.findByText('0.4.5 (linux)')).toBeTruthy();
    expect(bridge.invoke.mock.calls.filter(([name]) => name === 'plugin:app|version')).toHaveLength(1);
  });

  it('a failed check sends nothing', () => {
    const post = vi.spyOn(apiClient, 'post');
    renderWithProviders(<SettingsPage />);
    fireEvent.change(screen.getByPlaceholderText('Введите новый пароль'), { target: { value: 'a' } });
    fireEvent.click(screen.getByText('Сменить'));
    expect(screen.getByText('Введенные пароли не совпадают!')).toBeTruthy();
    expect(post).not.toHaveBeenCalled();
  });

  it.each([
    [null, 'Включено', 'true', 'Выключено'],
    ['', 'Включено', 'true', 'Выключено'],
    ['1', 'Включено', 'true', 'Выключено'],
    ['true', 'Выключено', '', 'Включено'],
  ])('presence stored %j shows %s; pressing stores %j', async (stored, shown, written, after) => {
    if (stored !== null) localStorage.setItem('discord_rich_presence_disabled', stored);
    renderWithProviders(<SettingsPage />);
    await waitFor(() => expect(presence().getByText(`Текущее значение: ${shown}`)).toBeTruthy());
    // One name in every state; the pressed state tells on from off.
    const toggle = screen.getByRole('button', { name: 'Показывать в Discord' });
    expect(toggle.getAttribute('aria-pressed')).toBe(String(shown === 'Включено'));
    fireEvent.click(toggle);
    await waitFor(() => expect(presence().getByText(`Текущее значение: ${after}`)).toBeTruthy());
    expect(screen.getByRole('button', { name: 'Показывать в Discord' })).toBe(toggle);
    expect(toggle.getAttribute('aria-pressed')).toBe(String(after === 'Включено'));
    expect(localStorage.getItem('discord_rich_presence_disabled')).toBe(written);
    // Kept in a file of ours too, which a lost web storage does not take along.
    expect(JSON.parse(files.get('presence.json')!)).toEqual({ disabled: after === 'Выключено' });
  });

  it('an opt-out whose web storage was lost stays off, and the storage gets it back', async () => {
    files.set('presence.json', JSON.stringify({ disabled: true }));
    renderWithProviders(<SettingsPage />);
    await waitFor(() => expect(presence().getByText('Текущее значение: Выключено')).toBeTruthy());
    expect(localStorage.getItem('discord_rich_presence_disabled')).toBe('true');
  });

  it('a switch that could not be written keeps what the entry shows', async () => {
    writesFail = true;
    vi.spyOn(console, 'error').mockImplementation(() => {});
    renderWithProviders(<SettingsPage />);
    await waitFor(() => expect(screen.getByText('Текущее значение: Включено')).toBeTruthy());
    fireEvent.click(screen.getByText('Показывать в Discord'));
    await waitFor(() => expect(console.error).toHaveBeenCalled());
    expect(screen.getByText('Текущее значение: Включено')).toBeTruthy();
    expect(localStorage.getItem('discord_rich_presence_disabled')).toBeNull();
  });

  it.each([
    [null, 'Проверенные'],
    ['x', 'Проверенные'],
    ['none', 'Никакие'],
    ['all', 'Все'],
    ['xyz', ''],
  ])('skips stored %j shows %j', async (stored, label) => {
    if (stored !== null) localStorage.setItem('skips_category', stored);
    const { container } = renderWithProviders(<SettingsPage />);
    const line = () =>
      [...container.querySelectorAll('.value-block')].map((v) => v.textContent).find((t) => t?.startsWith('Текущее значение: ') && !/Включено|Выключено/.test(t));
    await waitFor(() => expect(line()).toBe(`Текущее значение: ${label}`));
  });

  it('with local storage unavailable both entries keep their first display; a press flips nothing', async () => {
    // As a web view with storage turned off: reaching localStorage throws.
    vi.spyOn(window, 'localStorage', 'get').mockImplementation(() => {
      throw new DOMException('denied', 'SecurityError');
    });
    const { container } = renderWithProviders(<SettingsPage />);
    const lines = () => [...container.querySelectorAll('.value-block')].map((v) => v.textContent).filter((t) => t?.startsWith('Текущее значение: '));
    const first = ['Текущее значение: Включено', 'Текущее значение: Проверенные', 'Текущее значение: Выключено', 'Текущее значение: Нативный (mpv)'];
    await waitFor(() => expect(lines()).toEqual(first));
    fireEvent.click(screen.getByText('Показывать в Discord'));
    fireEvent.click(screen.getAllByText('Все').find((e) => e.tagName === 'BUTTON')!);
    fireEvent.click(screen.getByText('Запускать следующую серию'));
    fireEvent.click(screen.getByText('Веб (в странице)'));
    expect(lines()).toEqual(first);
    expect(screen.getByText('Показывать в Discord').getAttribute('aria-pressed')).toBe('true');
  });

  // One radio group named by the entry: Tab reaches the chosen choice only,
  // arrows move the choice and store it, wrapping at the ends.
  it.each([
    { stored: 'verified', key: 'ArrowRight', next: 'all' },
    { stored: 'verified', key: 'ArrowLeft', next: 'none' },
    { stored: 'all', key: 'ArrowRight', next: 'none' },
    { stored: 'none', key: 'ArrowUp', next: 'all' },
    { stored: 'none', key: 'ArrowDown', next: 'verified' },
  ])('the skip choice from $stored with $key goes to $next', ({ stored, key, next }) => {
    localStorage.setItem('skips_category', stored);
    renderWithProviders(<SettingsPage />);
    const group = screen.getByRole('radiogroup', { name: 'Пропуск моментов (опенинги/эндинги)' });
    const radios = within(group).getAllByRole('radio');
    expect(radios.map((r) => r.textContent)).toEqual(['Никакие', 'Проверенные', 'Все']);
    const checked = () => radios.filter((r) => r.getAttribute('aria-checked') === 'true');
    expect(radios.filter((r) => r.tabIndex === 0)).toEqual(checked());
    checked()[0].focus();
    fireEvent.keyDown(group, { key });
    expect(localStorage.getItem('skips_category')).toBe(next);
    expect(checked()).toEqual([document.activeElement]);
    expect(radios.filter((r) => r.tabIndex === 0)).toEqual([document.activeElement]);
  });

  it('a stored skip choice that is none of the three leaves the first one reachable by Tab', async () => {
    localStorage.setItem('skips_category', 'xyz');
    renderWithProviders(<SettingsPage />);
    const skips = () => within(screen.getByRole('radiogroup', { name: 'Пропуск моментов (опенинги/эндинги)' })).getAllByRole('radio');
    await waitFor(() => expect(skips().filter((r) => r.getAttribute('aria-checked') === 'true')).toEqual([]));
    expect(skips().map((r) => r.tabIndex)).toEqual([0, -1, -1]);
  });

  it.each<[string, string | null, string, string, string]>([
    ['off by default; a press turns it on', null, 'Выключено', 'false', 'true'],
    ['on; a press turns it off', 'true', 'Включено', 'true', ''],
    ['any other stored value is off', 'yes', 'Выключено', 'false', 'true'],
  ])('autoplay of the next episode: %s', (_name, stored, shown, pressed, after) => {
    if (stored !== null) localStorage.setItem('autoplay_next_episode', stored);
    const { container } = renderWithProviders(<SettingsPage />);
    const entry = [...container.querySelectorAll('.settings-setting')].find((e) => e.textContent?.startsWith('Автовоспроизведение'))!;
    expect(entry.querySelector('.value-block')?.textContent).toBe(`Текущее значение: ${shown}`);
    // One name in every state; the pressed state tells on from off.
    const toggle = screen.getByRole('button', { name: 'Запускать следующую серию' });
    expect(toggle.getAttribute('aria-pressed')).toBe(pressed);
    fireEvent.click(toggle);
    expect(localStorage.getItem('autoplay_next_episode')).toBe(after);
    expect(toggle.getAttribute('aria-pressed')).toBe(String(after === 'true'));
    expect(entry.querySelector('.value-block')?.textContent).toBe(`Текущее значение: ${after === 'true' ? 'Включено' : 'Выключено'}`);
  });

  it('skip buttons store their value', () => {
    renderWithProviders(<SettingsPage />);
    for (const [label, value] of [['Никакие', 'none'], ['Все', 'all'], ['Проверенные', 'verified']]) {
      fireEvent.click(screen.getAllByText(label).find((e) => e.tagName === 'BUTTON')!);
      expect(localStorage.getItem('skips_category')).toBe(value);
    }
  });

  it.each([
    [null, 'Нативный (mpv)', 'Веб (в странице)', 'web'],
    ['web', 'Веб (в странице)', 'Нативный (mpv)', 'auto'],
    ['something old', 'Нативный (mpv)', 'Веб (в странице)', 'web'],
  ])('the player choice stored as %j shows %s; a press on %s stores %s', (stored, shown, press, value) => {
    if (stored !== null) localStorage.setItem('player_engine', stored);
    const { container } = renderWithProviders(<SettingsPage />);
    const line = () => [...container.querySelectorAll('.value-block')].map((v) => v.textContent).at(-1);
    expect(line()).toBe(`Текущее значение: ${shown}`);
    // One radio group named by the entry, like the skip choice.
    const group = screen.getByRole('radiogroup', { name: 'Проигрыватель видео' });
    expect(within(group).getByRole('radio', { name: shown }).getAttribute('aria-checked')).toBe('true');
    fireEvent.click(within(group).getByRole('radio', { name: press }));
    expect(localStorage.getItem('player_engine')).toBe(value);
    expect(line()).toBe(`Текущее значение: ${press}`);
    expect(within(group).getByRole('radio', { name: press }).getAttribute('aria-checked')).toBe('true');
    // The arrows move the choice back.
    fireEvent.keyDown(group, { key: 'ArrowRight' });
    expect(line()).toBe(`Текущее значение: ${shown}`);
  });
});
