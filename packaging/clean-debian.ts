// The installed package in a clean Debian 12 chroot (packaging/try-clean-debian
// runs this with WebKitWebDriver wrapped into the chroot): `velmora` from PATH
// starts on the demo service and plays an episode, and a velm: link given to
// the chroot's xdg-open reaches the running copy.
import { execFileSync } from 'node:child_process';
import { rmSync } from 'node:fs';
import { By, until } from 'selenium-webdriver';
import { afterAll, expect, it } from 'vitest';
import type { DevService } from '../devservice/service';
import { signInDemo, startDemoPlayback } from '../e2e/demo-playback';
import { eventually, launch, makeHome, openAnimePage, screenshot, type App } from '../e2e/harness';

const ROOT = process.env.VELMORA_CLEAN_ROOT;
if (!ROOT) throw new Error('VELMORA_CLEAN_ROOT: the chroot (packaging/try-clean-debian sets it)');
let service: DevService | undefined;
let app: App | undefined;
let home: string | undefined;

afterAll(async () => {
  await app?.quit();
  await service?.close();
  if (home) rmSync(home, { recursive: true, force: true });
});

it('starts from PATH, plays an episode and takes a link from xdg-open', async () => {
  service = await startDemoPlayback();
  home = makeHome();
  const env = signInDemo(service, home);
  app = await launch({ home, env, binary: 'velmora' });
  const { driver } = app;
  await driver.wait(until.elementLocated(By.css('.page.fs')), 60_000);
  await openAnimePage(driver, 1);
  const watch = await driver.wait(until.elementLocated(By.css('.watch_button')), 30_000);
  await watch.click();
  const close = await driver.wait(until.elementLocated(By.xpath("//button[text()='Закрыть']")), 30_000);
  await close.click();
  await driver.wait(() => driver.executeScript(
    "const v = document.querySelector('.video_container_video'); return v && !v.paused && v.readyState >= 3 && v.currentTime > 3"), 90_000);
  await screenshot(driver, 'clean-debian-playing');

  execFileSync('chroot', [ROOT, 'env', 'PATH=/usr/bin:/bin', `HOME=${home}`, `DISPLAY=${process.env.DISPLAY}`,
    `VELMORA_INSTANCE_SOCKET=${app.env.VELMORA_INSTANCE_SOCKET}`, 'xdg-open', 'velm://profile/kira'], { stdio: 'inherit', timeout: 30_000 });
  expect(await eventually(() => app!.output().includes('A new app instance was opened with ['), 30_000)).toBe(true);
  expect(app.output()).toContain('"velm://profile/kira"');
}, 600_000);
