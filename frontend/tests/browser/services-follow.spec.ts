// The services screen's checks for updates and what it shows after a start: a check that
// could not be made is never "up to date", and a started row is read again until it runs.
import { describe, expect, test } from 'vitest';
import type { Page } from 'playwright-core';

import { screenshot } from '../support/browser';
import { menu, mock, noLoading, openShell } from '../support/shell-page';
import { usePageHarness } from '../support/remote-harness';
import { DATA, NATIVE_SERVICES } from '../support/screen-data';
import { noToastShown, toastShown } from '../support/toasts';
import type { MockAnswer } from '../../src/bridge/mock';

const harness = usePageHarness();

const NATIVE: Record<string, MockAnswer> = { ...DATA, get_deployment_mode: { value: 'native' }, get_services: { value: NATIVE_SERVICES } };

async function open(answers: Record<string, MockAnswer>, clock = false): Promise<Page> {
  const page = await openShell(harness.session, harness.server.url, '/services', { answers, clock });
  page.on('dialog', (d) => void d.accept());
  await noLoading(page, 'zx-services-screen');
  return page;
}

const rowText = (page: Page, name: string) =>
  page
    .locator('zx-services-screen tbody tr')
    .filter({ has: page.locator(`strong:text-is("${name}")`) })
    .evaluate((el) => el.textContent?.replace(/\s+/g, ' ').trim() ?? '');

describe('check for updates', () => {
  // Both module rows (ORV and Pelvan) are checked; each check answers the same here.
  test.each([
    ['every check fails', { error: 'Cannot connect to cloud storage. Check credentials.' }, 'Warning:Could not check for updates: none of the 2 services could be checked.', 'Could not check: Cannot connect to cloud storage. Check credentials.'],
    ['no update anywhere', { value: { service: 'x', update_available: false } }, 'Done:All services up to date', 'Up to date'],
    ['an update for each', { value: { service: 'x', update_available: true } }, 'Done:2 update(s) available', 'Update available'],
  ] as [string, MockAnswer, string, string][])('%s', async (_, answer, summary, row) => {
    const page = await open({ ...NATIVE, check_service_update: answer });
    await page.getByRole('button', { name: 'Check for updates' }).click();
    await toastShown(page, summary);
    await expect.poll(() => rowText(page, 'ORV')).toContain(row);
    expect(await rowText(page, 'Pelvan')).toContain(row);
    await noToastShown(page, answer.error ? 'up to date' : 'could not be checked');
    if (answer.error) {
      // One summary, not a notification for each failed check.
      await noToastShown(page, 'Error:Cannot connect');
      await screenshot(page, 'services-check-failed');
    }
    await page.close();
  });

  test("one service's check that fails says so for that service", async () => {
    const page = await open({ ...NATIVE, check_service_update: { error: 'Could not check for updates for \'zelv-orv\'.' } });
    await (await menu(page, 'More actions for ORV')).getByRole('menuitem', { name: 'Check for update' }).click();
    await toastShown(page, "Error:Could not check ORV for updates: Could not check for updates for 'zelv-orv'.");
    await expect.poll(() => rowText(page, 'ORV')).toContain('Could not check');
    await noToastShown(page, 'Up to date');
    await page.close();
  });
});

describe('a started row is followed until it settles', () => {
  const starting = (status: string) => ({ value: NATIVE_SERVICES.map((s) => (s.name === 'zelv-ostrel' ? { ...s, status, uptime: status === 'running' ? '4s' : '0s' } : s)) });

  test('Start: "Starting" until the service runs, then its Stop button; followed a minute on, so a service that exits after its start shows stopped', async () => {
    const page = await open({ ...NATIVE, start_service: { value: null } }, true);
    await mock(page).set('get_services', starting('starting'));
    await page.getByRole('button', { name: 'Start Front End' }).click();
    await expect.poll(() => rowText(page, 'Front End')).toContain('Starting');
    expect(await page.getByRole('button', { name: 'Stop Front End' }).count()).toBe(0);
    await page.clock.runFor(2_000);
    await page.clock.runFor(2_000);
    await expect.poll(() => mock(page).count('get_services')).toBeGreaterThanOrEqual(4);
    await mock(page).set('get_services', starting('running'));
    await page.clock.runFor(2_000);
    await page.getByRole('button', { name: 'Stop Front End' }).waitFor();
    expect(await rowText(page, 'Front End')).toContain('Running');
    // A JVM that fails late exits 25 s after its start: the row says so within seconds.
    await page.clock.runFor(20_000);
    await mock(page).set('get_services', starting('stopped'));
    await page.clock.runFor(2_000);
    await page.clock.runFor(2_000);
    await expect.poll(() => rowText(page, 'Front End')).toContain('Stopped');
    // Once settled, the list is read every 30 s, no more.
    await page.clock.runFor(60_000);
    const reads = await mock(page).count('get_services');
    await page.clock.runFor(60_000);
    expect(await mock(page).count('get_services')).toBe(reads + 2);
    await page.close();
  });

  // The server answers a start with a failure when the service died at once or does not
  // answer its health: the row and the toast say so, and the row is read again.
  test.each([
    ['a service', 'Start Front End', 'zelv-ostrel exited with status 1 2 s after its start: Error: Unable to access jarfile', 'Could not start Front End'],
    ['the database', 'Start Database', 'Database did not answer on 127.0.0.2:3306 after its start', 'Could not start Database'],
  ])('a start the server says failed: %s', async (_, button, reason, lead) => {
    const stopped = { value: NATIVE_SERVICES.map((s) => (s.name === 'zelv-ostrel' || s.name === 'Database' ? { ...s, status: 'stopped', uptime: null } : s)) };
    const page = await open({ ...NATIVE, get_services: stopped, start_service: { error: reason }, control_infra_service: { error: reason } });
    const reads = await mock(page).count('get_services');
    await page.getByRole('button', { name: button }).click();
    await toastShown(page, `Error:${lead}: ${reason}`);
    const name = button.replace('Start ', '');
    await expect.poll(() => rowText(page, name)).toContain('Failed to start');
    expect(await rowText(page, name)).not.toContain('Started');
    await expect.poll(() => mock(page).count('get_services')).toBe(reads + 1);
    expect(await rowText(page, name)).toContain('Stopped');
    await noToastShown(page, 'Done:');
    await page.close();
  });

  test('a row that stays "Starting" is read for three minutes, then left', async () => {
    const page = await open({ ...NATIVE, restart_service: { value: null } }, true);
    await mock(page).set('get_services', starting('starting'));
    await (await menu(page, 'More actions for Front End')).getByRole('menuitem', { name: 'Restart' }).click();
    await expect.poll(() => rowText(page, 'Front End')).toContain('Starting');
    for (let i = 0; i < 95; i++) await page.clock.runFor(2_000);
    const reads = await mock(page).count('get_services');
    expect(reads).toBeGreaterThan(10);
    // Then only the screen's read every 30 s.
    await page.clock.runFor(60_000);
    expect(await mock(page).count('get_services')).toBe(reads + 2);
    await page.close();
  });
});

