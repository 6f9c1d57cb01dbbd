import { useEffect, useRef, useState, type KeyboardEvent, type ReactNode } from 'react';
import { PageHeading, useAnnounce } from '../core/a11y';
import { apiClient } from '../core/api';
import { useSingleFlight } from '../core/hooks';
import { appConfig, invoke } from '../core/native';
import { selectInternetInfo, useAppSelector } from '../core/store';
import { QueryHighlight } from './QueryHighlight';
import { AUTOPLAY_NEXT_KEY, SKIPS_CATEGORY_KEY, autoplayNextOn, meaningful, readStored, writeStored } from '../core/preferences';
import { presenceSwitchedOff, storePresenceSwitch } from '../core/presence';
import { ENGINE_SETTING_KEY, engineSetting, type EngineSetting } from '../playback/playbackEngine';
import './settings.css';

type EntryProps = { query: string };

function Entry({ title, query, titleId, children }: { title: string; query: string; titleId?: string; children: ReactNode }) {
  if (query !== '' && !title.toLowerCase().includes(query)) return null;
  return (
    <div className="settings-setting">
      <h2 id={titleId} className="index-page-block-title search-page-block-title settings-setting-title">
        <QueryHighlight text={title} query={query} className="queried-setting" />
      </h2>
      {children}
    </div>
  );
}

// The version text and the OS type; the version is "error" when the command failed.
export function AppVersionLabel({ version }: { version: string }) {
  return (
    <>
      {version} ({appConfig().osType})
    </>
  );
}

function AppVersionSetting({ query }: EntryProps) {
  // Asked for once per visit: the entry stays mounted while the query hides
  // it, so showing it again asks nothing.
  const [version, setVersion] = useState('');
  useEffect(() => {
    let live = true;
    invoke<string>('plugin:app|version').then(
      (v) => live && setVersion(String(v)),
      () => live && setVersion('error'),
    );
    return () => {
      live = false;
    };
  }, []);
  return (
    <Entry title="Версия приложения" query={query}>
      <div className="value-block">
        <AppVersionLabel version={version} />
      </div>
    </Entry>
  );
}

function ConnectionInfoSetting({ query }: EntryProps) {
  const info = useAppSelector(selectInternetInfo);
  return (
    <Entry title="Информация о подключении" query={query}>
      <div className="value-block spoiler">
        <div>
          Местоположение: {info?.country ?? ''}, {info?.city ?? ''}
        </div>
        <div>IP: {info?.ip ?? ''}</div>
      </div>
    </Entry>
  );
}

// Checks in order; the first failing one is the answer.
export function passwordProblem(password: string, repeat: string): string | null {
  if (password !== repeat) return 'Введенные пароли не совпадают!';
  if (password.length < 8) return 'Пароль слишком ненадежный!';
  if (password.includes(' ')) return 'Пароль содержит пробелы!';
  return null;
}

function PasswordChangeSetting({ query }: EntryProps) {
  const [password, setPassword] = useState('');
  const [repeat, setRepeat] = useState('');
  const [result, setResult] = useState('');
  const flight = useSingleFlight();
  useAnnounce(result);
  const change = async () => {
    const problem = passwordProblem(password, repeat);
    if (problem) {
      setResult(problem);
      return;
    }
    try {
      await apiClient.post('app2/users/update/password', { password });
      setResult('Пароль успешно изменен!');
      setPassword('');
      setRepeat('');
    } catch {
      setResult('Ошибка смены пароля.');
    }
  };
  return (
    <Entry title="Смена пароля" query={query}>
      <input
        type="password"
        className="settings-value-input search_input"
        placeholder="Введите новый пароль"
        aria-label="Новый пароль"
        value={password}
        onChange={(e) => setPassword(e.target.value)}
      />
      <input
        type="password"
        className="settings-value-input search_input"
        placeholder="Введите новый пароль еще раз"
        aria-label="Новый пароль еще раз"
        value={repeat}
        onChange={(e) => setRepeat(e.target.value)}
      />
      <button type="button" className="settings-value-button" aria-label="Сменить пароль" onClick={() => flight(change)}>
        Сменить
      </button>
      {result && <div className="settings-result-text">{result}</div>}
    </Entry>
  );
}

function PresenceToggleSetting({ query }: EntryProps) {
  // Shown as off until the stored value has been read.
  const [enabled, setEnabled] = useState(false);
  useEffect(() => {
    let live = true;
    void presenceSwitchedOff().then((off) => live && setEnabled(!off));
    return () => {
      live = false;
    };
  }, []);
  const toggle = () => {
    // Not stored in both places: the entry keeps what it shows.
    void storePresenceSwitch(enabled).then((stored) => stored && setEnabled(!enabled));
  };
  return (
    <Entry title="Отображение активности в Discord" query={query}>
      <div className="value-block">Текущее значение: {enabled ? 'Включено' : 'Выключено'}</div>
      {/* One name whatever the state: a screen reader keeps the name it
          first heard, and hears the pressed state change. */}
      <button type="button" className={enabled ? 'settings-value-button settings-presence-toggle active' : 'settings-value-button settings-presence-toggle'} aria-pressed={enabled} onClick={toggle}>
        Показывать в Discord
      </button>
    </Entry>
  );
}

