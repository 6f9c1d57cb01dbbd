import { describe, expect, it } from 'vitest';
import { By, Key, until, type WebDriver, type WebElement } from 'selenium-webdriver';
import { appOutput, useOutputKeepingBinary } from './session-helpers';

useOutputKeepingBinary();
const { openAnimePage, playbackSuite, pointTo, screenshot } = await import('./harness');

// A 4K title with eight episodes; its first episode offers AniDUB in 480, 720 and 1080.
const ANIME_ID = 2;

const suite = playbackSuite();

interface Media {
  time: number;
  paused: boolean;
  seeking: boolean;
  readyState: number;
  height: number; // of the decoded picture
  rate: number;
  segments: string[]; // stream folders whose segments the engine fetched, in order ("ep1/1080")
}

// What the element decodes and plays, and which segments the engine fetched
// (the page's own resource timings; each fetch is one entry).
const media = (driver: WebDriver) =>
  driver.executeScript(`
    const v = document.querySelector('.video_container_video');
    if (!v) return null;
    const segments = performance.getEntriesByType('resource')
      .map((e) => /\\/video\\/([^/]+\\/[^/]+)\\/s\\d+\\.ts$/.exec(e.name))
      .filter(Boolean)
      .map((m) => m[1]);
    return { time: v.currentTime, paused: v.paused, seeking: v.seeking, readyState: v.readyState, height: v.videoHeight, rate: v.playbackRate, segments };
  `) as Promise<Media | null>;

const store = (driver: WebDriver) => driver.executeScript('return window.__velmoraStore.getState().common.common') as Promise<Record<string, any>>;

// The first start of a video may be the run's first, on a cold machine.
async function until_(driver: WebDriver, what: string, check: (m: Media) => boolean, timeout = 120_000) {
  let last: Media | null = null;
  await driver
    .wait(async () => {
      last = await media(driver);
      return last !== null && check(last);
    }, timeout)
    .catch(() => {
      const log = suite.app ? appOutput(suite.app.home).split('\n').filter((l) => !l.includes('FRAG_LOADING') && !l.includes('CONSOLE LOG key')) : [];
      throw new Error(`${what}: last state ${JSON.stringify(last)}\n${log.slice(-30).join('\n')}`);
    });
  return last! as Media;
}

// The controls fade while playing; a pointer move brings them back before a click.
async function clickControl(driver: WebDriver, element: WebElement) {
  await driver.executeScript('arguments[0].scrollIntoView({ block: "nearest" })', element);
  await pointTo(driver, { origin: element });
  await element.click();
}
const byText = (driver: WebDriver, css: string, text: string) =>
  driver.wait(until.elementLocated(By.xpath(`//*[contains(concat(' ', @class, ' '), ' ${css} ')][contains(normalize-space(.), '${text}')]`)), 10_000);
const panel = (driver: WebDriver) => driver.findElements(By.css('.settings.video_obj'));
const panelClass = async (driver: WebDriver) => ((await panel(driver))[0] ? await (await panel(driver))[0].getAttribute('class') : '');
const openPanel = async (driver: WebDriver, button: string) =>
  clickControl(driver, await (button === 'settings' ? driver.findElement(By.css('button[aria-label^="Настройки плеера"]')) : byText(driver, 'player_text_button', button)));
const badgeTexts = (entry: WebElement) => entry.findElements(By.css('.episode_button_info_tag')).then((l) => Promise.all(l.map((b) => b.getText())));

