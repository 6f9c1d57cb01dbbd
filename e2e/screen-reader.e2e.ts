// What a screen-reader user hears: the app on the desktop's accessibility
// bus (AT-SPI) with Orca running, walked with real keys (X key events through
// xdotool, as a keyboard sends them). Each point notes what Orca said; the
// test fails with the list of points that a listener would miss.
import { mkdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, describe, expect, it } from 'vitest';
import { By, Key, until, type WebDriver } from 'selenium-webdriver';
import { ACCOUNTS } from '../devservice/accounts';
import type { DevService } from '../devservice/service';
import { focused, problemsOf } from './a11y-helpers';
import { signInDemo, startDemoPlayback } from './demo-playback';
import { ARTIFACTS, dispatch, eventually, invoke, launch, makeHome, openAnimePage, screenshot, type App } from './harness';
import { ScreenReader, type AtspiEvent, type Described } from './screen-reader';
import { appWindow, xdotool } from './windows';

const demo = ACCOUNTS[0]; // no Premium: the player opens with its prompt
const WAIT = 30_000;

let service: DevService | undefined;
let app: App | undefined;
let sr: ScreenReader | undefined;
let home: string | undefined;

afterAll(async () => {
  await app?.quit();
  await service?.close();
  mkdirSync(ARTIFACTS, { recursive: true });
  sr?.keepLog(join(ARTIFACTS, 'screen-reader-orca.log'));
  await sr?.stop();
  if (home) rmSync(home, { recursive: true, force: true });
});

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));
const key = (...keys: string[]) => xdotool('key', '--delay', '60', ...keys);

// Orca has had its say once its log stays the same for a moment.
async function heard(action: () => unknown, { quiet = 2000, max = 10_000 } = {}): Promise<string[]> {
  sr!.speechMark();
  await action();
  const start = Date.now();
  let last = sr!.speech().length;
  let since = Date.now();
  while (Date.now() - start < max) {
    await sleep(100);
    const now = sr!.speech().length;
    if (now !== last) {
      last = now;
      since = Date.now();
    } else if (Date.now() - since >= quiet && Date.now() - start >= quiet) break;
  }
  return sr!.speechSince();
}

const state = (driver: WebDriver) => driver.executeScript('return window.__velmoraStore.getState().common.common') as Promise<Record<string, any>>;
const pageIs = (driver: WebDriver, page: string) => driver.wait(async () => (await state(driver)).currentPage === page, WAIT, `page ${page}`);
const focusCss = (driver: WebDriver, css: string) => driver.executeScript(`document.querySelector(arguments[0]).focus()`, css);

// The AT-SPI object that last took the focus, once it matches.
async function focusIs(test: (d: Described) => boolean, what: string): Promise<Described> {
  let last: Described | null = null;
  const ok = await eventually(async () => {
    last = await sr!.focused();
    return last !== null && test(last);
  }, 10_000);
  if (!ok) throw new Error(`focus is not ${what}: ${JSON.stringify(last)}`);
  return last!;
}

const inDocument = (d: Described) => d.ancestors.some((a) => a.role === 'document web');

