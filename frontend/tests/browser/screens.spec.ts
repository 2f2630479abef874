import { describe, expect, test } from 'vitest';
import type { Page } from 'playwright-core';

import { checkScreen, dialogs, emit, menu, mock, noLoading, openShell, screenText } from '../support/shell-page';
import { usePageHarness } from '../support/remote-harness';
import { BACKUPS, DATA, EMPTY, NATIVE_SERVICES } from '../support/screen-data';
import { noToastShown, toastShown } from '../support/toasts';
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

  test('Start all with nothing stopped says so and calls nothing', async () => {
    const running = NATIVE_SERVICES.map((s) => ({ ...s, status: 'running' }));
    const page = await open('/services', { ...DATA, get_deployment_mode: { value: 'native' }, get_services: { value: running } });
    await noLoading(page, 'zx-services-screen');
    await page.getByRole('button', { name: 'Start all' }).click();
    await toastShown(page, 'No stopped services — nothing to start.');
    expect(await mock(page).count('start_service')).toBe(0);
    expect(await mock(page).count('control_infra_service')).toBe(0);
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

describe('services when a read or an action fails', () => {
  test('a refresh that fails keeps the rows, marked as not current', async () => {
    const page = await open('/services', { ...DATA, get_deployment_mode: { value: 'native' }, get_services: { value: NATIVE_SERVICES } });
    await noLoading(page, 'zx-services-screen');
    const orv = page.locator('zx-services-screen tbody tr').filter({ hasText: 'ORV' });
    expect(await orv.textContent()).not.toContain('not current');
    await mock(page).set('get_services', { error: 'Cannot reach http://10.1.2.3:9090 — is the daemon running?' });
    await page.locator('zx-services-screen').getByRole('button', { name: 'Refresh', exact: true }).click();
    const note = page.locator('zx-services-screen').getByRole('alert');
    await expect.poll(() => note.textContent()).toContain('Could not refresh the services: Cannot reach http://10.1.2.3:9090 — is the daemon running?');
    expect(await note.textContent()).toContain('may no longer be current');
    expect(await orv.textContent()).toContain('as last read — not current');
    await mock(page).set('get_services', { value: NATIVE_SERVICES });
    await note.getByRole('button', { name: 'Retry' }).click();
    await expect.poll(() => note.count()).toBe(0);
    expect(await orv.textContent()).not.toContain('not current');
    await page.close();
  });

  test('a discard that fails keeps the downloaded build and says why', async () => {
    const page = await open('/services', {
      ...DATA,
      get_deployment_mode: { value: 'native' },
      get_services: { value: NATIVE_SERVICES },
      discard_service_update: { error: 'Failed to lock zelv-orv: busy' },
    });
    await noLoading(page, 'zx-services-screen');
    await emit(page, 'jar-update-progress', { service: 'zelv-orv', phase: 'staged', downloaded: 0, total: 0, percent: 100, message: '' });
    const orv = page.locator('zx-services-screen tbody tr').filter({ hasText: 'ORV' });
    await orv.getByRole('button', { name: 'Discard ORV update' }).click();
    await toastShown(page, 'Discard failed: Failed to lock zelv-orv: busy');
    await expect.poll(() => orv.textContent()).toContain('could not discard: Failed to lock zelv-orv: busy');
    expect(await orv.getByRole('button', { name: 'Install ORV' }).isEnabled()).toBe(true);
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

  // The text of the dashboard's metric card or panel whose label or heading is `name`.
  const card = (page: Page, name: string) =>
    page
      .locator('zx-dashboard-screen .metric, zx-dashboard-screen section.panel')
      .filter({ has: page.locator(`.label:text-is("${name}"), h2:text-is("${name}")`) })
      .first()
      .evaluate((el) => el.textContent?.replace(/\s+/g, ' ') ?? '');

  test('a command with no answer (remote mode has no system info) marks nothing old; a failing refresh marks only its cards', async () => {
    const page = await open('/dashboard', { ...DATA, get_system_info: { error: 'get_system_info is not available in remote mode' } }, undefined, true);
    await noLoading(page, 'zx-dashboard-screen');
    await expect.poll(() => card(page, 'CPU')).toContain('72 %');
    await page.clock.runFor(30_000);
    await expect.poll(() => mock(page).count('get_telemetry_snapshot')).toBe(2);
    expect(await screenText(page, 'zx-dashboard-screen')).not.toContain('not updated');

    await mock(page).set('get_telemetry_snapshot', { error: 'daemon busy' });
    await page.clock.runFor(30_000);
    await expect.poll(() => card(page, 'CPU')).toContain('not updated');
    expect(await card(page, 'CPU')).toContain('72 %');
    for (const fresh of ['Network', 'Services', 'Uptime', 'Alerts', 'Backups']) expect(await card(page, fresh), fresh).not.toContain('not updated');
    await page.close();
  });

  test('Connectivity: a failing check_network shows its error with Try again, which checks again', async () => {
    const page = await open('/dashboard', { ...DATA, check_network: { error: 'no route' } });
    await noLoading(page, 'zx-dashboard-screen');
    const panel = page.locator('zx-dashboard-screen section.panel').filter({ has: page.getByRole('heading', { name: 'Connectivity' }) });
    await panel.getByRole('alert').getByText('Could not check the network connection.').waitFor();
    await mock(page).set('check_network', DATA.check_network);
    await panel.getByRole('button', { name: 'Try again' }).click();
    await expect.poll(() => card(page, 'Connectivity')).toContain('Internet Connected Latency 140 ms');
    expect(await mock(page).count('check_network')).toBe(2);
    await page.close();
  });

  test('Back up now: disabled with progress while the backup runs, then says how it ended', async () => {
    const page = await open('/dashboard', { ...DATA, start_backup: { hang: true } });
    await noLoading(page, 'zx-dashboard-screen');
    await page.getByRole('button', { name: 'Back up now' }).click();
    const busy = page.getByRole('button', { name: 'Backing up…' });
    await busy.waitFor();
    expect(await busy.isDisabled()).toBe(true);
    await page.getByRole('progressbar', { name: 'Backup progress' }).waitFor();
    expect(await mock(page).calls('start_backup')).toEqual([expect.objectContaining({ args: { type: 'full' } })]);
    const histories = await mock(page).count('get_backup_history');
    await mock(page).release('start_backup', DATA.start_backup);
    await toastShown(page, 'Backup completed: 800.0 MB in 42s');
    await noToastShown(page, 'Backup started');
    expect(await page.getByRole('button', { name: 'Back up now' }).isEnabled()).toBe(true);
    expect(await page.getByRole('progressbar', { name: 'Backup progress' }).count()).toBe(0);
    await expect.poll(() => mock(page).count('get_backup_history')).toBe(histories + 1);

    await mock(page).set('start_backup', { error: 'mysqldump exited with 2' });
    await page.getByRole('button', { name: 'Back up now' }).click();
    await toastShown(page, 'Backup failed');
    await expect.poll(() => card(page, 'Backups')).toContain('Last Error: mysqldump exited with 2');
    await page.close();
  });

  test('the backups panel shows a failed backup as failed, with its error; the first live address is the site name', async () => {
    const page = await open('/dashboard');
    await noLoading(page, 'zx-dashboard-screen');
    const entries = page.locator('zx-dashboard-screen section.panel').filter({ has: page.getByRole('heading', { name: 'Backups' }) }).locator('li');
    await expect.poll(() => entries.allTextContents().then((t) => t.map((x) => x.replace(/\s+/g, ' ').trim()))).toEqual([
      expect.stringMatching(/^Full backup Completed · 812.0 MB Full · uploaded to cloud/),
      expect.stringMatching(/^Partial backup Failed · — mysqldump exited with 2 Partial · on this server only/),
      expect.stringMatching(/^Partial backup Completed · 95.0 MB Partial · on this server only/),
    ]);
    const live = page.locator('zx-dashboard-screen section.panel').filter({ has: page.getByRole('heading', { name: 'Zelv is live at' }) });
    expect(await live.locator('code').allTextContents()).toEqual(['http://ward.local', 'http://demo01.zelv.local', 'http://192.168.1.20']);
    await page.close();
  });

  test('a live-at answer without its mDNS part still draws (as not running)', async () => {
    const page = await open('/dashboard', {
      ...DATA,
      get_live_at_status: { value: { hosts: { lan_ip: '192.168.1.20', hosts_configured: true, hosts_path: '/etc/hosts', site_name: 'ward.local' } } },
    });
    await noLoading(page, 'zx-dashboard-screen');
    await page.getByText('mDNS responder not running — clients need to use the IP.').waitFor();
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

  test("an infra row's Manage menu controls it and copies its log through the infra commands", async () => {
    const page = await open('/dashboard');
    dialogs(page, true);
    await noLoading(page, 'zx-dashboard-screen');
    for (const action of ['restart', 'stop', 'start'] as const) {
      const label = action[0].toUpperCase() + action.slice(1);
      await (await menu(page, 'Manage Database')).getByRole('menuitem', { name: label, exact: true }).click();
      await expect.poll(() => mock(page).calls('control_infra_service').then((c) => c.at(-1)?.args)).toEqual({ name: 'Database', action });
    }
    await (await menu(page, 'Manage Database')).getByRole('menuitem', { name: 'Copy logs' }).click();
    await expect.poll(() => mock(page).calls('get_infra_log')).toEqual([expect.objectContaining({ args: { name: 'Database', lines: 200 } })]);
    for (const plain of ['start_service', 'stop_service', 'restart_service', 'get_container_logs']) expect(await mock(page).count(plain)).toBe(0);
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

  test('rows are drawn where they are: one line each from the top of the view; the search hit is centred', async () => {
    const content = Array.from({ length: 300 }, (_, i) => `INFO line ${i + 1}${i === 149 ? ' needle' : ''}`).join('\n');
    const page = await open('/logs', { ...DATA, read_log_file: { value: { path: '/x', content, total_lines: 300, offset: 0, lines_returned: 300 } } });
    await chooseFile(page);
    const view = page.locator('zx-logs-screen .view');
    await view.waitFor();
    // Each row's number and text sit on the row's own line, at its left padding; the row
    // holds nothing else.
    const geometry = () =>
      view.evaluate((v) => {
        const box = v.getBoundingClientRect();
        return [...v.querySelectorAll('.row')].slice(0, 5).map((row) => {
          const r = row.getBoundingClientRect();
          const n = row.querySelector('.n')!.getBoundingClientRect();
          return { text: row.textContent, top: Math.round(n.top - r.top), left: Math.round(n.left - box.left), rowTop: Math.round(r.top - box.top + v.scrollTop) };
        });
      });
    await view.evaluate((v) => (v.scrollTop = 0));
    await expect.poll(async () => (await geometry())[0]?.text).toBe('1INFO line 1');
    expect(await geometry()).toEqual(
      [0, 1, 2, 3, 4].map((i) => ({ text: `${i + 1}INFO line ${i + 1}`, top: 0, left: 8, rowTop: i * 20 })),
    );

    await page.getByRole('searchbox', { name: 'Search in file' }).fill('needle');
    await page.getByRole('searchbox', { name: 'Search in file' }).press('Enter');
    const mark = page.locator('zx-logs-screen .row.current mark');
    await mark.waitFor();
    expect(await mark.evaluate((m) => m.closest('.row')?.textContent)).toBe('150INFO line 150 needle');
    await expect
      .poll(() =>
        mark.evaluate((m) => {
          const v = m.closest('.view')!.getBoundingClientRect();
          const r = m.getBoundingClientRect();
          // The text's own box, a little shorter than its row: off by less than 3 px.
          return Math.abs(r.top + r.height / 2 - (v.top + v.height / 2)) < 3;
        }),
      )
      .toBe(true);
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
    await toastShown(page, 'Backup completed: 800.0 MB in 42s');
    await expect.poll(() => mock(page).count('get_backup_history')).toBe(2);
    const restores = page.getByRole('button', { name: /^Restore / });
    expect(await Promise.all((await restores.all()).map((b) => b.isDisabled()))).toEqual([false, true, false]);
    const seen = dialogs(page, false);
    await restores.first().click();
    // A partial backup says that it empties every table.
    await restores.last().click();
    expect(seen).toEqual([
      'Are you sure you want to restore this backup? This will replace current data.',
      'This is a partial backup: it holds the structure of the tables but none of their rows, so restoring it ' +
        'empties every table in its databases. Restore it and empty every table?',
    ]);
    expect(await mock(page).count('restore_backup')).toBe(0);
    // Confirmed, a partial backup goes with allowPartial: the program restores one only then.
    dialogs(page, true);
    await restores.last().click();
    await expect.poll(() => mock(page).count('restore_backup')).toBe(1);
    await restores.first().click();
    await expect
      .poll(() => mock(page).calls('restore_backup').then((c) => c.map((x) => x.args.allowPartial)))
      .toEqual([true, false]);
    await page.close();

    const off = await open('/backups', EMPTY);
    await noLoading(off, 'zx-backups-screen');
    await off.getByText('No backups yet').waitFor();
    expect(await off.getByRole('heading', { name: 'LAN Binlog Shipping' }).count()).toBe(0);
    await off.close();
  });

  test('backups: a restore that left something out says so instead of a plain success', async () => {
    const warning = 'Restore of backup B: view shop.v was not restored: it reads what the server does not hold.';
    for (const [answer, toast] of [
      [null, 'Backup restored successfully'],
      [{ warnings: [] }, 'Backup restored successfully'],
      [{ warnings: [warning] }, `Backup restored, with 1 warning(s): ${warning}`],
    ] as const) {
      const page = await open('/backups', { ...DATA, restore_backup: { value: answer } });
      await noLoading(page, 'zx-backups-screen');
      dialogs(page, true);
      await page.getByRole('button', { name: /^Restore / }).first().click();
      await toastShown(page, toast);
      await page.close();
    }
  });

  test('backups: a backup in progress that this screen did not start is read until it ends', async () => {
    const running = { id: 'b9', type: 'full', status: 'in_progress', size_mb: 0, created_at: new Date().toISOString(), uploaded: false, lan_copied: false, size_bytes: 0 };
    const page = await open('/backups', { ...DATA, get_backup_history: { value: [running, ...BACKUPS] } }, undefined, true);
    await noLoading(page, 'zx-backups-screen');
    const newest = page.locator('zx-backups-screen tbody tr').first();
    await expect.poll(() => newest.textContent()).toContain('In progress');
    await mock(page).set('get_backup_history', { value: [{ ...running, status: 'completed', size_mb: 0, size_bytes: 481_280 }, ...BACKUPS] });
    await page.clock.runFor(5_000);
    await expect.poll(() => newest.textContent()).toContain('Completed');
    expect(await newest.textContent()).toContain('470.0 KB');
    const reads = await mock(page).count('get_backup_history');
    await page.clock.runFor(60_000);
    expect(await mock(page).count('get_backup_history')).toBe(reads);
    await page.close();
  });

  // A start or an update the server keeps as running or cut off (a daemon killed in it) is
  // said on its own screen, read again while it runs, and the screen's state once it ends.
  test.each([
    { path: '/services', tag: 'zx-services-screen', kind: 'start', subject: 'zelv-pacs (restart)', read: 'get_services', cutOff: /^Start zelv-pacs \(restart\) interrupted — run it again\./ },
    { path: '/updates', tag: 'zx-updates-screen', kind: 'update', subject: 'zelv-pacs to 2.4', read: 'check_service_updates', cutOff: /^Update zelv-pacs to 2\.4 interrupted — run it again\./ },
  ])('$path: the kept $kind is said while it runs and once it was cut off', async (row) => {
    const kept = (state: string, detail = '') => ({ kind: row.kind, state, subject: row.subject, started_at: new Date().toISOString(), ended_at: null, detail });
    const backup = { kind: 'backup', state: 'interrupted', subject: 'b1', started_at: new Date().toISOString(), ended_at: null, detail: '' };
    const page = await open(row.path, { ...DATA, get_change_outcomes: { value: [backup, kept('running')] } }, undefined, true);
    await noLoading(page, row.tag);
    const notice = page.locator(`${row.tag} section.change`);
    await expect.poll(async () => (await notice.textContent())?.trim()).toMatch(/is running \(since /);
    expect(await notice.count()).toBe(1);
    expect(await notice.getAttribute('role')).toBe('status');
    const reads = await mock(page).count(row.read);
    await mock(page).set('get_change_outcomes', { value: [backup, kept('interrupted', 'it stopped before it ended')] });
    await page.clock.runFor(5_000);
    await expect.poll(async () => (await notice.textContent())?.trim()).toMatch(row.cutOff);
    expect(await notice.getAttribute('role')).toBe('alert');
    await expect.poll(() => mock(page).count(row.read)).toBeGreaterThan(reads);
    await page.close();
  });

  test('alerts: acknowledge all shows the count attempted', async () => {
    // Each acknowledgement is held until the test has seen the progress it shows.
    const page = await open('/alerts', { ...DATA, acknowledge_alert: { hang: true } });
    await noLoading(page, 'zx-alerts-screen');
    await page.getByRole('button', { name: 'Acknowledge All' }).click();
    for (const n of [0, 1]) {
      await page.getByText(new RegExp(`Acknowledging ${n} of 2`)).waitFor();
      await expect.poll(() => mock(page).release('acknowledge_alert')).toBe(1);
    }
    await toastShown(page, 'Acknowledged 2 alerts');
    expect((await mock(page).calls('acknowledge_alert')).map((c) => c.args.alertId)).toEqual(['a1', 'a2']);
    await page.close();
  });

  test('updates: no toast without updates; native brindle pulls its bundle', async () => {
    const quiet = await open('/updates', EMPTY);
    await noLoading(quiet, 'zx-updates-screen');
    // The check has ended once its button is back: a toast would have come with its end.
    await quiet.getByRole('button', { name: 'Check for Updates' }).waitFor();
    await noToastShown(quiet, 'update(s) available');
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
    await toastShown(page, '2 update(s) available');
    await page.getByRole('button', { name: 'Update DICOM viewer' }).click();
    await toastShown(page, 'brindle updated to abc1234 (12.3 MB)');
    expect(await mock(page).count('update_native_service')).toBe(0);
    await page.close();
  });

  // A check that failed is a row that says so, never "No services found" nor up to date.
  test('updates: a service whose check failed is listed as not checked, with its reason', async () => {
    const row = (service: string, error: string | null) => ({
      service, current_version: 'abc1234', latest_version: error ? '' : 'abc1234', update_available: false, release_date: '', changelog: '', size_mb: 0, error,
    });
    const page = await open('/updates', {
      ...DATA,
      get_deployment_mode: { value: 'native' },
      check_service_updates: { value: [row('zelv-pacs', 'could not fetch its latest build record: HTTP 503'), row('zelv-orv', null)] },
    });
    await noLoading(page, 'zx-updates-screen');
    const pacs = page.locator('zx-updates-screen tbody tr').filter({ hasText: 'PACS' });
    await pacs.getByText('Could not check', { exact: true }).waitFor();
    expect(await pacs.textContent()).toContain('Could not check for updates: could not fetch its latest build record: HTTP 503');
    expect(await pacs.getByRole('button', { name: 'Update PACS' }).isDisabled()).toBe(true);
    await toastShown(page, 'Warning:No update found; 1 service could not be checked.');
    await noToastShown(page, 'up to date');
    expect(await screenText(page, 'zx-updates-screen')).not.toContain('No services found');
    await page.close();
  });

  test('updates: the JAR download only on module services; native mode says nothing of Docker', async () => {
    const row = (service: string) => ({ service, current_version: 'a', latest_version: 'b', update_available: true, release_date: '', changelog: '', size_mb: 1 });
    const page = await open('/updates', { ...DATA, check_service_updates: { value: ['zelv-orv', 'zelv-ostrel', 'brindle'].map(row) } });
    await noLoading(page, 'zx-updates-screen');
    const jars = page.locator('zx-updates-screen').getByRole('button', { name: /^Download .* JAR$/ });
    await expect.poll(() => jars.count()).toBe(1);
    expect(await jars.getAttribute('aria-label')).toBe('Download ORV JAR');
    await page.close();

    const empties = async (mode: string) => {
      const empty = await open('/updates', { ...EMPTY, get_deployment_mode: { value: mode } });
      await noLoading(empty, 'zx-updates-screen');
      const states = empty.locator('zx-updates-screen zx-state[state="empty"]');
      await expect.poll(() => states.count()).toBe(2);
      const texts = await states.evaluateAll((els) => els.map((el) => (el as unknown as { message: string }).message));
      await empty.close();
      return texts;
    };
    const native = await empties('Native');
    expect(native.filter((t) => t.includes('Docker update records') || t.includes('Make sure Docker'))).toEqual([]);
    // The services come from the Setup step that pulls them, not from the Software screen.
    expect(native[0]).toBe(
      'No services found — No installed Zelv services detected. Install them with "Pull JARs & JRE from cloud" on the Setup screen.',
    );
    expect(await empties('Docker')).toEqual([
      'No services found — No running Zelv services detected. Make sure Docker is running.',
      'No update history — Docker update records will appear here after updates are performed.',
    ]);
  });
});
