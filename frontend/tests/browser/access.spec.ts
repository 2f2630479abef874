import { describe, expect, test } from 'vitest';
import type { Page } from 'playwright-core';
import { screenshot } from '../support/browser';
import { seriousViolations } from '../support/axe';
import { openShell } from '../support/shell-page';
import { usePageHarness } from '../support/remote-harness';
import { SETTINGS_DATA } from '../support/settings-data';
import { DATA } from '../support/screen-data';
import type { MockAnswer } from '../../src/bridge/mock';

const harness = usePageHarness();

const SMALL = { width: 1024, height: 600 };
const problems = { is_elevated: { value: false }, check_system_clock: { value: { checked: true, ok: false, message: 'System clock is 7 minutes ahead', timezone_offset: '+01:00' } } };

// What the focused element is, seen through shadow roots, and its focus ring.
function focused(page: Page) {
  return page.evaluate(() => {
    let el: Element | null = document.activeElement;
    while (el?.shadowRoot?.activeElement) el = el.shadowRoot.activeElement;
    if (!el) return null;
    const style = getComputedStyle(el);
    return {
      text: (el.getAttribute('aria-label') || el.textContent || '').replace(/\s+/g, ' ').trim(),
      outline: `${style.outlineStyle} ${style.outlineWidth}`,
    };
  });
}

const noHorizontalScroll = (page: Page) => page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth);

describe('access', () => {
  test('axe finds nothing serious on the shell with banners, menu and a toast, nor on the connect screen', async () => {
    const page = await openShell(harness.session, harness.server.url, '/dashboard', { answers: problems, viewport: SMALL });
    await page.getByRole('button', { name: 'Re-check' }).waitFor();
    await page.getByRole('button', { name: 'Show menu' }).click();
    await page.getByRole('button', { name: 'Advanced' }).click();
    // An error toast that stays while axe looks at it (an ordinary one leaves after 5 s,
    // which a loaded machine may spend before axe gets to it).
    await page.evaluate(() =>
      (document.querySelector('app-root') as unknown as { notifications: { error(m: string, duration: number): void } }).notifications.error('Backup failed', 0),
    );
    await page.getByRole('region', { name: 'Notifications' }).getByText('Backup failed').waitFor();
    expect(await seriousViolations(page)).toEqual([]);
    expect(await noHorizontalScroll(page)).toBe(true);
    await screenshot(page, 'shell-1024x600');

    await page.locator('zx-top-bar .chip').click();
    await page.waitForURL('**/connect');
    await page.getByLabel('Name').fill('Ward C');
    expect(await seriousViolations(page)).toEqual([]);
    expect(await noHorizontalScroll(page)).toBe(true);
    await screenshot(page, 'connect-1024x600');
    await page.close();
  });

  test('Tab walks the top bar and banners in reading order with a 2 px ring', async () => {
    const page = await openShell(harness.session, harness.server.url, '/dashboard', { answers: problems, viewport: SMALL });
    await page.getByRole('button', { name: 'Re-check' }).waitFor();
    await page.getByRole('button', { name: 'Show menu' }).click();
    await page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
    const order: string[] = [];
    for (let i = 0; i < 13; i++) {
      await page.keyboard.press('Tab');
      const f = await focused(page);
      expect(f?.outline, f?.text).toBe('solid 2px');
      order.push(f!.text);
    }
    expect(order).toEqual([
      'Dashboard', 'Services', 'Logs', 'Backups', 'Alerts', 'Inbox33 unread', 'Performance', 'Updates', 'Advanced',
      'Local (this machine)', 'Hide menu', 'Restart as Admin', 'Re-check',
    ]);
    await page.close();
  });

  test('the menu button, Advanced menu and chip work from the keyboard', async () => {
    const page = await openShell(harness.session, harness.server.url, '/dashboard', { viewport: SMALL });
    const menuButton = page.getByRole('button', { name: 'Show menu' });
    await menuButton.focus();
    await page.keyboard.press('Enter');
    await page.getByRole('navigation', { name: 'Main' }).waitFor();
    // Opened from the keyboard, the menu takes focus to its first link.
    await expect.poll(() => focused(page).then((f) => f?.text)).toBe('Dashboard');
    await page.getByRole('button', { name: 'Hide menu' }).focus();
    await page.keyboard.press(' ');
    expect(await page.getByRole('navigation', { name: 'Main' }).count()).toBe(0);
    expect((await focused(page))?.text).toBe('Show menu');
    await page.keyboard.press(' ');
    await expect.poll(() => focused(page).then((f) => f?.text)).toBe('Dashboard');

    const advanced = page.getByRole('button', { name: 'Advanced' });
    await advanced.focus();
    await page.keyboard.press('ArrowDown');
    expect((await focused(page))?.text).toBe('Unlock config screens');
    await page.keyboard.press('Enter'); // unlocks; the menu closes onto its button
    expect((await focused(page))?.text).toBe('Advanced');
    await page.keyboard.press('ArrowDown');
    expect((await focused(page))?.text).toBe('Settings');
    await page.keyboard.press('ArrowUp');
    expect((await focused(page))?.text).toBe('Lock advanced screens');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    expect((await focused(page))?.text).toBe('Setup');
    await page.keyboard.press('Escape');
    expect(await page.getByRole('menu').count()).toBe(0);
    expect((await focused(page))?.text).toBe('Advanced');

    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press(' ');
    await page.waitForURL('**/setup');

    await page.locator('zx-top-bar .chip').focus();
    await page.keyboard.press('Enter');
    await page.waitForURL('**/connect');
    await page.close();
  });

  test('Tab out of a menu goes to the next control, Shift+Tab to the one before; Escape gives focus back to its button', async () => {
    const page = await openShell(harness.session, harness.server.url, '/services', { answers: DATA, viewport: SMALL });
    await page.waitForFunction(() => !!document.querySelector('app-root')?.shadowRoot?.querySelector('zx-services-screen')?.shadowRoot?.querySelector('tbody tr'));
    const more = page.getByRole('button', { name: 'More actions for ORV' });
    await more.focus();
    await page.keyboard.press('Enter');
    expect((await focused(page))?.text).toBe('Restart');
    await page.keyboard.press('Tab');
    expect(await page.getByRole('menu').count()).toBe(0);
    // The next row's first control, not the page itself.
    expect((await focused(page))?.text).toBe('Logs of PACS');

    await more.focus();
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Shift+Tab');
    expect(await page.getByRole('menu').count()).toBe(0);
    expect((await focused(page))?.text).toBe('Stop ORV');

    await more.focus();
    await page.keyboard.press('Enter');
    await page.keyboard.press('ArrowDown');
    expect((await focused(page))?.text).toBe('Copy logs');
    await page.keyboard.press('Escape');
    expect(await page.getByRole('menu').count()).toBe(0);
    expect((await focused(page))?.text).toBe('More actions for ORV');

    await page.getByRole('button', { name: 'Show menu' }).click();
    const advanced = page.getByRole('button', { name: 'Advanced' });
    await advanced.focus();
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Tab');
    expect(await page.getByRole('menu').count()).toBe(0);
    expect((await focused(page))?.text).toBe('Local (this machine)');
    await page.close();
  });

  test('a click outside closes the Advanced menu; hiding the navigation closes it too', async () => {
    const page = await openShell(harness.session, harness.server.url, '/dashboard');
    await page.getByRole('button', { name: 'Show menu' }).click();
    await page.getByRole('button', { name: 'Advanced' }).click();
    await page.getByRole('menu').waitFor();
    await page.mouse.click(600, 500);
    expect(await page.getByRole('menu').count()).toBe(0);
    await page.getByRole('button', { name: 'Advanced' }).click();
    await page.getByRole('button', { name: 'Hide menu' }).click();
    expect(await page.getByRole('menu').count()).toBe(0);
    await page.close();
  });
});

