import { describe, expect, test } from 'vitest';
import type { Page } from 'playwright-core';

import { typedValues } from '../support/browser';
import { checkScreen, configAnswer, dialogs, mock, noLoading, openShell, screenText } from '../support/shell-page';
import { usePageHarness } from '../support/remote-harness';
import { noToastShown, toastShown, toastsShown } from '../support/toasts';
import { DEV_ANSWERS, type MockAnswer } from '../../src/bridge/mock';

// The tool screens with the stand-in bridge: a server with a history, and the same server new.
const harness = usePageHarness();

const AUDIT = [
  { command: 'df -h', exit_code: 0, duration_ms: 12, timestamp: '2026-12-15T10:02:00Z', success: true },
  { command: 'docker ps', exit_code: 1, duration_ms: 1530, timestamp: '2026-12-15T10:01:00Z', success: false },
];

const AUTH_ROWS = [
  { id: 2, configKey: 'sms.enabled', configValue: 'true', configType: 'boolean', category: 'shared', description: null },
  { id: 1, configKey: 'app.banner', configValue: '<b>Ward 4</b>', configType: null, category: null, description: null },
  { id: 3, configKey: 'mail.host', configValue: 'smtp.ward.local', configType: 'STRING', category: 'mail', description: null },
];

const MODULES = { auth: true, brindle: false, bridge: false, comm: false, counter: false, integration: false, jomble: true, orv: true, ostrel: true, pacs: false, pelvan: true, realtime: false, tarvik: false, vendral: false };

const config = (over: Record<string, unknown> = {}): MockAnswer => ({
  value: { ...(DEV_ANSWERS.get_config.value as object), mysql_password: 's3cret', docker_compose_path: '/opt/zelv/docker/docker-compose.yml', ...over },
});

const DATA: Record<string, MockAnswer> = {
  get_config: config(),
  get_allowed_shell_commands: { value: ['docker ps', 'docker stats', 'df -h', 'free -m', 'uptime', 'top -bn1'] },
  get_shell_audit_log: { value: AUDIT },
  execute_shell_command: { value: { command: 'uptime', stdout: ' 10:00:00 up 3 days <b>load</b>\n', stderr: '', exit_code: 0, duration_ms: 8 } },
  auth_config_list: { value: AUTH_ROWS },
  auth_config_update: { value: null },
  auth_config_delete: { value: null },
  auth_config_refresh: { value: null },
  get_service_modules: { value: MODULES },
  download_compose_template: { value: { downloaded: ['core.yml', 'auth.yml', 'orv.yml'], skipped: [], fragments_dir: '/opt/zelv/docker/fragments' } },
  assemble_compose_file: { value: 'services:\n  auth:\n    image: zelv-auth:{{AUTH_TAG}}\n' },
  get_compose_content: { value: 'services: {}\n' },
  download_env_templates: { value: { files_downloaded: ['general.env'], files_skipped: ['orv.env'], env_dir: '/opt/zelv/docker/env' } },
  get_env_files: {
    value: [
      { name: 'general.env', content: 'DB_PASSWORD={{MYSQL_PASSWORD}}\n' },
      { name: 'orv.env', content: 'HOSPITAL={{HOSPITAL_CODE}}\n' },
    ],
  },
  substitute_compose_variables: { value: 'filled\n' },
  save_compose_content: { value: '/opt/zelv/docker/docker-compose.yml' },
  save_env_file: { value: '/opt/zelv/docker/env/x.env' },
  upload_compose_to_cloud: { value: { success: true, gcs_path: 'gs://b/DEMO01/setup-files/docker/docker-compose.yml' } },
  upload_env_files_to_cloud: { value: { success: true, files_uploaded: ['general.env', 'orv.env'] } },
  seed_master_data: {
    value: {
      sections: [
        { name: 'radiology_ct', created: 12, skipped: 3, errors: [] },
        { name: 'radiology_mri', created: 8, skipped: 0, errors: [] },
      ],
    },
  },
};

const EMPTY: Record<string, MockAnswer> = {
  ...DATA,
  get_allowed_shell_commands: { value: [] },
  get_shell_audit_log: { value: [] },
  auth_config_list: { value: [] },
  get_service_modules: { value: Object.fromEntries(Object.keys(MODULES).map((k) => [k, false])) },
  download_compose_template: { value: { downloaded: [], skipped: [], fragments_dir: '' } },
  assemble_compose_file: { value: '' },
  get_compose_content: { error: 'Docker compose file not found' },
  download_env_templates: { value: { files_downloaded: [], files_skipped: [], env_dir: '' } },
  get_env_files: { value: [] },
};