// Off unless the user turns it on: the end of an episode starts nothing by default.
function AutoplayNextSetting({ query }: EntryProps) {
  const [on, setOn] = useState(autoplayNextOn);
  const toggle = () => {
    if (writeStored(AUTOPLAY_NEXT_KEY, on ? '' : 'true')) setOn(!on);
  };
  return (
    <Entry title="Автовоспроизведение следующей серии" query={query}>
      <div className="value-block">Текущее значение: {on ? 'Включено' : 'Выключено'}</div>
      <button type="button" className={on ? 'settings-value-button active' : 'settings-value-button'} aria-pressed={on} onClick={toggle}>
        Запускать следующую серию
      </button>
    </Entry>
  );
}

const SKIP_LABELS: Record<string, string> = { none: 'Никакие', verified: 'Проверенные', all: 'Все' };


// One choice of three: a radio group named by the entry's title. Tab
// reaches the chosen one; arrows move the choice, as in any radio group.
function SkipCategorySetting({ query }: EntryProps) {
  const [category, setCategory] = useState('verified');
  useEffect(() => {
    setCategory(meaningful(readStored(SKIPS_CATEGORY_KEY)) ?? 'verified');
  }, []);
  const choose = (value: string) => {
    if (writeStored(SKIPS_CATEGORY_KEY, value)) setCategory(value);
  };
  return (
    <Entry title="Пропуск моментов (опенинги/эндинги)" query={query} titleId="settings-skips-title">
      <div className="value-block">Текущее значение: {Object.hasOwn(SKIP_LABELS, category) ? SKIP_LABELS[category] : ''}</div>
      <ChoiceGroup labelledBy="settings-skips-title" labels={SKIP_LABELS} chosen={category} choose={choose} />
    </Entry>
  );
}

// One choice of a few: a radio group named by its entry's title. Tab reaches
// the chosen one (the first where none is); arrows move the choice, wrapping.
function ChoiceGroup<T extends string>({ labelledBy, labels, chosen, choose }: { labelledBy: string; labels: Record<T, string>; chosen: string; choose: (value: T) => void }) {
  const group = useRef<HTMLDivElement>(null);
  const choices = Object.keys(labels) as T[];
  const tabStop = (choices as string[]).includes(chosen) ? (chosen as T) : choices[0];
  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    const step = { ArrowRight: 1, ArrowDown: 1, ArrowLeft: -1, ArrowUp: -1 }[event.key];
    if (step === undefined) return;
    event.preventDefault();
    const at = choices.indexOf(tabStop);
    const next = choices[(at + step + choices.length) % choices.length];
    choose(next);
    group.current?.querySelector<HTMLElement>(`[data-choice="${next}"]`)?.focus();
  };
  return (
    <div ref={group} className="settings-horizontal-buttons" role="radiogroup" aria-labelledby={labelledBy} onKeyDown={onKeyDown}>
      {choices.map((value) => (
        <button
          key={value}
          type="button"
          role="radio"
          data-choice={value}
          className={chosen === value ? 'settings-value-button active' : 'settings-value-button'}
          aria-checked={chosen === value}
          tabIndex={value === tabStop ? 0 : -1}
          onClick={() => choose(value)}
        >
          {labels[value]}
        </button>
      ))}
    </div>
  );
}

// The native player where the host offers it, or always the page's own.
export const ENGINE_LABELS: Record<EngineSetting, string> = { auto: 'Нативный (mpv)', web: 'Веб (в странице)' };

function PlayerEngineSetting({ query }: EntryProps) {
  const [choice, setChoice] = useState<EngineSetting>(() => engineSetting(readStored(ENGINE_SETTING_KEY)));
  const choose = (value: EngineSetting) => {
    if (writeStored(ENGINE_SETTING_KEY, value)) setChoice(value);
  };
  return (
    <Entry title="Проигрыватель видео" query={query} titleId="settings-engine-title">
      <div className="value-block">Текущее значение: {ENGINE_LABELS[choice]}</div>
      <ChoiceGroup labelledBy="settings-engine-title" labels={ENGINE_LABELS} chosen={choice} choose={choose} />
    </Entry>
  );
}

export function SettingsPage() {
  const [query, setQuery] = useState('');
  return (
    <div className="index-block settings-page">
      <PageHeading title="Настройки" hidden>
        Настройки
      </PageHeading>
      <input
        className="search_input"
        placeholder="Поиск по параметрам"
        aria-label="Поиск по параметрам"
        value={query}
        onChange={(e) => setQuery(e.target.value.toLowerCase())}
      />
      <AppVersionSetting query={query} />
      <ConnectionInfoSetting query={query} />
      <PasswordChangeSetting query={query} />
      <PresenceToggleSetting query={query} />
      <SkipCategorySetting query={query} />
      <AutoplayNextSetting query={query} />
      <PlayerEngineSetting query={query} />
    </div>
  );
}
