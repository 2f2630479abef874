import { describe, expect, test } from 'vitest';
import type { Page } from 'playwright-core';
import { screenshot } from '../support/browser';
import { configAnswer, invokeInPage, mock, openShell, pauseClock, remoteStorage } from '../support/shell-page';
import { usePageHarness } from '../support/remote-harness';
import { toastShown } from '../support/toasts';

const harness = usePageHarness();

const path = (page: Page) => new URL(page.url()).pathname;
const settle = (page: Page) => page.waitForFunction(() => !document.querySelector('app-root')?.shadowRoot?.querySelector('main zx-state[state="loading"]'));

async function showMenu(page: Page) {
  await page.getByRole('button', { name: 'Show menu' }).click();
  await page.getByRole('navigation', { name: 'Main' }).waitFor();
}

describe('the setup guard', () => {
  test('setup not completed sends every guarded route to /setup, deep links included', async () => {
    const page = await openShell(harness.session, harness.server.url, '/backups', { answers: { get_config: configAnswer({ setup_completed: false }) } });
    await page.waitForURL('**/setup');
    await expect.poll(() => page.locator('zx-setup-screen h1').textContent()).toBe('ZELV ZENTRIX - Setup');
    await page.evaluate(() => history.pushState(null, '', '/alerts'));
    await page.evaluate(() => dispatchEvent(new PopStateEvent('popstate')));
    await page.waitForURL('**/setup');
    await page.close();
  });

  test('a failing get_config lets the navigation through', async () => {
    const page = await openShell(harness.session, harness.server.url, '/services', { answers: { get_config: { error: 'Unexpected error: disk' } } });
    await settle(page);
    expect(path(page)).toBe('/services');
    await expect.poll(() => page.locator('zx-services-screen h1').textContent()).toBe('Services');
    await page.close();
  });

  test('success is remembered until the connection changes', async () => {
    const page = await openShell(harness.session, harness.server.url, '/dashboard');
    await settle(page);
    await showMenu(page);
    const before = await mock(page).count('get_config');
    await page.getByRole('link', { name: 'Logs' }).click();
    await page.getByRole('link', { name: 'Alerts' }).click();
    await settle(page);
    expect(path(page)).toBe('/alerts');
    expect(await mock(page).count('get_config')).toBe(before);

    await page.getByRole('button', { name: /Local/ }).click();
    await page.getByRole('button', { name: 'Use Local Mode' }).click();
    await page.waitForURL('**/dashboard');
    // The change reloads the configuration and the next guard asks again.
    await expect.poll(() => mock(page).count('get_config')).toBe(before + 2);
    await page.close();
  });
});

describe('the production guard and the Advanced menu', () => {
  test('production mode: configuration screens unreachable, menu has none', async () => {
    const page = await openShell(harness.session, harness.server.url, '/settings', { answers: { get_config: configAnswer({ production_mode: true }) } });
    await page.waitForURL('**/dashboard');
    for (const target of ['/setup', '/remote-shell', '/auth-config', '/compose', '/master-data']) {
      await page.evaluate((p) => dispatchEvent(new CustomEvent('zx-navigate', { detail: p })), target);
      await page.waitForURL('**/dashboard');
    }
    await showMenu(page);
    await page.getByRole('button', { name: 'Advanced' }).click();
    await expect.poll(() => page.getByRole('menu').textContent()).toContain('No advanced screens available.');
    await page.close();
  });

  test('production mode before setup is complete ends on the dashboard instead of looping', async () => {
    const page = await openShell(harness.session, harness.server.url, '/logs', {
      answers: { get_config: configAnswer({ production_mode: true, setup_completed: false }) },
    });
    await page.waitForURL('**/dashboard');
    await settle(page);
    expect(path(page)).toBe('/dashboard');
    expect(await mock(page).count('get_config')).toBeLessThan(10);
    await page.close();
  });

  test('setup completed: locked, then unlocked; native mode has no Compose', async () => {
    const page = await openShell(harness.session, harness.server.url, '/dashboard');
    await settle(page);
    await showMenu(page);
    const advanced = page.getByRole('button', { name: 'Advanced' });
    await advanced.click();
    await page.getByRole('menuitem', { name: 'Unlock config screens' }).click();
    await advanced.click();
    const items = await page.getByRole('menuitem').allTextContents();
    expect(items.map((t) => t.trim())).toEqual([
      'Settings', 'Setup', 'Software', 'Auth Config', 'Compose', 'Master data', 'Shell', 'Lock advanced screens',
    ]);
    await screenshot(page, 'advanced-menu');
    await page.getByRole('menuitem', { name: 'Compose' }).click();
    await page.waitForURL('**/compose');

    const native = await openShell(harness.session, harness.server.url, '/compose', {
      answers: { get_config: configAnswer({ deployment_mode: 'native' }) },
    });
    await native.waitForURL('**/dashboard');
    await showMenu(native);
    const nativeAdvanced = native.getByRole('button', { name: 'Advanced' });
    await nativeAdvanced.click();
    await native.getByRole('menuitem', { name: 'Unlock config screens' }).click();
    await nativeAdvanced.click();
    const nativeItems = (await native.getByRole('menuitem').allTextContents()).map((t) => t.trim());
    expect(nativeItems).toEqual(['Settings', 'Setup', 'Software', 'Auth Config', 'Master data', 'Shell', 'Lock advanced screens']);
    await native.close();
    await page.close();
  });
});