const SCREENS = [
  ['/remote-shell', 'zx-remote-shell-screen'],
  ['/auth-config', 'zx-auth-config-screen'],
  ['/compose', 'zx-compose-screen'],
  ['/master-data', 'zx-master-data-screen'],
] as const;

async function open(path: string, answers: Record<string, MockAnswer> = DATA, viewport = { width: 1280, height: 800 }): Promise<Page> {
  const page = await openShell(harness.session, harness.server.url, path, { answers, viewport });
  page.on('dialog', (d) => void d.dismiss());
  return page;
}

// A toast whose message is exactly the text (after its severity word).
const toast = (page: Page, text: string) => toastShown(page, new RegExp(`:${text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`));
const focusedId = (page: Page) =>
  page.evaluate(() => {
    let el = document.activeElement as Element | null;
    while (el?.shadowRoot?.activeElement) el = el.shadowRoot.activeElement;
    return el?.id ?? '';
  });

describe('every tool screen with data and empty', () => {
  for (const [path, tag] of SCREENS) {
    for (const [kind, answers] of [
      ['data', DATA],
      ['empty', EMPTY],
    ] as const) {
      test(`${path} ${kind}: axe, no horizontal scroll at 1024x600, screenshot`, async () => {
        const page = await open(path, answers, { width: 1024, height: 600 });
        await noLoading(page, tag);
        if (path === '/master-data' && kind === 'data') {
          await page.getByRole('button', { name: 'Seed Radiology Services' }).click();
          await page.getByRole('cell', { name: 'radiology_mri' }).waitFor();
        }
        if (path === '/remote-shell' && kind === 'data') {
          await page.getByRole('button', { name: 'Allowed Commands' }).click();
          await page.getByRole('button', { name: 'uptime', exact: true }).click();
          await page.getByRole('heading', { name: 'Output' }).waitFor();
        }
        await checkScreen(page, `screen${path.replace('/', '-')}-${kind}`);
        await page.close();
      });
    }
  }
});

describe('remote shell', () => {
  test('Enter runs the trimmed command; output as text with exit and duration; the audit reloads', async () => {
    const page = await open('/remote-shell');
    await noLoading(page, 'zx-remote-shell-screen');
    const field = page.getByRole('textbox', { name: 'Command' });
    await field.press('Enter');
    expect(await mock(page).count('execute_shell_command')).toBe(0);
    await field.fill('  uptime  ');
    await field.press('Enter');
    const output = page.getByLabel('Command output');
    await expect.poll(() => output.textContent()).toBe(' 10:00:00 up 3 days <b>load</b>\n');
    expect(await mock(page).calls('execute_shell_command').then((c) => c.map((x) => x.args))).toEqual([{ command: 'uptime' }]);
    expect(await screenText(page, 'zx-remote-shell-screen')).toMatch(/exit 0\s*8 ms/);
    await expect.poll(() => mock(page).count('get_shell_audit_log')).toBe(2);
    expect(await page.getByRole('row').filter({ hasText: 'docker ps' }).getByRole('cell').allTextContents()).toEqual([
      expect.any(String),
      'docker ps',
      '1',
      '1.5 s',
    ]);

    await mock(page).set('execute_shell_command', { value: { command: 'free -m', stdout: '', stderr: '', exit_code: 0, duration_ms: 3 } });
    await page.getByRole('group', { name: 'Quick commands' }).getByRole('button', { name: 'free -m' }).click();
    await expect.poll(() => output.textContent()).toBe('No output');
    expect(await field.inputValue()).toBe('free -m');
    expect((await mock(page).calls('execute_shell_command')).at(-1)?.args).toEqual({ command: 'free -m' });
    await page.close();
  });

  test('a refused command shows its text at the field, which gets the focus; no toast', async () => {
    const page = await open('/remote-shell', { ...DATA, execute_shell_command: { error: 'Validation failed: Command not allowed: rm -rf /' } });
    await noLoading(page, 'zx-remote-shell-screen');
    const field = page.getByRole('textbox', { name: 'Command' });
    typedValues(page, 'rm -rf /');
    await field.fill('rm -rf /');
    await page.getByRole('button', { name: 'Execute' }).click();
    await page.getByText('Validation failed: Command not allowed: rm -rf /').waitFor();
    expect(await field.getAttribute('aria-invalid')).toBe('true');
    expect(await field.evaluate((el) => el.getAttribute('aria-describedby'))).toBe('command-error');
    await expect.poll(() => focusedId(page)).toBe('command');
    await noToastShown(page, 'Validation failed');
    await expect.poll(() => mock(page).count('get_shell_audit_log')).toBe(2);
    await page.close();
  });
});

