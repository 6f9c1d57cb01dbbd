// The metainfo file's screenshots, taken from the real window on the demo
// service: `VELMORA_SCREENSHOTS=1 npx vitest run --config packaging/vitest.config.ts`
// writes packaging/screenshots/{home,title,player}.png (1024 × 650, reduced to a
// palette of 256 colours). Not part of `make test`: run it when the look changes.
import { execFileSync } from 'node:child_process';
import { mkdirSync, rmSync, statSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { By, until } from 'selenium-webdriver';
import { afterAll, expect, it } from 'vitest';
import { ACCOUNTS } from '../devservice/accounts';
import type { DevService } from '../devservice/service';
import { signInDemo, startDemoPlayback } from '../e2e/demo-playback';
import { launch, makeHome, openAnimePage, screenshot, type App } from '../e2e/harness';

const OUT = resolve(import.meta.dirname, 'screenshots');
const ANIME_ID = 1;
let service: DevService | undefined;
let app: App | undefined;
let home: string | undefined;

afterAll(async () => {
  await app?.quit();
  await service?.close();
  if (home) rmSync(home, { recursive: true, force: true });
});

// A palette keeps a flat UI picture a fraction of its full-colour size.
function keep(file: string, name: string) {
  mkdirSync(OUT, { recursive: true });
  execFileSync('ffmpeg', ['-loglevel', 'error', '-y', '-i', file, '-vf',
    'split[a][b];[a]palettegen=max_colors=256:stats_mode=full[p];[b][p]paletteuse=dither=none', join(OUT, `${name}.png`)]);
}

it('takes the screenshots', async () => {
  service = await startDemoPlayback();
  home = makeHome();
  // The Premium account: a full home page, and the player without the Premium prompt.
  const env = { ...signInDemo(service, home, ACCOUNTS.find((a) => a.username === 'kira')), VELMORA_IMAGE_PROXY_URL: `${service.url}proxy?url=` };
  app = await launch({ home, env });
  const { driver } = app;
  await driver.wait(until.elementLocated(By.css('.index-block-content-element-image-img')), 60_000);
  // Posters drawn: every card's background picture has loaded.
  await driver.wait(() => driver.executeAsyncScript(`
    const done = arguments[0];
    const urls = [...document.querySelectorAll('.index-block-content-element-image-img')]
      .map((el) => /url\\("(.*)"\\)/.exec(getComputedStyle(el).backgroundImage)?.[1]);
    Promise.all(urls.map((u) => u && new Promise((ok) => {
      const img = new Image();
      img.onload = () => ok(img.naturalWidth > 0);
      img.onerror = () => ok(false);
      img.src = u;
    }))).then((loaded) => done(loaded.length > 8 && loaded.every(Boolean)));`), 60_000);
  keep(await screenshot(driver, 'metainfo-home'), 'home');

  await openAnimePage(driver, ANIME_ID);
  const watch = await driver.wait(until.elementLocated(By.css('.watch_button')), 30_000);
  // The poster shown, and the header tinted with its colour.
  await driver.wait(() => driver.executeScript(`
    const poster = document.querySelector('.immersive-list-anime-poster');
    const header = document.querySelector('.immersive-list-anime-page-title-content');
    return poster && poster.complete && poster.naturalWidth > 0 && getComputedStyle(header).backgroundImage.startsWith('linear-gradient')`), 30_000);
  keep(await screenshot(driver, 'metainfo-title'), 'title');

  await watch.click();
  await driver.wait(until.elementLocated(By.css('.video_container_video')), 30_000);
  await driver.wait(() => driver.executeScript(
    "const v = document.querySelector('.video_container_video'); return v && !v.paused && v.readyState >= 3 && v.currentTime > 3"), 90_000);
  await driver.actions().move({ origin: await driver.findElement(By.css('.video_container')) }).perform();
  keep(await screenshot(driver, 'metainfo-player'), 'player');
  // Small enough to keep in the repository.
  for (const name of ['home', 'title', 'player']) expect(statSync(join(OUT, `${name}.png`)).size).toBeLessThan(300_000);
}, 600_000);
