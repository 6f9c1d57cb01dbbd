import { beforeAll, describe, expect, it, onTestFailed } from 'vitest';
import { By, Origin, until, type WebDriver } from 'selenium-webdriver';
import { ACCOUNTS } from '../devservice/accounts';
import { byAnimeId } from '../devservice/catalogue';
import { demoSkips, type DemoSkip } from '../devservice/routes/skips';
import { LAST_ACTIONS_KEY, lastActionsKey } from '../ui/playback/skips';
import { userKey } from '../ui/core/userKey';
import { appOutput, useOutputKeepingBinary } from './session-helpers';

useOutputKeepingBinary();
const { dispatch, playbackSuite, pointTo, screenshot } = await import('./harness');

// A title whose first episode has a single translation, played from the long demo video.
const ANIME_ID = 14;
const EPISODE = 1;

const suite = playbackSuite();
let moment: DemoSkip;
const steps: string[] = [];
const step = (name: string) => steps.push(`${name}@${new Date().toISOString().slice(11, 19)}`);

// Premium, so no prompt covers the player.
beforeAll(() => suite.signIn({ account: ACCOUNTS.find((a) => a.sub)! }), 180_000);

const videoTime = (driver: WebDriver) =>
  driver.executeScript(`const v = document.querySelector('.video_container_video'); return v && !v.paused && v.readyState >= 2 ? v.currentTime : null`) as Promise<
    number | null
  >;
// The choices are kept under the signed-in user's own key.
const actionsKey = async (driver: WebDriver) =>
  lastActionsKey(userKey((await driver.executeScript('return window.__velmoraStore.getState().common.common.userInfo')) as never));
const stored = async (driver: WebDriver) => driver.executeScript(`return localStorage.getItem(arguments[0])`, await actionsKey(driver)) as Promise<string | null>;
const offerAt = (driver: WebDriver) => driver.executeScript('return window.__offerAt ?? null') as Promise<number | null>;

function withLog<T>(promise: Promise<T>): Promise<T> {
  return promise.catch((error: unknown) => {
    const log = appOutput(suite.app!.home).split('\n').filter((l) => !l.includes('FRAG_LOADING') && !l.includes('CONSOLE LOG sk '));
    throw new Error(`${String(error)}\n${log.slice(-30).join('\n')}`);
  });
}

// One visit of the player page, from the anime page, starting a few seconds
// before the moment's offer. Records the video's position when the offer first shows.
async function visitPlayer(driver: WebDriver) {
  step('visit');
  await dispatch(driver, 'common/setPageProps', { id: ANIME_ID });
  await dispatch(driver, 'common/setPage', 'anime');
  await driver.wait(until.elementLocated(By.css('.watch_button')), 30_000);
  await driver.executeScript(`
    window.__offerAt = undefined;
    window.__seeks = [];
    if (!window.__seekWatch) {
      window.__seekWatch = true;
      document.addEventListener('seeked', (e) => window.__seeks.push(e.target.currentTime), true);
    }
    window.__offerWatch?.disconnect();
    window.__offerWatch = new MutationObserver(() => {
      const video = document.querySelector('.video_container_video');
      if (window.__offerAt === undefined && video && document.querySelector('.skips_module_button')) window.__offerAt = video.currentTime;
    });
    window.__offerWatch.observe(document.body, { childList: true, subtree: true });
  `);
  // Inside a segment rather than on its edge, a few seconds before the offer.
  const start = Math.max(moment.from - 5, 0);
  await dispatch(driver, 'common/setPageProps', { id: ANIME_ID, watch_save: { animeId: ANIME_ID, episode: EPISODE, time: start } });
  await dispatch(driver, 'common/setPage', 'player');
  step('player');
  await withLog(driver.wait(async () => ((await videoTime(driver)) ?? -1) >= start, 120_000, 'playback from the start position'));
  step('playing');
  await withLog(driver.wait(async () => (await offerAt(driver)) !== null, 30_000, 'the skip offer'));
  step('offered');
  return (await offerAt(driver))!;
}

// A seek that landed at the moment's end, as opposed to playing up to it.
const jumpedToEnd = (driver: WebDriver, what: string) =>
  withLog(
    driver
      .wait(
        async () => ((await driver.executeScript('return window.__seeks')) as number[]).some((t) => Math.abs(t - moment.to) < 1),
        30_000,
        what,
      )
      .catch(async (error: unknown) => {
        const seen = await driver.executeScript(
          `const v = document.querySelector('.video_container_video'); return { seeks: window.__seeks, time: v?.currentTime, seeking: v?.seeking, stored: localStorage.getItem(arguments[0]) }`,
          await actionsKey(driver),
        );
        throw new Error(`${String(error)}; ${JSON.stringify(seen)}`);
      }),
  );

// As a person does it: the pointer moves over the video, which brings the
// controls up and the offer, sliding up over them, into reach; once it has
// arrived the pointer presses "Пропустить". On a slow machine the controls
// may fade again meanwhile; then the pointer moves once more.
async function pressSkip(driver: WebDriver) {
  step('press');
  const container = await driver.findElement(By.css('.video_container'));
  let offset = 0;
  await driver.wait(
    async () => {
      offset = (offset + 3) % 30;
      await driver.actions().move({ origin: container, x: offset, y: offset }).perform();
      return driver.executeScript(`
        const module = document.querySelector('.skips_module');
        const frame = document.querySelector('.video_container').getBoundingClientRect();
        return !!module && getComputedStyle(module).pointerEvents === 'auto'
          && Math.abs(frame.bottom - module.getBoundingClientRect().bottom - 160) < 1`) as Promise<boolean>;
    },
    20_000,
    'the offer in reach',
  );
  const button = await driver.findElement(By.xpath("//button[contains(@class, 'skips_module_button')][normalize-space()='Пропустить']"));
  step('in reach');
  await driver.actions().move({ origin: button }).click().perform();
  step('pressed');
}