// A change whose answer was lost may have been made: its row says "Not confirmed", never
// that it failed, and the row is read again to show what the server says.
describe('an answer that was lost', () => {
  const LOST = `127.0.0.1:9090 did not answer: the connection ended — whether it was done could not be confirmed.`;
  const stopped = { value: NATIVE_SERVICES.map((s) => (s.name === 'zelv-orv' ? { ...s, status: 'stopped', uptime: null } : s)) };
  const available = { value: { service: 'zelv-orv', update_available: true } };
  interface Lost {
    what: string;
    answers: Record<string, MockAnswer>;
    act: (page: Page) => Promise<void>;
    row: string;
    failed: string;
  }
  test.each<Lost>([
    {
      what: 'Start all',
      answers: { get_services: stopped, start_service: { error: LOST }, control_infra_service: { error: LOST } },
      act: (page: Page) => page.getByRole('button', { name: 'Start all' }).click(),
      row: 'ORV',
      failed: 'Failed to start',
    },
    {
      what: 'Update (the download)',
      answers: { check_service_update: available, download_service_update: { error: LOST } },
      act: async (page: Page) => {
        await (await menu(page, 'More actions for ORV')).getByRole('menuitem', { name: 'Check for update' }).click();
        await page.getByRole('button', { name: 'Update ORV' }).click();
      },
      row: 'ORV',
      failed: 'Download failed',
    },
    {
      what: 'Install',
      answers: { check_service_update: available, download_service_update: { value: null }, apply_service_update: { error: LOST } },
      act: async (page: Page) => {
        await (await menu(page, 'More actions for ORV')).getByRole('menuitem', { name: 'Check for update' }).click();
        await page.getByRole('button', { name: 'Update ORV' }).click();
        await page.getByRole('button', { name: 'Install ORV' }).click();
      },
      row: 'ORV',
      failed: 'Install failed',
    },
  ])('$what: "Not confirmed", not "$failed"', async ({ answers, act, row, failed }) => {
    const page = await open({ ...NATIVE, ...answers });
    await act(page);
    await expect.poll(() => rowText(page, row)).toContain('Not confirmed');
    expect(await rowText(page, row)).not.toContain(failed);
    await noToastShown(page, failed);
    await page.close();
  });
});

describe("an update's success names the service and the build", () => {
  const row = { service: 'zelv-orv', current_version: '0ld0000', latest_version: 'n3w0001', update_available: true, release_date: '', changelog: '', size_mb: 40 };
  test.each([
    ['native', { success: true, message: 'OK', short_sha: 'n3w0001' }, 'Done:ORV: OK (build n3w0001)'],
    ['native', { success: true, message: 'zelv-orv updated to build n3w0001 (40.0 MB)', short_sha: 'n3w0001' }, 'Done:zelv-orv updated to build n3w0001 (40.0 MB)'],
    ['native', { success: true, message: 'zelv-orv is not running: build n3w0001 is staged and will be tried at its next start', short_sha: 'n3w0001', staged: true }, 'Done:zelv-orv is not running: build n3w0001 is staged and will be tried at its next start'],
    ['docker', { success: true, message: 'Updated' }, 'Done:ORV: Updated'],
  ] as [string, MockAnswer['value'], string][])('%s: %j', async (mode, result, shown) => {
    const page = await openShell(harness.session, harness.server.url, '/updates', {
      answers: {
        ...DATA,
        get_deployment_mode: { value: mode },
        check_service_updates: { value: [row] },
        update_native_service: { value: result },
        update_docker_service: { value: result },
      },
    });
    await page.getByRole('button', { name: 'Update ORV' }).click();
    await toastShown(page, shown);
    await page.close();
  });
});
