import { describe, expect, test } from 'vitest';
import type { Page } from 'playwright-core';
import { screenshot } from '../support/browser';
import { mock, openShell, remoteStorage } from '../support/shell-page';
import { usePageHarness } from '../support/remote-harness';
import { noToastShown } from '../support/toasts';

const harness = usePageHarness();

const stored = (page: Page) =>
  page.evaluate(() => ({
    mode: localStorage.getItem('zentrix.connection.mode'),
    active: localStorage.getItem('zentrix.connection.activeServerId'),
    servers: JSON.parse(localStorage.getItem('zentrix.servers') ?? '[]'),
  }));

async function fill(page: Page, values: { name?: string; host?: string; port?: string; key?: string }) {
  if (values.name !== undefined) await page.getByLabel('Name').fill(values.name);
  if (values.host !== undefined) await page.getByLabel('Host / IP').fill(values.host);
  if (values.port !== undefined) await page.getByLabel('Port').fill(values.port);
  if (values.key !== undefined) await page.getByLabel('API Key').fill(values.key);
}

describe('the connect screen', () => {
  test('the chip opens it; top bar and banners are hidden there', async () => {
    const page = await openShell(harness.session, harness.server.url, '/dashboard', { answers: { is_elevated: { value: false } } });
    await page.getByRole('button', { name: 'Restart as Admin' }).waitFor();
    await page.locator('zx-top-bar .chip').click();
    await page.waitForURL('**/connect');
    await page.getByRole('heading', { name: 'Connect to a Zelv Zentrix server' }).waitFor();
    expect(await page.locator('zx-top-bar').count()).toBe(0);
    expect(await page.locator('zx-banners').count()).toBe(0);
    expect(await page.getByText('Currently:').locator('..').textContent()).toContain('Local (this machine)');
    expect(await page.getByRole('button', { name: 'Add & Connect' }).isDisabled()).toBe(true);
    await screenshot(page, 'connect-empty');
    await page.close();
  });

  test('a server without a key is saved but not connected; with a key it connects', async () => {
    const page = await openShell(harness.session, harness.server.url, '/connect');
    await fill(page, { name: '  Ward B server ', host: ' 10.20.0.8 ', port: 'abc' });
    await page.getByLabel('Host / IP').press('Enter'); // the form submits on Enter
    await page.getByText('Saved. Add an API key to connect (remote control requires one).').waitFor();
    expect(await page.getByRole('heading', { name: 'Edit server' }).count()).toBe(1);
    let saved = await stored(page);
    expect(saved.mode).toBe('local');
    expect(saved.servers).toMatchObject([{ name: 'Ward B server', host: '10.20.0.8', port: 9090, apiKey: '' }]);
    const row = page.locator('li', { hasText: 'Ward B server' });
    expect(await row.textContent()).toContain('no key');
    expect(await row.getByRole('button', { name: 'Connect' }).isDisabled()).toBe(true);

    await page.getByLabel('API Key').fill('very-secret-key');
    expect(await page.getByLabel('API Key').getAttribute('type')).toBe('password');
    await page.getByRole('button', { name: 'Show' }).click();
    expect(await page.getByLabel('API Key').getAttribute('type')).toBe('text');
    await page.getByRole('button', { name: 'Save & Connect' }).click();
    await page.waitForURL('**/dashboard');
    saved = await stored(page);
    expect([saved.mode, saved.active, saved.servers.length]).toEqual(['remote', saved.servers[0].id, 1]);
    await expect.poll(() => page.locator('zx-top-bar .chip .name').textContent()).toBe('Ward B server');
    expect(await page.locator('zx-top-bar .chip').getAttribute('title')).toBe('Connected to a remote daemon — click to manage');
    // Nothing of the key is in the page's address or any toast.
    expect(page.url()).not.toContain('very-secret-key');
    await noToastShown(page, 'very-secret-key');
    await page.close();
  });

  test('edit, remove with its confirmation, and Use Local Mode', async () => {
    const page = await openShell(harness.session, harness.server.url, '/connect', {
      storage: remoteStorage({ id: 'a', name: 'Ward A', host: '10.0.0.5', port: 9091, apiKey: 'key-a' }),
    });
    expect(await page.getByText('Currently:').locator('..').textContent()).toContain('Remote · Ward A');
    const row = page.locator('li', { hasText: 'Ward A' });
    expect(await row.textContent()).toContain('key set');
    expect(await row.textContent()).not.toContain('key-a');

    await row.getByRole('button', { name: 'Edit Ward A' }).click();
    expect(await page.getByLabel('Port').inputValue()).toBe('9091');
    await fill(page, { name: 'Ward A (new)' });
    await screenshot(page, 'connect-edit');

    // Cancel keeps it; Escape too.
    await row.getByRole('button', { name: 'Remove Ward A' }).click();
    const dialog = page.getByRole('dialog', { name: 'Remove server "Ward A"?' });
    await dialog.waitFor();
    await screenshot(page, 'connect-remove');
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    expect((await stored(page)).servers).toHaveLength(1);

    await row.getByRole('button', { name: 'Remove Ward A' }).click();
    await dialog.getByRole('button', { name: 'Remove' }).click();
    await expect.poll(async () => (await stored(page)).servers.length).toBe(0);
    // Removing the server being edited clears the form, and the active server's removal
    // returns to local mode.
    expect(await page.getByLabel('Name').inputValue()).toBe('');
    expect(await page.getByRole('heading', { name: 'Add a server' }).count()).toBe(1);
    expect((await stored(page)).mode).toBe('local');
    await page.getByText('No saved servers yet. Add one below.').waitFor();

    await page.getByRole('button', { name: 'Use Local Mode' }).click();
    await page.waitForURL('**/dashboard');
    expect(await page.locator('zx-top-bar .chip .name').textContent()).toBe('Local');
    await page.close();
  });

  test('Switch to Local leaves remote mode and the local polls start', async () => {
    const page = await openShell(harness.session, harness.server.url, '/connect', {
      storage: remoteStorage({ name: 'Ward A', host: '127.0.0.1', port: 9, apiKey: 'k' }),
    });
    expect(await mock(page).count('is_elevated')).toBe(0);
    await page.getByRole('button', { name: 'Switch to Local' }).click();
    await page.waitForURL('**/dashboard');
    expect((await stored(page)).mode).toBe('local');
    await expect.poll(() => mock(page).count('is_elevated')).toBe(1);
    await page.close();
  });
});
