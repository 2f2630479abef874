import { describe, expect, test } from 'vitest';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { daemonAvailable } from '../support/daemon';
import { openRemote, useRemoteHarness } from '../support/remote-harness';
import { toastsShown } from '../support/toasts';

// The screens in a plain browser tab, managing the real daemon of the test build.
const run = daemonAvailable();
const KEY = 'frontend-screens-key-71c2';

const harness = useRemoteHarness(run, KEY);

const open = (path: string) => openRemote(harness, KEY, path);

describe.skipIf(!run)('screens against the real daemon', () => {
  test('the logs screen reads a file of the base dir and filters it by level', async () => {
    writeFileSync(join(harness.daemon.base, 'ward.log'), '2026-12-15 10:00:00 INFO admitted\n2026-12-15 10:00:01 ERROR lab link down\n2026-12-15 10:00:02 WARN slow\n');
    const page = await open('/logs');
    await page.getByRole('button', { name: /ward\.log/ }).click();
    const numbers = () => page.locator('zx-logs-screen .row .n').allTextContents();
    await expect.poll(numbers).toEqual(['1', '2', '3']);
    await page.getByRole('combobox', { name: 'Level' }).selectOption('ERROR');
    await expect.poll(numbers).toEqual(['2']);
    expect(await page.locator('zx-logs-screen .row').first().textContent()).toContain('lab link down');
    await page.close();
  });

  // What only the machine that runs the window reads is said plainly: no error, no "Try
  // again", no toast, and no call.
  test.each([
    ['/inbox', 'zx-inbox-screen', 'The inbox is not available when the page is used remotely.'],
    ['/auth-config', 'zx-auth-config-screen', 'The auth configuration is not available when the page is used remotely.'],
  ])('%s used remotely says it is not available there', async (path, tag, said) => {
    const page = await open(path);
    const notice = page.locator(`${tag} zx-state`);
    await expect.poll(() => notice.locator('[role="status"]').textContent()).toBe(said);
    expect(await notice.locator('[role="alert"]').count()).toBe(0);
    expect(await notice.getByRole('button', { name: 'Try again' }).count()).toBe(0);
    expect(await toastsShown(page)).toEqual([]);
    await page.close();
  });

  test('dashboard: the daemon has no system-info route; the figures it gives are not marked old', async () => {
    const page = await open('/dashboard');
    const cpu = page.locator('zx-dashboard-screen [role="meter"][aria-label="CPU used"]');
    await cpu.waitFor();
    await page.locator('zx-dashboard-screen').getByRole('heading', { name: 'Connectivity' }).waitFor();
    await page.waitForFunction(() => {
      const el = document.querySelector('app-root')?.shadowRoot?.querySelector('zx-dashboard-screen');
      return !!el?.shadowRoot && !el.shadowRoot.querySelector('zx-state[state="loading"]');
    });
    const text = await page.locator('zx-dashboard-screen').evaluate((el) => el.shadowRoot?.textContent ?? '');
    expect(text).not.toContain('not updated');
    await page.close();
  });

  test('services: the daemon without Docker answers its failure, shown in place with Try again', async () => {
    const page = await open('/services');
    const error = page.locator('zx-services-screen zx-state[state="error"]');
    await error.waitFor();
    expect(await error.evaluate((el) => el.shadowRoot?.textContent ?? '')).toContain('Docker is not running');
    expect(await page.getByRole('button', { name: 'Try again' }).count()).toBe(1);
    await page.close();
  });

  test('setup: the settings are saved through the daemon; the steps for this machine are skipped, not called', async () => {
    let page = await open('/setup');
    let setup = page.locator('zx-setup-screen');
    await setup.locator('form.config').waitFor();
    const text = () => setup.evaluate((el) => el.shadowRoot?.textContent?.replace(/\s+/g, ' ') ?? '');
    expect(await text()).toContain('Using credentials configured on the server');
    expect(await setup.getByRole('button', { name: 'Browse' }).count()).toBe(0);
    await setup.getByLabel('MySQL Password').fill('ward-db-pw');
    await setup.getByLabel('MySQL Password').press('Enter');
    await setup.getByText('Docker Mode').waitFor();
    await page.close();

    // The daemon kept the password: a new visit counts the form as saved.
    page = await open('/setup');
    setup = page.locator('zx-setup-screen');
    await setup.locator('ol.steps > li').first().waitFor();
    await setup.getByRole('button', { name: 'Run Configure local domain' }).click();
    await setup.getByText('Skipped — run this step on the server itself').waitFor();
    await setup.getByRole('button', { name: 'Run Install daemon service' }).click();
    await setup.getByText('Skipped — daemon already running on the server').waitFor();
    expect(await text()).toContain('17% Complete');
    await page.close();
  });
});