describe('skip offers in the real window', () => {
  // A test that times out says nothing of itself: the app's last words do.
  const tellOnFailure = () =>
    onTestFailed(() => {
      const log = appOutput(suite.app!.home).split('\n').filter((l) => !l.includes('FRAG_LOADING') && !l.includes('CONSOLE LOG sk '));
      const raw = appOutput(suite.app!.home).split('\n');
      console.log(`steps: ${steps.join(' > ')}\n${log.slice(-40).join('\n')}\n--- last lines:\n${raw.slice(-15).join('\n')}`);
    });

  it('offers a moment 2 s before it starts, and "Пропустить" jumps to its end', async () => {
    tellOnFailure();
    const { driver } = suite.app!;
    await dispatch(driver, 'common/setCurrentAnime', undefined);
    const anime = byAnimeId(ANIME_ID)!;
    // What the service holds for the episode; the page keeps the moderated ones of its translation.
    const all = demoSkips(anime, EPISODE);
    moment = all.find((s) => s.moderated)!;
    const offeredAt = await visitPlayer(driver);
    const translation = (await driver.executeScript('return window.__velmoraStore.getState().common.common.currentTranslation?.title')) as string;
    expect(moment.translation).toBe(translation);
    const kept = (await driver.executeScript('return window.__velmoraStore.getState().common.common.skips.map((s) => s.id)')) as string[];
    expect(kept).toEqual(all.filter((s) => s.translation === translation && s.moderated).map((s) => s.id));

    expect(offeredAt).toBeGreaterThanOrEqual(moment.from - 2);
    expect(offeredAt).toBeLessThan(moment.from);
    await driver.actions().move({ origin: await driver.findElement(By.css('.video_container')) }).perform();
    await screenshot(driver, 'skips-offer');

    await pressSkip(driver);
    await jumpedToEnd(driver, 'a jump to the end of the moment');
    await withLog(driver.wait(async () => ((await videoTime(driver)) ?? -1) > moment.to, 30_000, 'playback past the end of the moment'));
    expect(await stored(driver)).toBe('skip');
  }, 150_000);

  it('skips by itself on the visit after two "skip" visits, with a countdown on the button', async () => {
    tellOnFailure();
    const { driver } = suite.app!;
    // The second visit: one more choice to skip.
    await visitPlayer(driver);
    await pressSkip(driver);
    await jumpedToEnd(driver, 'the second skip');
    expect(await stored(driver)).toBe('skip,skip');

    // The third visit: nobody clicks.
    const offeredAt = await visitPlayer(driver);
    expect(offeredAt).toBeLessThan(moment.from);
    const bar = await driver.findElement(By.css('.skips_module_button_overflow'));
    expect(await bar.findElement(By.xpath('..')).getText()).toBe('Пропустить');
    await withLog(
      driver.wait(async () => {
        const width = (await driver.executeScript(`return document.querySelector('.skips_module_button_overflow')?.style.width ?? ''`)) as string;
        return parseFloat(width) < 90;
      }, 30_000, 'the countdown running'),
    );
    // Once as found, once with the controls brought up.
    await screenshot(driver, 'skips-countdown-started');
    const container = await driver.findElement(By.css('.video_container'));
    await pointTo(driver, { origin: container });
    await screenshot(driver, 'skips-countdown');
    await jumpedToEnd(driver, 'the automatic skip');
    expect(await stored(driver)).toBe('skip,skip,skip');
    // Only this account learnt the habit: nothing under the key all accounts share.
    expect(await driver.executeScript(`return localStorage.getItem(arguments[0])`, LAST_ACTIONS_KEY)).toBeNull();
    expect(await driver.findElements(By.css('.skips_module_button_overflow'))).toHaveLength(0);
  }, 150_000);

  it('takes the first click on "Пропустить" when the pointer comes from rest, the controls faded', async () => {
    tellOnFailure();
    const { driver } = suite.app!;
    // One earlier choice only: nothing acts by itself on this visit.
    await driver.executeScript(`localStorage.setItem(arguments[0], 'no_skip')`, await actionsKey(driver));
    await visitPlayer(driver);
    await withLog(
      driver.wait(
        () =>
          driver.executeScript(`
            const layer = document.querySelector('.video_container_space');
            return !!layer && Number(getComputedStyle(layer).opacity) === 0 && !!document.querySelector('.skips_module_button')`) as Promise<boolean>,
        20_000,
        'the controls faded with the offer shown',
      ),
    );
    await screenshot(driver, 'skips-offer-at-rest');
    // One move to where the button shows and the click at once, as a person
    // does it: the controls come back meanwhile, and the click must still be
    // the offer's.
    const at = (await driver.executeScript(`
      const button = [...document.querySelectorAll('.skips_module_button')].find((b) => b.textContent.trim() === 'Пропустить');
      const r = button.getBoundingClientRect();
      return { x: r.x, y: r.y, width: r.width, height: r.height };`)) as { x: number; y: number; width: number; height: number };
    step('press at rest');
    await driver
      .actions()
      .move({ origin: Origin.VIEWPORT, x: Math.round(at.x + at.width / 2), y: Math.round(at.y + at.height / 2) })
      .click()
      .perform();
    await jumpedToEnd(driver, 'a jump to the end of the moment on the first click');
    expect(await stored(driver)).toBe('skip,no_skip');
    await withLog(driver.wait(async () => ((await videoTime(driver)) ?? -1) > moment.to, 30_000, 'playback past the end of the moment, not paused'));
  }, 150_000);
});
