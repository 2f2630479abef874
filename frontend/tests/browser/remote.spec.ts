import { describe, expect, test } from 'vitest';
import type { Page } from 'playwright-core';
import { plainPage, screenshot } from '../support/browser';
import { daemonAvailable } from '../support/daemon';
import { useRemoteHarness } from '../support/remote-harness';
import { invokeInPage, remoteStorage, seedStorage } from '../support/shell-page';
import { toastShown } from '../support/toasts';

// The page in a plain browser tab (no bridge) managing the real daemon over HTTP.
const run = daemonAvailable();
const KEY = 'frontend-test-key-3b9f';

const harness = useRemoteHarness(run, KEY);

async function open(path: string, storage?: Record<string, string>, clock = false): Promise<Page> {
  const page = await plainPage(harness.session);
  if (storage) await seedStorage(page, storage);
  if (clock) await page.clock.install();
  await page.goto(harness.server.url + path);
  await page.locator('app-root main').waitFor();
  return page;
}

const chipName = (page: Page) => page.locator('zx-top-bar .chip .name');
const dot = (page: Page) => page.locator('zx-top-bar .chip .status-dot');

describe.skipIf(!run)('remote mode against the real daemon', () => {
  test('Test reports the version and Docker; connecting shows the server in the chip', async () => {
    const page = await open('/connect');
    await page.getByLabel('Name').fill('Radiology server');
    await page.getByLabel('Host / IP').fill('127.0.0.1');
    await page.getByLabel('Port').fill(String(harness.daemon.port));
    await page.getByLabel('API Key').fill(KEY);
    await page.getByRole('button', { name: 'Test' }).click();
    await page.locator('[data-test-result]').waitFor();
    expect(await page.locator('[data-test-result]').textContent()).toBe('Reachable — v0.12.11, Docker not connected');
    await screenshot(page, 'connect-remote-test');

    await page.getByRole('button', { name: 'Add & Connect' }).click();
    await page.waitForURL('**/dashboard');
    expect(await chipName(page).textContent()).toBe('Radiology server');
    await expect.poll(() => dot(page).getAttribute('class')).toContain('up');
    await screenshot(page, 'top-bar-remote');
    await page.close();
  });

  test('a wrong key: Test, the panels, every call and every screen say it was refused', async () => {
    const connect = await open('/connect');
    await connect.getByLabel('Name').fill('Lab');
    await connect.getByLabel('Host / IP').fill('127.0.0.1');
    await connect.getByLabel('Port').fill(String(harness.daemon.port));
    await connect.getByLabel('API Key').fill('wrong');
    await connect.getByRole('button', { name: 'Test' }).click();
    await connect.locator('[data-test-result]').waitFor();
    expect(await connect.locator('[data-test-result]').textContent()).toBe(
      'Reachable — v0.12.11, Docker not connected — but the server refused the API key (HTTP 401)',
    );
    await connect.close();

    const page = await open('/dashboard', remoteStorage({ name: 'Lab', host: '127.0.0.1', port: harness.daemon.port, apiKey: 'wrong' }));
    const refused = 'The server refused the API key (HTTP 401) — check the key under "Connect to a Zelv Zentrix server".';
    const services = page.locator('zx-dashboard-screen section.panel').filter({ has: page.getByRole('heading', { name: 'Services' }) });
    await services.locator('zx-state[state="error"]').waitFor();
    expect(await services.locator('zx-state[state="error"]').evaluate((el) => (el as unknown as { message: string }).message)).toBe(refused);
    expect(await invokeInPage(page, 'get_services')).toBe(refused);
    await toastShown(page, refused);
    // A command the daemon has no route for is refused in words, never by its name.
    expect(await invokeInPage(page, 'get_system_info')).toBe('Reading the system information is not available when the page is used remotely.');
    await toastShown(page, 'Error:Reading the system information is not available when the page is used remotely.');
    await page.close();

    // The other screens say it in the same words.
    for (const [path, screen] of [['/services', 'zx-services-screen'], ['/backups', 'zx-backups-screen']]) {
      const other = await open(path, remoteStorage({ name: 'Lab', host: '127.0.0.1', port: harness.daemon.port, apiKey: 'wrong' }));
      const failed = other.locator(`${screen} zx-state[state="error"]`).first();
      await failed.waitFor();
      expect(await failed.evaluate((el) => (el as unknown as { message: string }).message), path).toBe(refused);
      await other.close();
    }
  });

  test('the right key reaches a route; the daemon sends its secrets masked', async () => {
    const page = await open('/dashboard', remoteStorage({ name: 'Lab', host: '127.0.0.1', port: harness.daemon.port, apiKey: KEY }));
    expect(await invokeInPage(page, 'get_backup_history')).toBe('[]');
    const config = JSON.parse(await invokeInPage(page, 'get_config'));
    expect(config.daemon.api_key).toBe('********');
    expect(config.daemon.port).toBe(harness.daemon.port);
    await page.close();
  });

  test('daemon stopped: commands cannot reach it, and the dot turns red at once', async () => {
    const page = await open('/dashboard', remoteStorage({ name: 'Lab', host: '127.0.0.1', port: harness.daemon.port, apiKey: KEY }), true);
    await page.clock.runFor(100);
    await expect.poll(() => dot(page).getAttribute('class')).toContain('up');
    await harness.daemon.stop();
    expect(await invokeInPage(page, 'get_services')).toBe(`Cannot reach http://127.0.0.1:${harness.daemon.port} — is the daemon running?`);
    // A call that got no answer asks the daemon's health at once: the chip does not wait
    // for its poll.
    await expect.poll(() => dot(page).getAttribute('class')).toContain('down');
    expect(await page.locator('zx-top-bar .chip').textContent()).toContain('unreachable');
    await screenshot(page, 'top-bar-unreachable');
    await page.close();
  });
});