describe('background polls', () => {
  test('local mode runs every poll; a pending process_pending_commands is not called again', async () => {
    const page = await openShell(harness.session, harness.server.url, '/dashboard', {
      clock: true,
      answers: { process_pending_commands: { hang: true } },
    });
    await page.clock.runFor(61_000);
    const m = mock(page);
    expect(await m.count('process_pending_commands')).toBe(1);
    expect(await m.count('get_command_activity')).toBeGreaterThanOrEqual(15);
    expect(await m.count('send_status_heartbeat')).toBe(2);
    expect(await m.count('get_unread_count')).toBe(2);
    expect([await m.count('is_elevated'), await m.count('check_system_clock')]).toEqual([1, 1]);
    await m.release('process_pending_commands');
    await page.clock.runFor(6_000);
    expect(await m.count('process_pending_commands')).toBe(2);
    await page.close();
  });

  test('remote mode calls no local-only command; the command banner still polls', async () => {
    const page = await openShell(harness.session, harness.server.url, '/dashboard', {
      clock: true,
      storage: remoteStorage({ name: 'Ward A', host: '127.0.0.1', port: 9, apiKey: 'k' }),
    });
    await page.clock.runFor(61_000);
    const m = mock(page);
    for (const name of ['get_unread_count', 'process_pending_commands', 'send_status_heartbeat', 'is_elevated', 'check_system_clock', 'get_config']) {
      expect(await m.count(name), name).toBe(0);
    }
    expect(await m.count('get_command_activity')).toBeGreaterThanOrEqual(15);
    await page.close();
  });
});