describe('auth config', () => {
  test('sorted rows, filter and count, edit saves value and type with the row category', async () => {
    const page = await open('/auth-config');
    await noLoading(page, 'zx-auth-config-screen');
    const keys = () => page.locator('zx-auth-config-screen tbody tr td:first-child').allTextContents();
    expect(await keys()).toEqual(['app.banner', 'mail.host', 'sms.enabled']);
    // Values are text, not markup.
    expect(await page.getByRole('cell', { name: '<b>Ward 4</b>' }).count()).toBe(1);
    await page.getByRole('searchbox', { name: 'Filter' }).fill('MAIL');
    expect(await keys()).toEqual(['mail.host']);
    await page.getByText('1 rows').waitFor();
    await page.getByRole('searchbox', { name: 'Filter' }).fill('nothing-like-it');
    await page.getByText('No matching config entries').waitFor();
    await page.getByRole('searchbox', { name: 'Filter' }).fill('');

    await page.getByRole('button', { name: 'Edit sms.enabled' }).click();
    await expect.poll(() => focusedId(page)).toBe('edit-value');
    expect(await page.getByRole('combobox', { name: 'Type of sms.enabled' }).inputValue()).toBe('BOOLEAN');
    await page.getByRole('textbox', { name: 'Value of sms.enabled' }).fill('false');
    await page.getByRole('button', { name: 'Save' }).click();
    await toast(page, 'sms.enabled saved');
    expect((await mock(page).calls('auth_config_update')).map((c) => c.args)).toEqual([{ key: 'sms.enabled', value: 'false', configType: 'BOOLEAN', category: 'shared' }]);
    expect(await page.getByRole('row').filter({ hasText: 'sms.enabled' }).getByRole('cell').nth(1).textContent()).toBe('false');

    await page.getByRole('button', { name: 'Edit app.banner' }).click();
    await page.getByRole('button', { name: 'Save' }).click();
    await toast(page, 'app.banner saved');
    expect((await mock(page).calls('auth_config_update')).at(-1)?.args).toEqual({ key: 'app.banner', value: '<b>Ward 4</b>', configType: 'STRING' });
    await page.close();
  });

  test('delete asks first: declined calls nothing, accepted deletes; failures toast', async () => {
    const page = await open('/auth-config');
    await noLoading(page, 'zx-auth-config-screen');
    let seen = dialogs(page, false);
    await page.getByRole('button', { name: 'Delete mail.host' }).click();
    expect(seen).toEqual(['Delete "mail.host"? Services that expect this key at boot may fail to start.']);
    expect(await mock(page).count('auth_config_delete')).toBe(0);
    seen = dialogs(page, true);
    await page.getByRole('button', { name: 'Delete mail.host' }).click();
    await toast(page, 'mail.host deleted');
    expect((await mock(page).calls('auth_config_delete')).map((c) => c.args)).toEqual([{ key: 'mail.host' }]);
    expect(await page.getByRole('button', { name: 'Delete mail.host' }).count()).toBe(0);

    // One failure, one toast: what failed and why.
    await mock(page).set('auth_config_delete', { error: 'Auth service answered HTTP 500' });
    await page.getByRole('button', { name: 'Delete sms.enabled' }).click();
    await toast(page, 'Delete failed: Auth service answered HTTP 500');
    await mock(page).set('auth_config_refresh', { error: 'Auth service unreachable' });
    await page.getByRole('button', { name: 'Refresh cache' }).click();
    await toast(page, 'Refresh failed: Auth service unreachable');
    const failures = (await toastsShown(page)).map((t) => t.text.slice(t.text.indexOf(':') + 1)).filter((t) => /failed|Auth service/.test(t));
    expect(failures).toEqual(['Delete failed: Auth service answered HTTP 500', 'Refresh failed: Auth service unreachable']);
    await page.close();
  });

  test('new key: a blank key is refused at its field; Enter creates and reloads', async () => {
    const page = await open('/auth-config');
    await noLoading(page, 'zx-auth-config-screen');
    await page.getByRole('button', { name: 'New key' }).click();
    const key = page.getByRole('textbox', { name: 'Key' });
    await expect.poll(() => focusedId(page)).toBe('new-key');
    expect(await page.getByRole('textbox', { name: 'Category' }).inputValue()).toBe('shared');
    expect(await page.getByRole('combobox', { name: 'Type' }).inputValue()).toBe('STRING');
    await key.fill('   ');
    await key.press('Enter');
    await page.getByText('Enter a key.').waitFor();
    expect(await key.getAttribute('aria-invalid')).toBe('true');
    expect(await mock(page).count('auth_config_update')).toBe(0);

    await key.fill(' feature.myFlag ');
    await page.getByRole('textbox', { name: 'Value' }).fill('on');
    await key.press('Enter');
    await toast(page, 'feature.myFlag created');
    expect((await mock(page).calls('auth_config_update')).map((c) => c.args)).toEqual([{ key: 'feature.myFlag', value: 'on', configType: 'STRING', category: 'shared' }]);
    await expect.poll(() => mock(page).count('auth_config_list')).toBe(2);
    await page.close();
  });

  test('a failing list shows "Could not load config" with its text and Try again', async () => {
    const page = await open('/auth-config', { ...DATA, auth_config_list: { error: 'Auth service unreachable' } });
    await page.getByText('Could not load config: Auth service unreachable').waitFor();
    await mock(page).set('auth_config_list', { value: AUTH_ROWS });
    await page.getByRole('button', { name: 'Try again' }).click();
    await page.getByRole('cell', { name: 'mail.host', exact: true }).waitFor();
    await page.close();
  });
});

