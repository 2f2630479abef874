import { describe, expect, test } from 'vitest';
import type { Page } from 'playwright-core';

import { frameDrawn, typedValues } from '../support/browser';
import { checkScreen, mock, openShell } from '../support/shell-page';
import { usePageHarness } from '../support/remote-harness';
import { toastShown as toast, toastsShown } from '../support/toasts';
import { PLAN, SETTINGS_DATA, SETTINGS_EMPTY } from '../support/settings-data';
import type { MockAnswer } from '../../src/bridge/mock';

const harness = usePageHarness();

const SCREENS = [
  ['/settings', 'zx-settings-screen', 'get_config'],
  ['/inbox', 'zx-inbox-screen', 'get_messages'],
  ['/performance', 'zx-performance-screen', 'get_performance_plan'],
] as const;

async function open(path: string, answers: Record<string, MockAnswer> = SETTINGS_DATA, viewport = { width: 1280, height: 800 }): Promise<Page> {
  const page = await openShell(harness.session, harness.server.url, path, { answers, viewport });
  page.on('dialog', (d) => void d.dismiss());
  return page;
}

const settled = (page: Page, tag: string) =>
  page.waitForFunction((t) => {
    const el = document.querySelector('app-root')?.shadowRoot?.querySelector(t);
    return !!el?.shadowRoot?.querySelector('h1') && !el.shadowRoot.querySelector('zx-state[state="loading"]');
  }, tag);

// The element that has the focus, inside the shadow roots.
const focused = (page: Page) =>
  page.evaluate(() => {
    let el = document.activeElement;
    while (el?.shadowRoot?.activeElement) el = el.shadowRoot.activeElement;
    return el ? `${el.tagName.toLowerCase()}#${el.id}` : '';
  });

describe('each screen with data and empty', () => {
  for (const [path, tag] of SCREENS) {
    for (const [kind, answers] of [
      ['data', SETTINGS_DATA],
      ['empty', SETTINGS_EMPTY],
    ] as const) {
      test(`${path} ${kind}: axe, no horizontal scroll at 1024x600, screenshot`, async () => {
        const page = await open(path, answers, { width: 1024, height: 600 });
        await settled(page, tag);
        await checkScreen(page, `screen${path.replace('/', '-')}-${kind}`);
        await page.close();
      });
    }
  }

  test.each(SCREENS)('%s: a failing first load shows its text and Try again', async (path, tag, command) => {
    const page = await open(path, { ...SETTINGS_DATA, [command]: { error: 'Firestore unavailable' } });
    const error = page.locator(`${tag} zx-state[state="error"]`);
    await error.waitFor();
    expect(await error.evaluate((el) => el.shadowRoot?.textContent ?? '')).toContain('Firestore unavailable');
    await mock(page).set(command, SETTINGS_DATA[command]);
    await page.getByRole('button', { name: 'Try again' }).click();
    await expect.poll(() => error.count()).toBe(0);
    await page.close();
  });

  test('empty texts: no messages; no credentials file; HTTPS not configured', async () => {
    const inbox = await open('/inbox', SETTINGS_EMPTY);
    await inbox.getByText('No messages — Your inbox is empty').waitFor();
    await inbox.close();
    const settings = await open('/settings', SETTINGS_EMPTY);
    await settings.getByText('No credentials file found').waitFor();
    await settings.getByText('HTTPS not configured').waitFor();
    expect(await settings.getByRole('button', { name: 'Browse' }).count()).toBe(1);
    await settings.close();
  });
});