// Every text of a screen a person reads: its words and the hints of its fields, through
// the shadow roots.
function deepTexts(page: Page): Promise<string> {
  return page.evaluate(() => {
    const out: string[] = [];
    const walk = (root: Element | ShadowRoot) => {
      for (const el of root.querySelectorAll('*')) {
        for (const attr of ['placeholder', 'title', 'aria-label']) {
          const v = el.getAttribute(attr);
          if (v) out.push(v);
        }
        if (el.shadowRoot) {
          out.push(el.shadowRoot.textContent ?? '');
          walk(el.shadowRoot);
        }
      }
    };
    walk(document.body);
    return out.join('\n').replace(/\s+/g, ' ');
  });
}

describe('texts for this platform', () => {
  test.each([
    ['/dashboard', problems, 'Dashboard'],
    ['/settings', SETTINGS_DATA, 'Settings'],
    ['/software', {}, 'Software'],
  ] as [string, Record<string, MockAnswer>, string][])('%s gives Linux advice, not Windows advice', async (path, answers, shown) => {
    const page = await openShell(harness.session, harness.server.url, path, { answers });
    await page.getByRole('heading', { name: shown, exact: true, level: 1 }).waitFor();
    if (path === '/dashboard') await page.getByRole('button', { name: 'Re-check' }).waitFor();
    await page.waitForFunction(() => !document.querySelector('app-root')?.shadowRoot?.querySelector('main *')?.shadowRoot?.querySelector('zx-state[state="loading"]'));
    const texts = await deepTexts(page);
    for (const windowsOnly of [/\b[A-Z]:\\/, /\bMSI\b/, /Time & language/, /Set time automatically/, /VC\+\+|Visual C\+\+/, /\.dll\b/i])
      expect(texts, String(windowsOnly)).not.toMatch(windowsOnly);
    if (path === '/dashboard') expect(texts).toContain('sudo timedatectl set-ntp true');
    await page.close();
  });
});
