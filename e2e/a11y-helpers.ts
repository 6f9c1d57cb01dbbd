// What a keyboard and screen-reader user meets in the real window: the
// focused element as a person sees it and as a screen reader names it, and
// axe-core's findings.
import { AxeBuilder } from '@axe-core/webdriverjs';
import { Key, type WebDriver } from 'selenium-webdriver';

export interface Focused {
  tag: string;
  name: string; // the accessible name, as a screen reader would say it
  opacity: number; // product of the opacities from the element up to the document
  inside: boolean; // its box lies inside the window and has a size
  ring: boolean; // a focus ring (an outline) is drawn
}

// The accessible name by the rules that matter here: aria-labelledby,
// aria-label, a field's label, an image's alt, else the text.
export const focused = (driver: WebDriver) =>
  driver.executeScript(`
    const el = document.activeElement;
    if (!el || el === document.body) return null;
    // Text as a screen reader reads it: what aria-hidden hides is left out.
    const text = (node) => node.nodeType === 3 ? node.textContent
      : node.nodeType === 1 && node.getAttribute('aria-hidden') !== 'true' ? [...node.childNodes].map(text).join('') : '';
    const byIds = (ids) => ids.split(/\\s+/).map((id) => { const e = document.getElementById(id); return e ? text(e) : ''; }).join(' ');
    let name = el.getAttribute('aria-labelledby') ? byIds(el.getAttribute('aria-labelledby'))
      : el.getAttribute('aria-label') || (el.labels && el.labels[0] ? el.labels[0].textContent : '')
      || el.getAttribute('alt') || text(el) || el.getAttribute('title') || el.getAttribute('placeholder') || '';
    let opacity = 1;
    for (let e = el; e; e = e.parentElement) opacity *= Number(getComputedStyle(e).opacity);
    const r = el.getBoundingClientRect();
    const inside = r.width >= 2 && r.height >= 2 && r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight;
    const style = getComputedStyle(el);
    const ring = style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) > 0;
    return { tag: el.tagName.toLowerCase(), name: name.replace(/\\s+/g, ' ').trim(), opacity, inside, ring };
  `) as Promise<Focused | null>;

export const CYRILLIC = /[а-яё]/i;

// A stop a person can see and a screen reader can name in Russian.
export function problemsOf(f: Focused | null): string[] {
  if (!f) return ['nothing has the focus'];
  const problems: string[] = [];
  if (Math.abs(f.opacity - 1) > 1e-6) problems.push(`drawn at opacity ${f.opacity}`);
  if (!f.inside) problems.push('outside the window or of no size');
  if (!CYRILLIC.test(f.name)) problems.push(`name "${f.name}" is not Russian`);
  return problems;
}

export const press = (driver: WebDriver, ...keys: string[]) => driver.actions().sendKeys(...keys).perform();

// Tab (or Shift+Tab) until the focused element's name matches, at most `limit` presses.
export async function tabTo(driver: WebDriver, name: RegExp, { back = false, limit = 60 } = {}): Promise<Focused> {
  const seen: string[] = [];
  for (let i = 0; i < limit; i++) {
    if (back) await driver.actions().keyDown(Key.SHIFT).sendKeys(Key.TAB).keyUp(Key.SHIFT).perform();
    else await press(driver, Key.TAB);
    const f = await focused(driver);
    seen.push(f?.name ?? '(none)');
    if (f && name.test(f.name)) return f;
  }
  throw new Error(`no focus stop named ${name} within ${limit} presses; went through: ${seen.join(' | ')}`);
}

export const WCAG_TAGS = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'wcag22aa'];

// axe-core's violations of the WCAG rules in the window, each as
// "rule: selector (summary)"; frames of other origins are left out.
export async function axeViolations(driver: WebDriver): Promise<string[]> {
  // Legacy mode runs in the page alone: the other mode finishes in a new
  // window, which this window never opens.
  const result = await new AxeBuilder(driver).withTags(WCAG_TAGS).exclude('iframe').options({ iframes: false }).setLegacyMode(true).analyze();
  return result.violations.flatMap((v) => v.nodes.map((n) => `${v.id}: ${n.target.join(' ')} (${n.failureSummary?.split('\n')[1]?.trim() ?? v.help})`));
}
