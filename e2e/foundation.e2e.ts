import { afterEach, describe, expect, it } from 'vitest';
import { By } from 'selenium-webdriver';
import { launch, invoke, screenshot, type App } from './harness';

let app: App | undefined;
afterEach(async () => {
  await app?.quit();
  app = undefined;
});

describe('the window', () => {
  it('shows the UI from the embedded bundle', async () => {
    app = await launch();
    const { driver } = app;
    expect(await driver.getCurrentUrl()).toBe('velmora://localhost/');
    expect(await driver.executeScript('return document.documentElement.lang')).toBe('en');
    const file = await screenshot(driver, 'window-start');
    expect(file).toMatch(/window-start\.png$/);
    const r = await invoke(driver, 'read_json', { filename: 'nothing.json' });
    expect(r).toEqual({ err: 'Файл не найден' });
    expect(await driver.findElements(By.css('#root > *'))).not.toHaveLength(0);
  });
});
