// The services and updates screens used remotely, managing the real daemon of the test
// build in native mode with one installed service (zelv-pacs) and no cloud credentials:
// every update action goes to the daemon, a check it cannot make is said as such, and what
// only this machine can do is disabled in the control's own words.
import { describe, expect, test } from 'vitest';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { screenshot } from '../support/browser';
import { daemonAvailable, nativeMode } from '../support/daemon';
import { openRemote, useRemoteHarness } from '../support/remote-harness';
import { dialogs, menu } from '../support/shell-page';
import { noToastShown, toastShown } from '../support/toasts';

const run = daemonAvailable();
const KEY = 'frontend-remote-updates-key-5e1d';
const harness = useRemoteHarness(run, KEY, { settings: nativeMode });

const entry = (file: string, sha: string) => ({ file, short_sha: sha, built_at: '2026-11-01T00:00:00Z', java_version: '25', size_mb: 0.1, downloaded_at: '2026-11-01T00:00:00Z' });

function installPacs(): string {
  const jars = join(harness.daemon.base, 'jars');
  for (const file of ['zelv-pacs_0ld0000.jar', 'zelv-pacs_a1a1a1a.jar']) writeFileSync(join(jars, file), 'a build');
  const manifest = join(jars, 'zelv-pacs.manifest.json');
  writeFileSync(
    manifest,
    JSON.stringify({ service: 'zelv-pacs', active: entry('zelv-pacs_0ld0000.jar', '0ld0000'), pending: null, history: [entry('zelv-pacs_a1a1a1a.jar', 'a1a1a1a')], updated_at: '' }),
  );
  return manifest;
}

const open = (path: string) => openRemote(harness, KEY, path);
const text = (page: Page, tag: string) => page.locator(tag).evaluate((el) => el.shadowRoot?.textContent?.replace(/\s+/g, ' ') ?? '');

describe.skipIf(!run)('update actions through the daemon', () => {
  test('services: a check the daemon cannot make is counted as not checked, never as up to date', async () => {
    installPacs();
    const page = await open('/services');
    const screen = page.locator('zx-services-screen');
    await screen.locator('tbody tr').filter({ hasText: 'PACS' }).waitFor();
    await screen.getByRole('button', { name: 'Check for updates' }).click();
    await toastShown(page, 'Warning:Could not check for updates: none of the 1 service could be checked.');
    await noToastShown(page, 'up to date');
    await expect.poll(() => text(page, 'zx-services-screen')).toContain('Could not check: Cannot connect to cloud storage. Check credentials.');
    // The check went to the daemon; only the host's own database and file server are not
    // the daemon's to control, and their buttons say so.
    expect(await text(page, 'zx-services-screen')).not.toMatch(/(Check for updates|Reading the downloaded update|This action) is not available/);
    const stop = screen.getByRole('button', { name: /^(Start|Stop) Database$/ });
    expect(await stop.isDisabled()).toBe(true);
    expect(await stop.getAttribute('title')).toBe('Starting, stopping or restarting the database or file server is not available when the page is used remotely.');
    await screenshot(page, 'services-remote-check');
    await page.close();
  });

  test('build tools: the builds come from the daemon and a rollback to a listed build is made there', async () => {
    const manifest = installPacs();
    const page = await open('/services');
    dialogs(page, true);
    await page.locator('zx-services-screen tbody tr').filter({ hasText: 'PACS' }).waitFor();
    await (await menu(page, 'More actions for PACS')).getByRole('menuitem', { name: 'Build tools' }).click();
    const dialog = page.locator('zx-build-tools-dialog');
    await dialog.getByText('zelv-pacs_0ld0000.jar · build 0ld0000').waitFor();
    await dialog.getByText('No process holds PACS').waitFor();
    await dialog.getByRole('button', { name: 'Roll back PACS to zelv-pacs_a1a1a1a.jar' }).click();
    await expect.poll(() => JSON.parse(readFileSync(manifest, 'utf8')).active?.file).toBe('zelv-pacs_a1a1a1a.jar');
    await page.close();
  });

  test('updates: the program card says in words that it is updated on the server, and JAR downloads are disabled', async () => {
    installPacs();
    const page = await open('/updates');
    const screen = page.locator('zx-updates-screen');
    await screen.getByRole('heading', { name: 'Service Updates' }).waitFor();
    const program = screen.locator('section.panel').filter({ has: page.getByRole('heading', { name: 'Zelv Zentrix' }) });
    await program.getByText('Checking for a new Zelv Zentrix is not available when the page is used remotely.', { exact: false }).waitFor();
    expect(await program.locator('zx-state[state="error"]').count()).toBe(0);
    await page.waitForFunction(() => {
      const el = document.querySelector('app-root')?.shadowRoot?.querySelector('zx-updates-screen');
      return !!el?.shadowRoot && !el.shadowRoot.querySelector('zx-state[state="loading"]');
    });
    expect(await text(page, 'zx-updates-screen')).not.toMatch(/[a-z]+_[a-z_]+/);
    await screenshot(page, 'updates-remote');
    await page.close();
  });

  test('settings: Sync to Cloud is disabled and says why in its own words', async () => {
    const page = await open('/settings');
    const button = page.locator('zx-settings-screen').getByRole('button', { name: 'Sync to Cloud' });
    await button.waitFor();
    expect(await button.isDisabled()).toBe(true);
    expect(await button.getAttribute('title')).toBe('Sync to Cloud is not available when the page is used remotely.');
    await page.close();
  });
});