describe('settings', () => {
  test('Enter saves: a bad port is named at its field and takes the focus; an empty backup time goes as null', async () => {
    const page = await open('/settings');
    await settled(page, 'zx-settings-screen');
    expect(await page.getByLabel('MySQL Password').getAttribute('type')).toBe('password');
    expect(await page.getByLabel('API Key').getAttribute('type')).toBe('password');
    await page.getByRole('button', { name: 'Edit' }).click();

    await page.getByLabel('MySQL Port').fill('70000');
    await page.getByLabel('Backup Time (HH:MM)').fill('');
    await page.getByLabel('Server IP').press('Enter');
    await page.getByText('Enter a port from 1 to 65535.').waitFor();
    expect(await focused(page)).toBe('input#f-mysqlPort');
    expect(await page.getByLabel('MySQL Port').getAttribute('aria-invalid')).toBe('true');
    expect(await mock(page).count('save_config')).toBe(0);

    await page.getByLabel('MySQL Port').fill('3307');
    await page.getByLabel('MySQL Port').press('Enter');
    await toast(page, 'Settings saved');
    const [call] = await mock(page).calls('save_config');
    const config = call.args.config as Record<string, Record<string, unknown>>;
    expect(config.mysql_port).toBe(3307);
    expect(config.mysql_password).toBe('ward-db-pass');
    expect(config.daemon).toEqual({
      port: 9090,
      api_key: 'local-key-1',
      backup_schedule: { enabled: true, interval_hours: 24, backup_type: 'full', backup_time: null },
      telemetry_interval_minutes: 15,
    });
    await expect.poll(() => page.getByRole('button', { name: 'Edit' }).count()).toBe(1);
    await page.close();
  });

  test('daemon service: Uninstall asks first and declining calls nothing; a failed Start shows its text in the section', async () => {
    const page = await open('/settings', { ...SETTINGS_DATA, start_daemon: { error: 'Unit zentrix-daemon.service not loaded' } });
    await settled(page, 'zx-settings-screen');
    const asked: string[] = [];
    page.removeAllListeners('dialog');
    page.on('dialog', (d) => {
      asked.push(d.message());
      void d.dismiss();
    });
    await page.getByRole('button', { name: 'Uninstall' }).click();
    await expect.poll(() => asked).toEqual(['Uninstall the daemon service? Backups, telemetry, and watchdog will stop.']);
    expect(await mock(page).count('uninstall_daemon_service')).toBe(0);

    await page.getByRole('button', { name: 'Start', exact: true }).click();
    await page.locator('zx-settings-screen').getByRole('alert').getByText('Unit zentrix-daemon.service not loaded').waitFor();
    await page.close();
  });
});

describe('data seeding', () => {
  // One failure, one toast: what failed and why.
  test.each([
    ['Seed All', 'seed_data', 'Cannot connect to MySQL. Check database settings.', 'Seeding failed'],
    ['Finalise Templates', 'finalise_templates', 'Templates folder is empty', 'Finalise failed'],
  ])('%s that fails shows its failure once', async (button, command, error, failed) => {
    const page = await openShell(harness.session, harness.server.url, '/settings', { answers: { ...SETTINGS_DATA, [command]: { error } } });
    page.on('dialog', (d) => void d.accept());
    await settled(page, 'zx-settings-screen');
    await page.getByRole('button', { name: button }).click();
    await toast(page, `${failed}: ${error}`);
    await expect.poll(() => mock(page).count(command)).toBe(1);
    const mentions = (await toastsShown(page)).filter((t) => t.text.includes(error));
    expect(mentions).toHaveLength(1);
    if (command === 'seed_data') expect((await mock(page).calls('seed_data')).map((c) => c.args)).toEqual([{ db: true, templates: true }]);
    await page.close();
  });
});

