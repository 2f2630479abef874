import { describe, expect, test } from 'vitest';
import type { Page } from 'playwright-core';

import { checkScreen, dialogs, emit, menu, mock, noLoading, openShell, screenText } from '../support/shell-page';
import { usePageHarness } from '../support/remote-harness';
import { DATA, EMPTY, NATIVE_SERVICES } from '../support/screen-data';
import type { MockAnswer } from '../../src/bridge/mock';

const harness = usePageHarness();

const SCREENS = [
  ['/dashboard', 'zx-dashboard-screen'],
  ['/services', 'zx-services-screen'],
  ['/backups', 'zx-backups-screen'],
  ['/logs', 'zx-logs-screen'],
  ['/alerts', 'zx-alerts-screen'],
  ['/updates', 'zx-updates-screen'],
] as const;

async function open(path: string, answers: Record<string, MockAnswer> = DATA, viewport = { width: 1280, height: 800 }, clock = false): Promise<Page> {
  const page = await openShell(harness.session, harness.server.url, path, { answers, viewport, clock });
  page.on('dialog', (d) => void d.dismiss());
  return page;
}

describe('every screen with data and empty', () => {
  for (const [path, tag] of SCREENS) {
    for (const [kind, answers] of [
      ['data', DATA],
      ['empty', EMPTY],
    ] as const) {
      test(`${path} ${kind}: axe, no horizontal scroll at 1024x600, screenshot`, async () => {
        const page = await open(path, answers, { width: 1024, height: 600 });
        await noLoading(page, tag);
        await checkScreen(page, `screen${path.replace('/', '-')}-${kind}`);
        await page.close();
      });
    }
  }
});

describe('services', () => {
  test('docker rows: controlled by container name, no Kill process', async () => {
    const page = await open('/services');
    await noLoading(page, 'zx-services-screen');
    await page.getByRole('button', { name: 'Stop ORV' }).click();
    await expect.poll(() => mock(page).calls('stop_service')).toEqual([expect.objectContaining({ args: { name: 'zelv-orv-2' } })]);
    const items = await (await menu(page, 'More actions for ORV')).getByRole('menuitem').allTextContents();
    expect(items.map((t) => t.trim())).not.toContain('Kill process');
    await page.keyboard.press('Escape');
    await expect.poll(() => page.getByRole('menu').count()).toBe(0);
    await page.close();
  });

  test('native rows: service name, Kill asks first and declining calls nothing; Start all goes one by one', async () => {
    const page = await open('/services', { ...DATA, get_deployment_mode: { value: 'native' }, get_services: { value: NATIVE_SERVICES } });
    await noLoading(page, 'zx-services-screen');
    await page.getByRole('button', { name: 'Stop ORV' }).click();
    await expect.poll(() => mock(page).calls('stop_service')).toEqual([expect.objectContaining({ args: { name: 'zelv-orv' } })]);
    const seen = dialogs(page, false);
    await (await menu(page, 'More actions for ORV')).getByRole('menuitem', { name: 'Kill process' }).click();
    await expect.poll(() => seen).toEqual(['Kill ORV (PID 4242)?\n\nThis sends SIGKILL — no graceful shutdown.']);
    expect(await mock(page).count('kill_process_by_pid')).toBe(0);
    expect(await page.locator('zx-services-screen').getByRole('status').allTextContents()).not.toContain('Killing…');

    await page.getByRole('button', { name: 'Start all' }).click();
    await expect.poll(() => mock(page).calls('start_service').then((c) => c.map((x) => x.args.name))).toEqual(['zelv-ostrel']);
    await page.close();
  });

  test('update flow: total 0 is indeterminate; Install all with nothing staged does nothing', async () => {
    const page = await open('/services', { ...DATA, get_deployment_mode: { value: 'native' }, get_services: { value: NATIVE_SERVICES } });
    await noLoading(page, 'zx-services-screen');
    const seen = dialogs(page, true);
    expect(await page.getByRole('button', { name: 'Install all (0)' }).isDisabled()).toBe(true);
    await page.getByRole('button', { name: 'Install all (0)' }).click({ force: true });
    await emit(page, 'jar-update-progress', { phase: 'downloading', downloaded: 10, total: 0, percent: 0, message: '' });
    await emit(page, 'jar-update-progress', { service: 'zelv-orv', phase: 'downloading', downloaded: 1048576, total: 0, percent: 0, message: '' });
    const bar = page.getByRole('progressbar', { name: 'ORV update progress' });
    await expect.poll(() => bar.getAttribute('class')).toContain('indeterminate');
    await emit(page, 'jar-update-progress', { service: 'zelv-orv', phase: 'downloading', downloaded: 1048576, total: 4194304, percent: 25, message: '' });
    await expect.poll(() => bar.getAttribute('aria-valuenow')).toBe('25');
    expect(await screenText(page, 'zx-services-screen')).toContain('1.0 MB of 4.0 MB');
    expect(seen).toEqual([]);
    expect(await mock(page).count('apply_service_update')).toBe(0);
    await page.close();
  });
});