describe('with a screen reader', () => {
  it('a walk with real keys: arrivals, messages, dialogs, sliders, names and states are heard', async () => {
    const started = Date.now();
    sr = await ScreenReader.start();
    service = await startDemoPlayback();
    home = makeHome();
    app = await launch({ home, env: { ...signInDemo(service, home, demo), ...sr.env } });
    const { driver } = app;
    const problems: string[] = [];
    const said: string[] = [];
    // One point of the walk: what Orca said, and what was wrong with it.
    const point = async (name: string, check: () => Promise<string[] | void>) => {
      try {
        const lines = (await check()) ?? [];
        said.push(`${name}: ${lines.map((l) => `"${l}"`).join(' ') || '(nothing)'}`);
      } catch (e) {
        problems.push(`${name}: ${(e as Error).message}`);
        said.push(`${name}: FAILED`);
        await screenshot(driver, `sr-failed-${name.replaceAll(/\W+/g, '-').slice(0, 30)}`).catch(() => {});
      }
    };
    const mustSay = (lines: string[], pattern: RegExp, what: string) => {
      if (!lines.some((l) => pattern.test(l))) throw new Error(`Orca did not say ${what} (${pattern}); it said ${JSON.stringify(lines)}`);
      return lines;
    };

    await driver.wait(until.elementLocated(By.css('.index-block-content-element-info-title')), WAIT);
    expect(await sr.appOnBus()).toBe(true);
    xdotool('windowactivate', '--sync', await appWindow(app));
    // The start is over once something of the page has had the focus and
    // Orca has gone quiet.
    if (!(await eventually(async () => (await sr!.focused())?.ancestors.some((a) => a.role === 'document web') === true, WAIT))) throw new Error('nothing of the page took the focus');
    await heard(() => {}, { quiet: 3000 });

    // Page arrivals: Orca names the page that came.
    await point('friends arrive', async () => mustSay(await heard(() => dispatch(driver, 'common/setPage', 'friends')), /Друзья/, 'the page'));
    await point('home arrives', async () => mustSay(await heard(() => dispatch(driver, 'common/setPage', 'index')), /Главная/, 'the page'));
    await point('settings arrive', async () => mustSay(await heard(() => dispatch(driver, 'common/setPage', 'settings')), /Настройки/, 'the page'));

    // Tab wraps inside the page, both ways.
    await point('Shift+Tab before the title bar', async () => {
      await focusCss(driver, '.titlebar button');
      await focusIs((d) => d.role === 'push button' && inDocument(d), 'the title bar');
      const lines = await heard(() => key('shift+Tab'));
      const now = await focusIs(() => true, 'anything');
      if (!inDocument(now) || /grayed/.test(lines.join(' '))) throw new Error(`left the page: ${JSON.stringify(now)} "${lines}"`);
      return lines;
    });
    await point('Tab after the last stop', async () => {
      // From the last stop the previous point left the focus on.
      const lines = await heard(() => key('Tab'));
      const now = await focusIs(() => true, 'anything');
      if (!inDocument(now) || /grayed/.test(lines.join(' '))) throw new Error(`left the page: ${JSON.stringify(now)} "${lines}"`);
      const f = await focused(driver);
      if (!f || !(await driver.executeScript('return document.activeElement.closest(".titlebar") !== null'))) throw new Error(`Tab went to ${JSON.stringify(f)}, not the title bar`);
      return lines;
    });

    // The skip choice is one radio group with its name; the Tab after its
    // last choice is a stop one can see.
    await point('skip choice', async () => {
      const radios = await sr!.find('radio button');
      const names = radios.map((r) => r.name);
      if (!['Никакие', 'Проверенные', 'Все'].every((n) => names.includes(n))) throw new Error(`radio buttons: ${JSON.stringify(names)}`);
      const group = radios[0].ancestors[0];
      if (!/Пропуск моментов/.test(group?.name ?? '')) throw new Error(`the choices are in ${JSON.stringify(group)}`);
      // Entering the group names it; an arrow moves the choice.
      const entering = mustSay(await heard(() => focusCss(driver, '[role="radio"][aria-checked="true"]')), /Пропуск моментов/, 'the group');
      const lines = [...entering, ...mustSay(await heard(() => key('Right')), /Все/, 'the choice')];
      await driver.wait(async () => (await driver.executeScript('return localStorage.getItem("skips_category")')) === 'all', WAIT, 'the choice is stored');
      return lines;
    });
    await point('Tab after "Все"', async () => {
      const lines = await heard(() => key('Tab'));
      const wrongWith = async (how: string) => {
        const f = await focused(driver);
        const wrong = problemsOf(f);
        if (f && !f.ring) wrong.push('no focus ring');
        if (wrong.length) throw new Error(`${how}: ${JSON.stringify(f)}: ${wrong.join(', ')}`);
      };
      await wrongWith('a key press');
      // The same with the keys WebDriver sends, which go through GTK's focus
      // chain when the page does not take them.
      await driver.executeScript(`[...document.querySelectorAll('.settings-horizontal-buttons button')].at(-1).focus()`);
      await driver.actions().sendKeys(Key.TAB).perform();
      await wrongWith("WebDriver's Tab");
      return lines;
    });

    // A toggle keeps its name; its pressed state changes and is heard.
    await point('Discord toggle', async () => {
      const [toggle] = await sr!.find('toggle button');
      if (!toggle || !/Discord/.test(toggle.name)) throw new Error(`no toggle button named after Discord: ${JSON.stringify(toggle)}`);
      await focusCss(driver, '.settings-presence-toggle');
      await focusIs((d) => d.role === 'toggle button', 'the toggle');
      const lines = await heard(() => key('space'));
      const after = await focusIs((d) => d.role === 'toggle button', 'the toggle');
      if (after.name !== toggle.name) throw new Error(`its name went from "${toggle.name}" to "${after.name}"`);
      if (after.states.includes('pressed') === toggle.states.includes('pressed')) throw new Error(`its pressed state stayed ${toggle.states.includes('pressed')}`);
      return mustSay(lines, /pressed/, 'the new state');
    });

    // Messages: the password check's answer.
    await point('password message', async () => {
      const [change] = await sr!.find('push button', 'Сменить пароль');
      if (!change) throw new Error('no button "Сменить пароль"');
      await focusCss(driver, '.settings-value-button');
      await sleep(300);
      return mustSay(await heard(() => key('Return')), /Пароль слишком ненадежный/, 'the message');
    });

    // The host says a message of up to 1000 bytes, and refuses a longer one.
    await point('the host says a message at its bound', async () => {
      const atBound = `${'ж'.repeat(499)}ы`; // 1000 bytes
      const lines = await heard(() => invoke(driver, 'plugin:a11y|announce', { text: atBound }));
      const over = await invoke(driver, 'plugin:a11y|announce', { text: `${atBound}!` });
      if (!/invalid|1000 bytes/.test(String(over.err))) throw new Error(`1001 bytes: ${JSON.stringify(over)}`);
      const empty = await invoke(driver, 'plugin:a11y|announce', { text: '' });
      if (empty.err === undefined) throw new Error('an empty message was taken');
      mustSay(lines, /жжж+ы/, 'the message');
      return [`${lines.length} line(s) of ${lines.join('').length} characters`];
    });

    // Search: the number of results is heard.
    await point('search results message', async () => {
      await dispatch(driver, 'common/setPage', 'search');
      const field = await driver.wait(until.elementLocated(By.css('.search_input')), WAIT);
      await sleep(500);
      const lines = await heard(() => field.sendKeys('Sekai no Hate'));
      return mustSay(lines, /Найдено: 1/, 'the number found');
    });

    // The anime page: its name on arrival; episode rows named with their number.
    let title = /./;
    await point('anime page arrives', async () => {
      const lines = await heard(() => openAnimePage(driver, 2));
      await driver.wait(until.elementLocated(By.css('.immersive-list-anime-page-episodes-episode')), WAIT);
      title = new RegExp((await state(driver)).currentAnime.titles.russian);
      return mustSay(lines, title, 'the title');
    });
    await point('episode rows', async () => {
      const group = await eventually(async () => (await sr!.find('push button')).some((b) => b.ancestors.some((a) => a.name === 'Эпизоды')), 10_000);
      if (!group) throw new Error('no episode rows on AT-SPI');
      const rows = (await sr!.find('push button')).filter((b) => b.ancestors.some((a) => a.name === 'Эпизоды'));
      rows.forEach((row, i) => {
        if (!row.name.startsWith(`${i + 1}, `)) throw new Error(`row ${i + 1} is named "${row.name}"`);
      });
      return rows.map((r) => r.name);
    });

    // The player: its region, then the Premium prompt with its explanation.
    let region = '';
    await point('player arrives with the Premium prompt', async () => {
      await focusCss(driver, '.immersive-list-anime-page-episodes-episode');
      await sleep(300);
      const lines = await heard(() => key('Return'), { max: 15_000 });
      await pageIs(driver, 'player');
      const [dialog] = await sr!.find('dialog');
      if (!dialog) throw new Error('no dialog');
      if (!/рекламы/.test(dialog.description)) throw new Error(`the dialog's description is "${dialog.description}"`);
      return mustSay(lines, /рекламы/, "the prompt's explanation");
    });
    await point('closing the prompt', async () => {
      const lines = await heard(() => key('Escape'));
      const now = await focusIs((d) => /^Плеер/.test(d.name) || d.ancestors.some((a) => /^Плеер/.test(a.name)), 'in the player');
      region = now.name;
      return mustSay(lines, /Плеер/, 'the player');
    });

    // The timeline speaks on seeks, not with playback.
    await point('timeline while playing', async () => {
      await driver.wait(() => driver.executeScript('const v = document.querySelector(".video_container_video"); return !!v && !v.paused && v.currentTime > 0.5'), 120_000);
      for (let i = 0; i < 20; i++) {
        const f = await sr!.focused();
        if (f?.role === 'slider' && /Время/.test(f.name)) break;
        key('Tab');
        await sleep(250);
      }
      await focusIs((d) => d.role === 'slider' && /Время/.test(d.name), 'the timeline');
      await sleep(1500);
      const mark = sr!.mark();
      const lines = await heard(() => sleep(6000), { quiet: 6000, max: 6500 });
      const changes = sr!.eventsSince(mark).filter((e: AtspiEvent) => e.source.role === 'slider' && /value|name/.test(e.event));
      if (lines.length > 1 || changes.length > 1) throw new Error(`in 6 s of playback: ${lines.length} utterances ${JSON.stringify(lines)}, ${changes.length} value events`);
      const seek = await heard(() => key('Right'));
      return [...lines, ...mustSay(seek, /\d\d:\d\d/, 'the new place')];
    });

    // The centre button is a toggle too: one name, paused is its pressed state.
    await point('centre play toggle', async () => {
      await focusCss(driver, '.player_center_main');
      const before = await focusIs((d) => d.role === 'toggle button' && d.name === 'Пауза', 'the centre toggle');
      if (before.states.includes('pressed')) throw new Error('pressed while playing');
      const lines = await heard(() => key('space'));
      await driver.wait(() => driver.executeScript('return document.querySelector(".video_container_video")?.paused === true'), WAIT, 'paused');
      const after = await focusIs((d) => d.role === 'toggle button' && d.states.includes('pressed'), 'the pressed centre toggle');
      if (after.name !== before.name) throw new Error(`its name went from "${before.name}" to "${after.name}"`);
      mustSay(lines, /pressed/, 'the new state');
      key('space');
      await driver.wait(() => driver.executeScript('return document.querySelector(".video_container_video")?.paused === false'), WAIT, 'playing again');
      return lines;
    });

    // Buttons that open panels are buttons with their expanded state.
    await point('panel buttons', async () => {
      const buttons = await sr!.find('push button');
      const combos = (await sr!.find('combo box')).map((c) => c.name);
      if (combos.length) throw new Error(`combo boxes: ${JSON.stringify(combos)}`);
      for (const name of ['Настройки плеера', 'Сезоны и серии', 'Озвучки']) {
        const b = buttons.find((x) => x.name === name);
        if (!b) throw new Error(`no button named exactly "${name}" (${JSON.stringify(buttons.map((x) => x.name))})`);
        if (!b.states.includes('expandable')) throw new Error(`"${name}" is not expandable: ${b.states}`);
      }
      if (buttons.some((b) => /последняя/.test(b.name))) throw new Error('"Эта серия - последняя" is a button');
      await focusCss(driver, '.player_settings_button button');
      await sleep(300);
      const lines = await heard(() => key('Return'));
      const now = await focusIs((d) => /menu item/.test(d.role), 'in the menu');
      return mustSay(lines, /Скорость|Качество/, `the menu (${now.name})`);
    });
    await point('speeds', async () => {
      const lines = await heard(() => key('Return'));
      const names = (await sr!.find('radio menu item')).map((m) => m.name);
      if (!names.includes('1,25×')) throw new Error(`speeds: ${JSON.stringify(names)}`);
      key('Escape');
      return lines;
    });
    await point('quality names', async () => {
      await focusCss(driver, '.player_settings_button button');
      await sleep(300);
      key('Return');
      await sleep(500);
      const lines = await heard(() => key('Down', 'Return'));
      const names = (await sr!.find('radio menu item')).map((m) => m.name);
      if (names.length === 0 || !names.every((n) => /^\d+p(, [^,]+)+$/.test(n) || /^\d+p$/.test(n))) throw new Error(`qualities: ${JSON.stringify(names)}`);
      if (!names.some((n) => n.includes(', '))) throw new Error(`no quality names its parts: ${JSON.stringify(names)}`);
      key('Escape');
      return lines;
    });
    await point('episode entries', async () => {
      await focusCss(driver, '.player_text_button');
      await sleep(300);
      const lines = await heard(() => key('Return'));
      const items = await sr!.find('radio menu item');
      if (!items.length) throw new Error('no episode entries');
      items.forEach((item, i) => {
        if (!new RegExp(`^${i + 1}, \\d+ эпизод, \\d+ сезон`).test(item.name) || /Выбрано/.test(item.name)) throw new Error(`entry ${i + 1} is "${item.name}"`);
      });
      key('Escape');
      return lines;
    });

    // On the last episode the footer says so in a text, not a dead button.
    await point('the last episode', async () => {
      const episodes = (await state(driver)).currentEpisodes as unknown[];
      await dispatch(driver, 'common/setCurrentEpisode', episodes[episodes.length - 1]);
      const text = await driver.wait(until.elementLocated(By.css('.player_footer_right .player_last_episode')), WAIT);
      const shown = await text.getText();
      const named = (await sr!.find('push button')).filter((b) => /последняя/.test(b.name));
      if (named.length) throw new Error(`"${shown}" is a button: ${JSON.stringify(named)}`);
      return [shown];
    });

    // Back from the player: the anime page is named again.
    await point('back from the player', async () => {
      await focusCss(driver, '.video_container [aria-label="Выйти из плеера"]');
      await sleep(300);
      const lines = await heard(() => key('Return'));
      await pageIs(driver, 'anime');
      return mustSay(lines, title, 'the title');
    });
    await point('friends arrive', async () => mustSay(await heard(() => dispatch(driver, 'common/setPage', 'friends')), /Друзья/, 'the page'));

    console.log(`screen-reader walk, ${((Date.now() - started) / 1000).toFixed(0)} s (player region "${region}"):\n  ${said.join('\n  ')}`);
    expect(problems).toEqual([]);
  });
});
