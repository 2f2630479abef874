import { describe, expect, test } from 'vitest';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { daemonAvailable } from '../support/daemon';
import { openRemote, useRemoteHarness } from '../support/remote-harness';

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

  test('services: the daemon without Docker answers its failure, shown in place with Try again', async () => {
    const page = await open('/services');
    const error = page.locator('zx-services-screen zx-state[state="error"]');
    await error.waitFor();
    expect(await error.evaluate((el) => el.shadowRoot?.textContent ?? '')).toContain('Docker is not running');
    expect(await page.getByRole('button', { name: 'Try again' }).count()).toBe(1);
    await page.close();
  });
});