describe('the player settings panel on the demo HLS streams', () => {
  it('switches quality at the same position, changes speed, and picks another episode and translation', async () => {
    const { driver } = await suite.signIn();
    // Room for every segment fetch of the run in the page's resource timings.
    await driver.executeScript('performance.setResourceTimingBufferSize(5000)');

    // Episode 1 from the anime page's list.
    await openAnimePage(driver, ANIME_ID);
    const first = await driver.wait(until.elementLocated(By.css('.immersive-list-anime-page-episodes-episode')), 30_000);
    await first.click();
    await (await driver.wait(until.elementLocated(By.xpath("//button[text()='Закрыть']")), 30_000)).click();

    // Plays the highest quality; then ten seconds on, twice, so a restart from 0 would show.
    const started = await until_(driver, 'playback in 1080', (m) => !m.paused && m.readyState >= 2 && m.height === 1080 && m.time > 2);
    expect(started.segments.every((s) => s === 'ep1/1080')).toBe(true);
    await driver.actions().sendKeys(Key.ARROW_RIGHT).perform();
    await driver.actions().sendKeys(Key.ARROW_RIGHT).perform();
    await until_(driver, 'playing past 20 s', (m) => !m.paused && m.readyState >= 2 && m.time > 20);
    expect((await store(driver)).currentQuality.quality).toBe(1080);

    // The menu, then the quality panel with one entry per source, the current one marked.
    await openPanel(driver, 'settings');
    expect(await panelClass(driver)).toBe('settings video_obj');
    expect(await driver.findElements(By.css('.video_obj_close'))).toHaveLength(1);
    await screenshot(driver, 'player-menu');
    await clickControl(driver, await byText(driver, 'button', 'Качество'));
    expect(await panelClass(driver)).toBe('settings video_obj quality');
    const entries = await driver.findElements(By.css('.qua_button'));
    expect(await Promise.all(entries.map((e) => e.findElement(By.css('.qua_button_name')).getText()))).toEqual(['1080p', '720p', '480p']);
    expect(await Promise.all(entries.map((e) => e.getAttribute('class')))).toEqual(['qua_button button active', 'qua_button button', 'qua_button button']);
    expect(await entries[2].findElement(By.css('.tags')).getText()).toContain('Загрузил: kira');
    await screenshot(driver, 'player-menu-quality');

    // 480: the panel closes, the element decodes the 480 stream, at about the same position.
    const switchedAt = (await media(driver))!.time;
    await clickControl(driver, entries[2]);
    expect(await panel(driver)).toHaveLength(0);
    // The first moment it plays the new stream, it is where the old one was.
    const after = await until_(driver, 'playback in 480', (m) => !m.paused && !m.seeking && m.readyState >= 3 && m.height === 480 && m.time > 0);
    expect(after.time).toBeGreaterThan(switchedAt - 2);
    expect(after.time).toBeLessThan(switchedAt + 15);
    const fetched = after.segments.slice(started.segments.length);
    expect(fetched.length).toBeGreaterThan(0);
    expect(new Set(fetched.filter((s) => s !== 'ep1/1080'))).toEqual(new Set(['ep1/480']));
    expect((await store(driver)).currentQuality.quality).toBe(480);
    console.log(`quality switch at ${switchedAt.toFixed(1)} s went on at ${after.time.toFixed(1)} s`);
    await driver.actions().move({ origin: await driver.findElement(By.css('.video_container')) }).perform();
    await screenshot(driver, 'player-menu-480');
    // The new stream seeks back like the first one did.
    await driver.actions().sendKeys(Key.ARROW_LEFT).perform();
    const back = (await media(driver))!.time;
    await until_(driver, 'a seek back in the 480 stream', (m) => !m.paused && !m.seeking && m.readyState >= 3 && m.time < after.time - 5 && m.time > back - 15 && m.time > 0, 30_000);

    // Speed 1.5.
    await openPanel(driver, 'settings');
    await clickControl(driver, await byText(driver, 'button', 'Скорость воспроизведения'));
    expect(await (await driver.findElement(By.css('.speed_button.active'))).getText()).toBe('1×');
    await screenshot(driver, 'player-menu-speed');
    await clickControl(driver, await byText(driver, 'speed_button', '1,5×'));
    expect(await panel(driver)).toHaveLength(0);
    await until_(driver, 'rate 1.5', (m) => m.rate === 1.5, 10_000);

    // Episodes: AniDUB has 1080 everywhere; the 4K of episodes 1, 4 and 7 is Studio Band's, so no "4K" here.
    const requests = suite.service.control.playback.sourceRequests.length;
    await openPanel(driver, 'Сезоны и серии');
    expect(await panelClass(driver)).toBe('settings video_obj episodes');
    const episodes = await driver.wait(async () => {
      const list = await driver.findElements(By.css('.episode_button'));
      return list.length === 8 && (await badgeTexts(list[0])).length > 0 ? list : null;
    }, 20_000, 'the episodes with their badges') as WebElement[];
    expect(await Promise.all(episodes.map(badgeTexts))).toEqual(Array(8).fill(['1080p']));
    expect(await episodes[0].getText()).toContain('Выбрано');
    await screenshot(driver, 'player-menu-episodes');
    await clickControl(driver, episodes[1]);
    await driver.wait(async () => (await store(driver)).currentEpisode?.number === 2, 10_000, 'episode 2 chosen');
    // A choice closes the list.
    await driver.wait(async () => (await panel(driver)).length === 0, 10_000, 'the episodes list closed');
    await driver.wait(() => suite.service.control.playback.sourceRequests.slice(requests).some((r) => r.episode === 2 && r.query.translation === 'AniDUB'), 20_000);
    await until_(driver, 'episode 2 playing', (m) => !m.paused && m.readyState >= 2 && m.segments.at(-1)?.startsWith('ep2/') === true);
    // The list closed with the choice, so the controls fade: a pointer move brings them back to be read.
    const timeText = async () => {
      await pointTo(driver, { x: 400, y: 300 });
      return driver.findElement(By.css('.time_time')).getText();
    };
    await driver.wait(async () => (await timeText()).endsWith('/01:00'), 20_000).catch(async () => expect(await timeText()).toBe('the length of episode 2'));

    // Translations of episode 2: Studio Band is 4K (premium) in some episode, AniDUB is 1080.
    await openPanel(driver, 'Сезоны и серии');
    await driver.wait(async () => (await (await driver.findElements(By.css('.episode_button')))[1].getText()).includes('Выбрано'), 10_000, 'episode 2 marked');
    await clickControl(driver, await driver.findElement(By.css('.video_obj_close')));
    expect(await panel(driver)).toHaveLength(0);
    await openPanel(driver, 'Озвучки');
    expect(await panelClass(driver)).toBe('settings video_obj translations');
    const translations = await driver.wait(async () => {
      const list = await driver.findElements(By.css('.episode_button'));
      return list.length === 5 && (await badgeTexts(list[0])).length > 0 ? list : null;
    }, 20_000, 'the translations with their badges') as WebElement[];
    const titles = await Promise.all(translations.map((t) => t.findElement(By.css('.episode_button_info_title')).getText()));
    const badges = Object.fromEntries(await Promise.all(translations.map(async (t, i) => [titles[i], await badgeTexts(t)] as const)));
    expect(badges['AniDUB']).toEqual(['1080p']);
    expect(badges['Studio Band']).toEqual([expect.stringMatching(/^4K\s*PREMIUM$/)]);
    expect(badges['Crunchyroll']).toEqual([]);
    await screenshot(driver, 'player-menu-translations');
    // Far enough in that a start over would show.
    const left = await until_(driver, 'episode 2 past 8 s', (m) => !m.paused && m.time > 8, 30_000);
    await clickControl(driver, translations[titles.indexOf('Studio Band')]);
    await driver.wait(async () => (await store(driver)).currentTranslation?.title === 'Studio Band', 10_000, 'Studio Band chosen');
    expect(await panelClass(driver)).toBe('settings video_obj translations');
    await driver.wait(() => suite.service.control.playback.sourceRequests.some((r) => r.episode === 2 && r.query.translation === 'Studio Band'), 20_000);
    const goneOn = await until_(driver, 'Studio Band in 720 playing', (m) => !m.paused && m.readyState >= 2 && m.height === 720 && m.segments.at(-1) === 'ep2/720');
    // The other recording goes on where the first one was, not from the start.
    expect(goneOn.time).toBeGreaterThan(left.time - 1);
    expect(goneOn.time).toBeLessThan(left.time + 20);
    // A new source keeps the chosen speed.
    expect((await media(driver))!.rate).toBe(1.5);
    await screenshot(driver, 'player-menu-translation-picked');

    // Episode 3 has no Studio Band: the next button offers it in its own
    // translation, and says which.
    await clickControl(driver, await driver.findElement(By.css('.video_obj_close')));
    const next = await byText(driver, 'player_text_button', '3 серия');
    expect(await next.getText()).toMatch(/(^|\s)3 серия, AniDUB$/);
    await clickControl(driver, next);
    await driver.wait(async () => {
      const now = await store(driver);
      return now.currentEpisode?.number === 3 && now.currentTranslation?.title === 'AniDUB';
    }, 10_000, 'episode 3 in AniDUB chosen');
    await until_(driver, 'episode 3 playing', (m) => !m.paused && m.readyState >= 2 && m.segments.at(-1)?.startsWith('ep3/') === true);
  }, 600_000);
});
