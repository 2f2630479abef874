import { describe, expect, test } from 'vitest';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { daemonAvailable } from '../support/daemon';
import { openRemote, useRemoteHarness } from '../support/remote-harness';
import { toastShown } from '../support/toasts';

// The settings and the memory plan of the real daemon of the test build, from a plain
// browser tab: the daemon masks its secrets and refuses JVM options that load code.
const run = daemonAvailable();
const KEY = 'frontend-settings-key-3d8a';
const DB_PASSWORD = 'ward-db-pass-19c4';

const harness = useRemoteHarness(run, KEY, {
  settings: () => `hospital_code = "H7"\nserver_ip = "10.0.0.7"\nmysql_password = "${DB_PASSWORD}"\njar_history_keep = 5\n`,
});

const open = (path: string) => openRemote(harness, KEY, path);
const tomlPath = () => join(harness.daemon.base, 'zentrix.toml');
const stored = () => readFileSync(tomlPath(), 'utf8');

describe.skipIf(!run)('settings and performance against the real daemon', () => {
  test('settings: no daemon lifecycle buttons; a save changes the address, keeps both masked secrets and what another writer changed', async () => {
    const page = await open('/settings');
    const screen = page.locator('zx-settings-screen');
    await screen.getByText('Daemon lifecycle (install / start / stop) is managed on the server itself, not from a remote session.').waitFor();
    for (const name of ['Install Service', 'Uninstall', 'Start', 'Stop', 'Restart']) {
      expect(await screen.getByRole('button', { name, exact: true }).count()).toBe(0);
    }
    const key = page.getByLabel('API Key');
    await expect.poll(() => key.inputValue()).toBe('********');
    expect(await page.getByLabel('MySQL Password').inputValue()).toBe('********');

    await page.getByRole('button', { name: 'Edit' }).click();
    await page.getByLabel('Server IP').fill('10.0.0.8');
    // Another writer changes a setting the form does not show while the form is open.
    writeFileSync(tomlPath(), stored().replace(/^jar_history_keep = \d+$/m, 'jar_history_keep = 7'));
    await page.getByRole('button', { name: 'Save' }).click();
    await toastShown(page, 'Settings saved');
    const toml = stored();
    expect(toml).toMatch(/^server_ip = "10\.0\.0\.8"$/m);
    expect(toml).toContain(`api_key = "${KEY}"`);
    expect(toml).toContain(`mysql_password = "${DB_PASSWORD}"`);
    expect(toml).not.toContain('********');
    expect(toml).toMatch(/^jar_history_keep = 7$/m);
    // The key still opens the daemon: the screen reloaded its settings with it.
    await expect.poll(() => page.getByLabel('Server IP').inputValue()).toBe('10.0.0.8');
    await page.close();
  });

  test('performance: the plan loads; a refused option is told at its row and nothing is stored; a plain one saves', async () => {
    const page = await open('/performance');
    const edit = page.getByRole('button', { name: 'Edit' });
    await expect.poll(() => edit.isEnabled(), { timeout: 30_000 }).toBe(true);
    expect(await page.getByRole('row', { name: /^ORV/ }).count()).toBe(1);

    await edit.click();
    const flags = page.getByLabel('Extra JVM options of ORV');
    await flags.fill('-javaagent:/tmp/agent.jar');
    await page.getByRole('button', { name: 'Save' }).click();
    const refusal = page.locator('zx-performance-screen tr.row-error');
    await refusal.getByText(/extra_flags of zelv-orv: `-javaagent:\/tmp\/agent\.jar` is not allowed/).waitFor();
    expect(stored()).not.toContain('javaagent');

    await flags.fill('-XX:+UseStringDeduplication');
    await page.getByRole('button', { name: 'Save' }).click();
    await toastShown(page, 'Memory plan saved. Restart each service to apply it.');
    expect(await refusal.count()).toBe(0);
    expect(stored()).toContain('-XX:+UseStringDeduplication');
    await page.getByRole('row', { name: /^ORV/ }).getByText(/-XX:\+UseStringDeduplication/).waitFor();
    await page.close();
  });
});
