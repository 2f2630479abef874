import { describe, expect, test } from 'vitest';
import { daemonAvailable, nativeMode } from '../support/daemon';
import { openRemote, useRemoteHarness } from '../support/remote-harness';

// The tool screens in a plain browser tab, managing the real daemon of a native server.
const run = daemonAvailable();
const KEY = 'frontend-tools-key-3d8a';

const harness = useRemoteHarness(run, KEY, { settings: (base) => `hospital_code = "H1"\n${nativeMode(base)}` });

describe.skipIf(!run)('tool screens against the real daemon', () => {
  test('the remote shell runs uptime there: its output, and its line in the audit log', async () => {
    const page = await openRemote(harness, KEY, '/remote-shell');
    await page.getByText('No commands executed yet').waitFor();
    await page.getByRole('button', { name: 'Allowed Commands' }).click();
    expect(await page.locator('#allowed li').allTextContents()).toContain('uptime');

    const field = page.getByRole('textbox', { name: 'Command' });
    await field.fill('uptime');
    await field.press('Enter');
    const output = page.getByLabel('Command output');
    await expect.poll(() => output.textContent(), { timeout: 20_000 }).toMatch(/up .*load average/);
    const row = page.getByRole('row').filter({ hasText: 'uptime' });
    await expect.poll(() => row.count()).toBe(1);
    expect((await row.getByRole('cell').allTextContents())[2]).toBe('0');

    await field.fill('cat /etc/shadow');
    await field.press('Enter');
    await page.locator('#command-error').getByText(/'cat \/etc\/shadow' is not in the allowed list/).waitFor();
    expect(await row.count()).toBe(1);
    await page.close();
  });

  test('the compose editor is not reachable for a native server', async () => {
    const page = await openRemote(harness, KEY, '/compose');
    await page.waitForURL('**/dashboard');
    await page.close();
  });
});