describe('compose editor', () => {
  test('opening assembles the enabled modules; the settings fill the variables; the password is hidden', async () => {
    const page = await open('/compose', { ...DATA, get_config: config({ hospital_code: 'ab12' }) });
    await noLoading(page, 'zx-compose-screen');
    await page.getByText('Downloaded 3 fragments, assembled from 5 services | 1 env files downloaded').waitFor();
    expect((await mock(page).calls('assemble_compose_file')).map((c) => c.args)).toEqual([{ modules: MODULES }]);
    expect(await page.getByRole('textbox', { name: 'Content of docker-compose.yml' }).inputValue()).toBe('services:\n  auth:\n    image: zelv-auth:{{AUTH_TAG}}\n');
    const password = page.getByLabel('MySQL Password');
    expect(await password.getAttribute('type')).toBe('password');
    expect(await password.inputValue()).toBe('s3cret');
    expect(await page.getByLabel('Logo URL').inputValue()).toBe('');
    expect(await page.getByLabel('Integration Tag').inputValue()).toBe('latest');

    await page.getByRole('button', { name: 'Populate Defaults' }).click();
    await toast(page, 'Barcode defaults populated');
    for (const [label, value] of [
      ['Inventory Prefix', 'AB1'],
      ['PPIN Prefix', 'AB1'],
      ['Pathology Prefix', ''],
      ['Employee Prefix', 'EMP'],
      ['Sale Invoice Prefix', '2526S'],
      ['Return Invoice Prefix', '2526R'],
    ])
      expect(await page.getByLabel(label, { exact: true }).inputValue()).toBe(value);

    await page.getByRole('tab', { name: 'docker-compose.yml' }).press('ArrowRight');
    expect(await page.getByRole('textbox', { name: 'Content of general.env' }).inputValue()).toBe('DB_PASSWORD={{MYSQL_PASSWORD}}\n');
    await page.close();
  });

  test('apply fills every file; save writes each; upload saves first, then sends both', async () => {
    const page = await open('/compose');
    await noLoading(page, 'zx-compose-screen');
    await page.getByRole('tab', { name: 'orv.env' }).click();
    await page.getByRole('textbox', { name: 'Content of orv.env' }).fill('HOSPITAL={{HOSPITAL_CODE}}\nEXTRA=1\n');
    await page.getByLabel('Hospital Name').fill('Ward Hospital');
    await page.getByLabel('Hospital Name').press('Enter');
    await toast(page, 'Variables applied to all files');
    const applied = await mock(page).calls('substitute_compose_variables');
    expect(applied.map((c) => c.args.content)).toEqual([
      'services:\n  auth:\n    image: zelv-auth:{{AUTH_TAG}}\n',
      'DB_PASSWORD={{MYSQL_PASSWORD}}\n',
      'HOSPITAL={{HOSPITAL_CODE}}\nEXTRA=1\n',
    ]);
    // Env files are named, so their values are written as they stand; the compose text is not.
    expect(applied.map((c) => c.args.envFile)).toEqual([undefined, 'general.env', 'orv.env']);
    expect(applied[0].args.variables).toMatchObject({ hospital_code: 'DEMO01', hospital_name: 'Ward Hospital', server_ip: '192.168.1.20', mysql_password: 's3cret', employee_prefix: 'EMP' });
    expect(Object.keys(applied[0].args.variables as object)).toHaveLength(25);
    expect(await page.getByRole('textbox', { name: 'Content of orv.env' }).inputValue()).toBe('filled\n');

    await page.getByRole('button', { name: 'Save All Locally' }).click();
    await toast(page, 'All files saved locally');
    expect((await mock(page).calls('save_compose_content')).map((c) => c.args)).toEqual([{ content: 'filled\n' }]);
    expect((await mock(page).calls('save_env_file')).map((c) => c.args.name)).toEqual(['general.env', 'orv.env']);

    await page.getByRole('button', { name: 'Save & Upload to Cloud' }).click();
    await toast(page, 'Uploaded compose + 2 env files to cloud');
    expect(await mock(page).count('save_compose_content')).toBe(2);
    expect(await mock(page).count('upload_env_files_to_cloud')).toBe(1);

    await mock(page).set('upload_compose_to_cloud', { error: 'Docker compose file not found. Save locally first.' });
    await page.getByRole('button', { name: 'Save & Upload to Cloud' }).click();
    await toast(page, 'Docker compose file not found. Save locally first. (Start Docker)');
    expect(await mock(page).count('upload_env_files_to_cloud')).toBe(1);

    await page.getByRole('button', { name: 'Reset' }).click();
    await toast(page, 'All files reset from disk');
    await page.getByRole('tab', { name: 'docker-compose.yml' }).click();
    expect(await page.getByRole('textbox', { name: 'Content of docker-compose.yml' }).inputValue()).toBe('services: {}\n');
    await page.close();
  });

  test('unreachable in native mode and in production mode, directly and from the menu', async () => {
    for (const over of [{ deployment_mode: 'native' as const }, { production_mode: true }]) {
      const page = await open('/compose', { ...DATA, get_config: configAnswer(over) });
      await page.waitForURL('**/dashboard');
      await page.evaluate(() => dispatchEvent(new CustomEvent('zx-navigate', { detail: '/compose' })));
      await page.waitForURL('**/dashboard');
      expect(await mock(page).count('download_compose_template')).toBe(0);
      await page.getByRole('button', { name: 'Show menu' }).click();
      await page.getByRole('button', { name: 'Advanced' }).click();
      expect(await page.getByRole('menuitem', { name: 'Compose' }).count()).toBe(0);
      await page.close();
    }
  });
});