describe('dashboard', () => {
  test('a failing get_alerts keeps the previous alerts, marked not updated; leaving stops the polls', async () => {
    const page = await open('/dashboard', DATA, undefined, true);
    await noLoading(page, 'zx-dashboard-screen');
    await expect.poll(() => screenText(page, 'zx-dashboard-screen')).toContain('Disk almost full');
    // The installed memory comes as the host counts it; the card rounds it.
    expect(await screenText(page, 'zx-dashboard-screen')).toContain('28.1 of 31.3 GB');
    await mock(page).set('get_alerts', { error: 'Firestore unavailable' });
    await page.clock.runFor(30_000);
    await expect.poll(() => screenText(page, 'zx-dashboard-screen')).toContain('not updated');
    expect(await screenText(page, 'zx-dashboard-screen')).toContain('Disk almost full');
    // Text, not markup: the alert's tags show as typed.
    expect(await screenText(page, 'zx-dashboard-screen')).toContain('<b>not bold</b>');

    await page.evaluate(() => dispatchEvent(new CustomEvent('zx-navigate', { detail: '/alerts' })));
    await page.waitForURL('**/alerts');
    const before = await mock(page).count('get_system_info');
    await page.clock.runFor(120_000);
    expect(await mock(page).count('get_system_info')).toBe(before);
    await page.close();
  });

  test('the log viewer is a dialog: focus inside, Esc closes and gives focus back', async () => {
    const page = await open('/dashboard');
    await noLoading(page, 'zx-dashboard-screen');
    await (await menu(page, 'Manage ORV')).getByRole('menuitem', { name: 'View logs' }).click();
    const dialog = page.getByRole('dialog', { name: 'ORV — logs' });
    await dialog.waitFor();
    await expect.poll(() => mock(page).calls('get_container_logs')).toEqual([expect.objectContaining({ args: { containerName: 'zelv-orv-2', tail: 200 } })]);
    expect(await page.evaluate(() => document.activeElement?.shadowRoot?.activeElement?.shadowRoot?.activeElement?.tagName)).toBe('APP-LOG-VIEWER-DIALOG');
    await dialog.getByRole('combobox', { name: 'Level' }).selectOption('error');
    expect(await dialog.locator('pre').textContent()).toBe('2026-12-15 10:00:02.003 ERROR Request failed\njava.lang.IllegalStateException: connection closed\n\tat com.zelv.orv.Db.query(Db.java:42)\n');
    await page.keyboard.press('Escape');
    await expect.poll(() => dialog.count()).toBe(0);
    expect(await page.evaluate(() => {
      let el = document.activeElement as Element | null;
      while (el?.shadowRoot?.activeElement) el = el.shadowRoot.activeElement;
      return el?.getAttribute('aria-label');
    })).toBe('Manage ORV');
    await page.close();
  });
});

