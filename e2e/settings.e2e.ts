import { afterEach, describe, expect, it } from 'vitest';
import { By, until } from 'selenium-webdriver';
import { ACCOUNTS } from '../devservice/accounts';
import { startDevService, type DevService } from '../devservice/service';
import { launch, makeHome, screenshot, type App } from './harness';
import { presetSession } from './session-helpers';

let app: App | undefined;
afterEach(async () => {
  await app?.quit();
  app = undefined;
});

describe('the settings page', () => {
  it('shows the version, filters by the query and keeps the preferences', async () => {
    app = await launch();
    const { driver } = app;
    await driver.executeScript(`
      const s = window.__velmoraStore;
      s.dispatch({ type: 'common/setUserInfo', payload: { id: '1', username: 'demo', level: 3 } });
      s.dispatch({ type: 'common/setInternetInfo', payload: { country: 'RU', city: 'Казань', ip: '10.0.0.7' } });
      s.dispatch({ type: 'common/setPage', payload: 'settings' });`);
    const version = await driver.wait(async () => {
      const blocks = await driver.findElements(By.css('.settings-page .value-block'));
      const text = blocks.length ? await blocks[0].getText() : '';
      return text.includes('0.4.5') ? text : false;
    }, 5000);
    expect(version).toBe('0.4.5 (linux)');
    expect(await driver.executeScript("return getComputedStyle(document.querySelector('.spoiler')).filter")).toBe('blur(5px)');

    const toggle = () => driver.findElement(By.xpath("//button[text()='Показывать в Discord']"));
    expect(await (await toggle()).getAttribute('aria-pressed')).toBe('true');
    await (await toggle()).click();
    expect(await driver.executeScript("return localStorage.getItem('discord_rich_presence_disabled')")).toBe('true');
    await driver.wait(async () => (await (await toggle()).getAttribute('aria-pressed')) === 'false', 3000);
    await driver.findElement(By.xpath("//button[text()='Все']")).click();
    // Off until turned on.
    expect(await driver.executeScript("return localStorage.getItem('autoplay_next_episode')")).toBeNull();
    await driver.findElement(By.xpath("//button[text()='Запускать следующую серию'][@aria-pressed='false']")).click();
    expect(await driver.executeScript("return localStorage.getItem('autoplay_next_episode')")).toBe('true');
    await screenshot(driver, 'settings');

    await driver.findElement(By.css('.settings-page > .search_input')).sendKeys('DISCORD');
    const titles = await driver.findElements(By.css('.settings-setting-title'));
    expect(await Promise.all(titles.map((t) => t.getText()))).toEqual(['Отображение активности в Discord']);
    expect(await driver.findElement(By.css('.settings-setting-title .queried-setting, .settings-setting-title .zxc')).getText()).toBe('Discord');
    await driver.sleep(600);
    const mark = (await driver.executeScript(
      "const m = document.querySelector('.settings-setting-title .queried span'); return [m.className, getComputedStyle(m).backgroundColor]",
    )) as string[];
    expect(mark).toEqual(['queried-setting', 'rgba(76, 255, 255, 0.21)']);
    await screenshot(driver, 'settings-query');

    // Leaving and coming back reads the stored values anew.
    await driver.executeScript("window.__velmoraStore.dispatch({ type: 'common/setPage', payload: 'settings' })");
    await driver.wait(async () => (await driver.findElements(By.xpath("//button[text()='Показывать в Discord'][@aria-pressed='false']"))).length === 1, 3000);
    expect(await driver.executeScript("return localStorage.getItem('skips_category')")).toBe('all');
    expect(await driver.findElements(By.xpath("//button[text()='Запускать следующую серию'][@aria-pressed='true']"))).toHaveLength(1);
  });
});

describe('the password change against the demo service', () => {
  let service: DevService | undefined;
  afterEach(async () => {
    await service?.close();
    service = undefined;
  });

  it('a new password is taken by the service; a double press sends one request', async () => {
    service = await startDevService();
    const home = makeHome();
    presetSession(home, service.tokens.pair(ACCOUNTS[0].id));
    app = await launch({ home, env: { VELMORA_API_URL: service.url, VELMORA_MEDIA_URL: service.url, VELMORA_IMAGE_PROXY_URL: `${service.url}proxy?url=` } });
    const { driver } = app;
    await driver.wait(until.elementLocated(By.css('.page.fs .navigation')), 60_000);
    await driver.executeScript("window.__velmoraStore.dispatch({ type: 'common/setPage', payload: 'settings' })");
    await driver.wait(async () => (await driver.findElements(By.css('.settings-value-input'))).length === 2, 10_000);
    const fields = await driver.findElements(By.css('.settings-value-input'));
    for (const field of fields) await field.sendKeys('new-demo-pass');
    const button = await driver.findElement(By.xpath("//button[text()='Сменить']"));
    // The answer is held, so both presses land while the request is pending
    // (an idle machine answers between the two clicks of a double press).
    service.control.addFault({ path: 'app2/users/update/password', hold: true, times: 1 });
    await driver.actions().doubleClick(button).perform();
    await driver.wait(() => service!.control.heldCount('app2/users/update/password') === 1, 30_000);
    await button.click();
    service.control.release('app2/users/update/password');
    await driver.wait(until.elementLocated(By.xpath("//*[contains(@class, 'settings-result-text') and text()='Пароль успешно изменен!']")), 30_000);
    await screenshot(driver, 'settings-password-changed');
    expect(service.control.requests.filter((r) => r.path === 'app2/users/update/password')).toEqual([
      { method: 'POST', path: 'app2/users/update/password', authorized: true, status: 201 },
    ]);
    const signIn = (password: string) =>
      fetch(`${service!.url}app2/auth/login`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ username: 'demo', password }),
      }).then((r) => r.status);
    expect(await signIn('new-demo-pass')).toBe(201);
    expect(await signIn('demo')).toBe(401);
  });
});