describe('toasts and banners', () => {
  test('"Docker is not running" gives a sticky critical alert ending "(Start Docker)"; Esc dismisses it', async () => {
    const page = await openShell(harness.session, harness.server.url, '/dashboard', { clock: true, answers: { get_services: { error: 'Docker is not running' } } });
    await pauseClock(page);
    expect(await invokeInPage(page, 'get_services')).toBe('Docker is not running');
    const toast = page.getByRole('alert').filter({ hasText: 'Docker is not running (Start Docker)' });
    await toast.waitFor();
    expect(await toast.getAttribute('data-severity')).toBe('critical');
    await page.clock.runFor(120_000);
    expect(await toast.count()).toBe(1);
    expect(await mock(page).calls('log_error')).toMatchObject([{ args: { command: 'get_services', message: 'Docker is not running' } }]);

    expect(await invokeInPage(page, 'get_backup_history')).toBe('Command get_backup_history not found');
    const ordinary = page.locator('[data-severity="warning"]');
    await ordinary.waitFor();
    await page.clock.runFor(5_100);
    expect(await ordinary.count()).toBe(0);

    await toast.getByRole('button', { name: 'Dismiss notification' }).focus();
    await page.keyboard.press('Escape');
    expect(await toast.count()).toBe(0);
    await page.close();
  });

  test('the admin banner restarts elevated; a failure gives the button back', async () => {
    const page = await openShell(harness.session, harness.server.url, '/dashboard', {
      answers: { is_elevated: { value: false }, restart_as_admin: { hang: true } },
    });
    const button = page.getByRole('button', { name: 'Restart as Admin' });
    await button.waitFor();
    expect(await page.locator('zx-banners .admin').textContent()).toContain(
      'Not running as administrator — installing services, MySQL, and certificates need elevation.',
    );
    await screenshot(page, 'banner-admin');
    await button.click();
    const busy = page.getByRole('button', { name: 'Restarting…' });
    expect(await busy.isDisabled()).toBe(true);
    expect(await mock(page).count('restart_as_admin')).toBe(1);
    await mock(page).release('restart_as_admin', { error: 'Elevation was cancelled.' });
    await button.waitFor();
    expect(await button.isEnabled()).toBe(true);
    await toastShown(page, 'Elevation was cancelled.');
    await page.close();
  });

  test('the clock banner says how to fix the clock and re-checks', async () => {
    const wrong = { checked: true, ok: false, message: 'System clock is 7 minutes ahead', timezone_offset: '+05:45' };
    const page = await openShell(harness.session, harness.server.url, '/dashboard', { answers: { check_system_clock: { value: wrong } } });
    const banner = page.locator('zx-banners .clock');
    await banner.waitFor();
    expect((await banner.textContent())?.replace(/\s+/g, ' ')).toContain(
      'System clock is 7 minutes ahead (offset +05:45) — turn on automatic time sync: sudo timedatectl set-ntp true.',
    );
    await mock(page).set('check_system_clock', { hang: true });
    await page.getByRole('button', { name: 'Re-check' }).click();
    expect(await page.getByRole('button', { name: 'Checking…' }).isDisabled()).toBe(true);
    await mock(page).release('check_system_clock', { value: { ...wrong, ok: true } });
    await banner.waitFor({ state: 'detached' });
    await page.close();
  });

  test('command banner: running, then done and hidden 8 s later', async () => {
    const entry = (status: string) => ({ id: 'cmd-1', command_type: 'restart_service', status, created_at: new Date().toISOString(), message: 'zelv-auth' });
    const page = await openShell(harness.session, harness.server.url, '/dashboard', { clock: true, answers: { get_command_activity: { value: [entry('executing')] } } });
    await pauseClock(page);
    const banner = page.locator('zx-banners .command');
    await expect.poll(() => banner.textContent()).toContain('Restart service… — zelv-auth');
    await page.clock.runFor(30_000);
    expect(await banner.count()).toBe(1);
    await mock(page).set('get_command_activity', { value: [entry('completed')] });
    await page.clock.runFor(4_000);
    await expect.poll(() => banner.textContent()).toContain('Restart service — done — zelv-auth');
    await page.clock.runFor(8_100);
    expect(await banner.count()).toBe(0);
    await page.close();
  });
});

describe('the top bar', () => {
  test('badge, window title, chip and menu button', async () => {
    const page = await openShell(harness.session, harness.server.url, '/dashboard', { answers: { get_unread_count: { value: 120 } } });
    await settle(page);
    await expect.poll(() => page.title()).toBe('Zelv Zentrix — DEMO01');
    const chip = page.locator('zx-top-bar .chip');
    expect(await chip.getAttribute('title')).toBe('Managing this machine — click to connect to a remote server');
    await showMenu(page);
    expect(await page.getByRole('button', { name: 'Hide menu' }).getAttribute('aria-expanded')).toBe('true');
    await expect.poll(() => page.getByRole('link', { name: /Inbox/ }).textContent()).toContain('99+');
    expect(await page.getByRole('link', { name: 'Dashboard' }).getAttribute('aria-current')).toBe('page');
    await screenshot(page, 'top-bar');
    await page.close();
  });
});