describe('logs', () => {
  const chooseFile = async (page: Page) => {
    await noLoading(page, 'zx-logs-screen');
    await page.getByRole('button', { name: /zentrix\.log/ }).click();
    await expect.poll(() => mock(page).count('read_log_file')).toBe(1);
  };
  const lineNumbers = (page: Page) => page.locator('zx-logs-screen .row .n').allTextContents();

  test('follow keeps the last 5000 lines numbered on; ended sends one tail_log_stop', async () => {
    const page = await open('/logs');
    await chooseFile(page);
    await page.getByRole('button', { name: 'Follow tail' }).click();
    await page.getByText('Live').waitFor();
    for (let i = 0; i < 6; i++)
      await emit(page, 'log-tail-stream-1', { stream_id: 'stream-1', lines: Array.from({ length: 1000 }, (_, j) => `INFO line ${i * 1000 + j}`), ended: false });
    await expect.poll(() => screenText(page, 'zx-logs-screen')).toContain('5000 of 5000 lines shown');
    const shown = (await lineNumbers(page)).map(Number);
    expect(shown.at(-1)).toBe(806 + 6000);
    expect(shown.every((n, i) => i === 0 || n === shown[i - 1] + 1)).toBe(true);
    await emit(page, 'log-tail-stream-1', { stream_id: 'stream-1', lines: [], ended: true });
    await page.getByRole('button', { name: 'Follow tail' }).waitFor();
    await emit(page, 'log-tail-stream-1', { stream_id: 'stream-1', lines: ['late'], ended: true });
    expect(await mock(page).calls('tail_log_stop')).toEqual([expect.objectContaining({ args: { streamId: 'stream-1' } })]);
    await page.close();
  });

  test('leaving the screen stops the follow; paging; filters; stale container selection', async () => {
    const page = await open('/logs');
    await chooseFile(page);
    await page.getByRole('combobox', { name: 'Level' }).selectOption('WARN');
    expect(await lineNumbers(page)).toEqual(['802']);
    await page.getByRole('button', { name: 'Clear filters' }).click();
    await mock(page).set('read_log_file', { value: { path: '/x', content: 'a\nb', total_lines: 1000, offset: 300, lines_returned: 2 } });
    await page.getByRole('button', { name: 'Reload' }).click();
    await expect.poll(() => lineNumbers(page)).toEqual(['301', '302']);
    await page.getByRole('button', { name: 'Previous page' }).click();
    await expect.poll(() => mock(page).calls('read_log_file').then((c) => c.at(-1)?.args)).toEqual({ path: '/var/lib/zentrix/logs/zentrix.log', offset: 0, limit: 500 });

    await page.getByRole('button', { name: 'Follow tail' }).click();
    await page.getByText('Live').waitFor();
    await page.evaluate(() => dispatchEvent(new CustomEvent('zx-navigate', { detail: '/alerts' })));
    await page.waitForURL('**/alerts');
    await expect.poll(() => mock(page).count('tail_log_stop')).toBe(1);
    await page.close();

    const stale = await openShell(harness.session, harness.server.url, '/logs', {
      answers: DATA,
      storage: { 'zelv.logs.lastSelected': JSON.stringify({ path: 'container:zelv-gone', name: 'gone' }) },
    });
    await noLoading(stale, 'zx-logs-screen');
    await stale.getByText('Choose a log file on the left.').waitFor();
    expect(await mock(stale).count('read_log_file')).toBe(0);
    await stale.close();
  });
});

describe('backups, alerts and updates', () => {
  test('backups: full backup toast and reload; failed rows cannot restore; restore asks first', async () => {
    const page = await open('/backups');
    await noLoading(page, 'zx-backups-screen');
    await page.getByRole('heading', { name: 'LAN Binlog Shipping' }).waitFor();
    await page.getByRole('button', { name: 'Full Backup', exact: true }).click();
    await page.getByText('Backup completed: 800 MB in 42s').waitFor();
    await expect.poll(() => mock(page).count('get_backup_history')).toBe(2);
    const restores = page.getByRole('button', { name: /^Restore / });
    expect(await Promise.all((await restores.all()).map((b) => b.isDisabled()))).toEqual([false, true, false]);
    const seen = dialogs(page, false);
    await restores.first().click();
    expect(seen).toEqual(['Are you sure you want to restore this backup? This will replace current data.']);
    expect(await mock(page).count('restore_backup')).toBe(0);
    await page.close();

    const off = await open('/backups', EMPTY);
    await noLoading(off, 'zx-backups-screen');
    await off.getByText('No backups yet').waitFor();
    expect(await off.getByRole('heading', { name: 'LAN Binlog Shipping' }).count()).toBe(0);
    await off.close();
  });

  test('alerts: acknowledge all shows the count attempted', async () => {
    const page = await open('/alerts', { ...DATA, acknowledge_alert: { value: null, delayMs: 300 } });
    await noLoading(page, 'zx-alerts-screen');
    await page.getByRole('button', { name: 'Acknowledge All' }).click();
    await page.getByText(/Acknowledging \d of 2/).waitFor();
    await page.getByText('Acknowledged 2 alerts').waitFor();
    expect((await mock(page).calls('acknowledge_alert')).map((c) => c.args.alertId)).toEqual(['a1', 'a2']);
    await page.close();
  });

  test('updates: no toast without updates; native brindle pulls its bundle', async () => {
    const quiet = await open('/updates', EMPTY);
    await noLoading(quiet, 'zx-updates-screen');
    await quiet.waitForTimeout(300);
    expect(await quiet.getByText(/update\(s\) available/).count()).toBe(0);
    await quiet.close();

    const page = await open('/updates', {
      ...DATA,
      get_deployment_mode: { value: 'native' },
      check_service_updates: {
        value: [{ service: 'brindle', current_version: 'a', latest_version: 'b', update_available: true, release_date: '', changelog: '', size_mb: 10 }],
      },
      pull_single_jar: { value: { service: 'brindle', success: true, local_path: '/x', short_sha: 'abc1234', size_mb: 12.34, message: 'OK' } },
    });
    await noLoading(page, 'zx-updates-screen');
    await page.getByText('2 update(s) available').waitFor();
    await page.getByRole('button', { name: 'Update DICOM viewer' }).click();
    await page.getByText('brindle updated to abc1234 (12.3 MB)').waitFor();
    expect(await mock(page).count('update_native_service')).toBe(0);
    await page.close();
  });
});