describe('master data', () => {
  test('seeding sums the sections; errors point to the details; a failure shows its text', async () => {
    const page = await open('/master-data');
    await noLoading(page, 'zx-master-data-screen');
    await page.getByText('Nothing seeded in this session yet.').waitFor();
    await page.getByRole('button', { name: 'Seed Radiology Services' }).click();
    await toast(page, 'Radiology services seeded: 20 created, 3 skipped.');
    expect((await mock(page).calls('seed_master_data')).map((c) => c.args)).toEqual([{ radiology: true }]);

    await mock(page).set('seed_master_data', {
      value: { sections: [{ name: 'radiology_ct', created: 1, skipped: 0, errors: ['duplicate <b>code</b>', 'bad row'] }] },
    });
    await page.getByRole('button', { name: 'Seed Radiology Services' }).click();
    await toast(page, 'Seeded with 2 error(s) — see details below.');
    await page.getByText('duplicate <b>code</b>').waitFor();

    await mock(page).set('seed_master_data', { error: 'MySQL connection failed: Access denied' });
    await page.getByRole('button', { name: 'Seed Radiology Services' }).click();
    await page.locator('zx-master-data-screen zx-state[state="error"]').getByText('MySQL connection failed: Access denied').waitFor();
    await page.close();
  });
});