describe('inbox', () => {
  test('a message selected twice is marked read once; its body is text, not markup', async () => {
    const page = await open('/inbox');
    await settled(page, 'zx-inbox-screen');
    const row = page.getByRole('button', { name: /New service account key/ });
    await row.click();
    await expect.poll(() => mock(page).calls('mark_message_read')).toEqual([expect.objectContaining({ args: { messageId: 'm1' } })]);
    expect(await row.getAttribute('aria-expanded')).toBe('true');
    await page.getByText('<b>not bold</b>', { exact: false }).waitFor();
    await row.click();
    expect(await row.getAttribute('aria-expanded')).toBe('false');
    await row.click();
    await frameDrawn(page);
    expect(await mock(page).count('mark_message_read')).toBe(1);
    await page.close();
  });

  test('Apply Config and Install Cert wait for the download; each sends the downloaded path', async () => {
    const page = await open('/inbox');
    await settled(page, 'zx-inbox-screen');

    await page.getByRole('button', { name: /New service account key/ }).click();
    const install = page.getByRole('button', { name: 'Install Cert hospital-ca.crt' });
    expect(await install.isDisabled()).toBe(true);
    expect(await page.getByRole('button', { name: /^Apply Config/ }).count()).toBe(0);
    expect(await page.getByText('1.5 KB').count()).toBe(1);
    await page.getByRole('button', { name: 'Download hospital-ca.crt' }).click();
    await toast(page, 'Downloaded to /var/lib/zentrix/inbox/hospital-ca.crt');
    await expect.poll(() => install.isDisabled()).toBe(false);
    await install.click();
    await toast(page, 'Certificate installed');
    expect((await mock(page).calls('install_certificate')).map((c) => c.args)).toEqual([{ filePath: '/var/lib/zentrix/inbox/hospital-ca.crt' }]);

    await page.getByRole('button', { name: /Updated ward settings/ }).click();
    const apply = page.getByRole('button', { name: 'Apply Config wards.json' });
    expect(await apply.isDisabled()).toBe(true);
    expect(await page.getByText('2.3 MB').count()).toBe(1);
    expect(await page.getByRole('button', { name: /(Apply Config|Install Cert) readme\.txt/ }).count()).toBe(0);
    await mock(page).set('download_attachment', { value: { success: false, file_path: null, error: 'denied' } });
    await page.getByRole('button', { name: 'Download wards.json' }).click();
    await toast(page, 'Download failed');
    expect(await apply.isDisabled()).toBe(true);
    expect((await mock(page).calls('download_attachment')).at(-1)?.args).toEqual({ messageId: 'm2', attachmentIndex: 0, fileUrl: 'gs://zelv-inbox/m2/wards.json' });
    expect(await mock(page).count('apply_config_file')).toBe(0);
    await page.close();
  });
});

describe('performance', () => {
  test('min 512 above max 256 warns at the field and sends nothing', async () => {
    const page = await open('/performance');
    await settled(page, 'zx-performance-screen');
    await page.getByRole('button', { name: 'Edit' }).click();
    await page.getByLabel('Min heap of ORV (MB)').fill('512');
    await page.getByLabel('Max heap of ORV (MB)').fill('256');
    await page.getByLabel('Max heap of ORV (MB)').press('Enter');
    await toast(page, 'ORV: minimum heap cannot exceed maximum heap.');
    expect(await focused(page)).toBe('input#min-zelv-orv');
    await frameDrawn(page);
    expect(await mock(page).count('save_performance_config')).toBe(0);
    await page.close();
  });

  test('a plan that does not fit: the part past the RAM in red and "Over budget"', async () => {
    const over = { ...PLAN, total_ram_mb: 8192, allocated_mb: 3584, headroom_mb: -2644, fits: false };
    const page = await open('/performance', { ...SETTINGS_DATA, get_performance_plan: { value: over } });
    await settled(page, 'zx-performance-screen');
    await page.getByText('Over budget 2.6 GB').waitFor();
    const red = page.locator('zx-performance-screen svg.budget rect.over');
    expect(Number(await red.getAttribute('x'))).toBeCloseTo((8192 / (7252 + 3584)) * 1000, 3);
    expect(Number(await red.getAttribute('width'))).toBeCloseTo((2644 / (7252 + 3584)) * 1000, 3);
    expect(await page.getByRole('row', { name: /Unallocated/ }).textContent()).toContain('0 %');
    await page.screenshot({ path: 'test-results/screen-performance-over-budget.png' });
    await page.close();
  });

  test('a refused option shows the text at its row; Reset to auto sends the reset plan', async () => {
    const refusal = 'extra_flags of zelv-orv: `-javaagent:/tmp/a.jar` is not allowed (it runs a command or loads code into the JVM)';
    const page = await open('/performance', { ...SETTINGS_DATA, save_performance_config: { error: refusal } });
    await settled(page, 'zx-performance-screen');
    await page.getByRole('button', { name: 'Edit' }).click();
    typedValues(page, '-javaagent:/tmp/a.jar');
    await page.getByLabel('Extra JVM options of ORV').fill('-javaagent:/tmp/a.jar');
    await page.getByRole('button', { name: 'Save' }).click();
    const alert = page.locator('zx-performance-screen tr.row-error');
    await alert.getByText(refusal).waitFor();
    expect(await focused(page)).toBe('input#flags-zelv-orv');
    const [call] = await mock(page).calls('save_performance_config');
    const sent = call.args.performance as { auto_tune: boolean; services: Record<string, { extra_flags: string[] }> };
    expect(sent.auto_tune).toBe(false);
    expect(sent.services['zelv-orv'].extra_flags).toEqual(['-javaagent:/tmp/a.jar']);

    await page.getByRole('button', { name: 'Cancel' }).click();
    await mock(page).set('save_performance_config', SETTINGS_DATA.save_performance_config);
    await page.getByRole('button', { name: 'Reset to auto' }).click();
    await toast(page, 'Sizing handed back to Zentrix.');
    expect((await mock(page).calls('save_performance_config')).at(-1)?.args).toEqual({
      performance: { enabled: true, auto_tune: true, exit_on_oom: false, reserves: null, services: {} },
    });
    await page.close();
  });
});

describe('Setup HTTPS says configured only when the certificate was made', () => {
  const notConfigured = { value: { configured: false, cert_path: null, ca_download_url: null } };
  const configured = SETTINGS_DATA.get_tls_status;
  test.each([
    ['the step fails', { error: 'mkcert is not installed: TLS setup skipped' }, notConfigured, 'HTTPS was not set up: mkcert is not installed: TLS setup skipped'],
    ['the step answers but nothing was made', { value: null }, notConfigured, 'HTTPS was not set up: no certificate was made.'],
    ['the step reports a failure', { value: { success: false, message: 'mkcert failed (exit 1)' } }, notConfigured, 'HTTPS was not set up: mkcert failed (exit 1)'],
    ['the certificate was made', { value: null }, configured, null],
  ] as [string, MockAnswer, MockAnswer, string | null][])('%s', async (_, answer, after, error) => {
    const page = await open('/settings', { ...SETTINGS_DATA, get_tls_status: notConfigured, setup_tls: answer });
    const settings = page.locator('zx-settings-screen');
    await settled(page, 'zx-settings-screen');
    await mock(page).set('get_tls_status', after);
    await settings.getByRole('button', { name: 'Setup HTTPS' }).click();
    const panel = settings.locator('section.panel').filter({ has: page.getByRole('heading', { name: 'HTTPS / TLS' }) });
    if (error) {
      await panel.getByRole('alert').getByText(error).waitFor();
      expect(await panel.getByText('HTTPS not configured').count()).toBe(1);
      await frameDrawn(page);
      await page.screenshot({ path: 'test-results/settings-https-failed.png' });
    } else {
      await toast(page, 'Done:HTTPS configured. Restart Nginx to apply.');
      await panel.getByText('HTTPS configured').waitFor();
      expect(await panel.getByRole('alert').count()).toBe(0);
    }
    const shown = await page.evaluate(() => (window as unknown as { __zentrixToasts?: { text: string }[] }).__zentrixToasts ?? []);
    expect(shown.some((t) => t.text.includes('HTTPS configured.')), 'success toast').toBe(!error);
    await page.close();
  });
});

// The chip says what the status says: green only for a configuration without problems.
test.each([
  ['no problems', [], 'HTTPS configured', 'ok'],
  ['an expired certificate', ['the certificate expired on 2026-01-01; run the HTTPS setup again for a new one'], 'HTTPS configured, with problems', 'bad'],
] as [string, string[], string, string][])('HTTPS status with %s', async (_, problems, chip, level) => {
  const status = { ...(SETTINGS_DATA.get_tls_status.value as object), configured: true, problems };
  const page = await open('/settings', { ...SETTINGS_DATA, get_tls_status: { value: status } });
  await settled(page, 'zx-settings-screen');
  const panel = page.locator('zx-settings-screen section.panel').filter({ has: page.getByRole('heading', { name: 'HTTPS / TLS' }) });
  const shown = panel.locator('.chip');
  await expect.poll(() => shown.textContent()).toBe(chip);
  expect(await shown.getAttribute('class')).toBe(`chip ${level}`);
  expect(await panel.getByRole('alert').allTextContents()).toEqual(problems);
  await page.close();
});
