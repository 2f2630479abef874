// The actions of the screens that the other specs leave alone: each is clicked once, as a
// person would, and the call the page sends is checked here for its arguments. The calls
// are recorded with the rest, so the contract test replays these through the program's
// real commands too (tests/contract): every command the page can send reaches them.
import { describe, expect, test } from 'vitest';
import type { Page } from 'playwright-core';

import { typedValues } from '../support/browser';
import { dialogs, menu, mock, noLoading, openShell } from '../support/shell-page';
import { usePageHarness } from '../support/remote-harness';
import { BACKUPS, DATA, NATIVE_SERVICES } from '../support/screen-data';
import { SETTINGS_DATA } from '../support/settings-data';
import { SETUP_ANSWERS } from '../support/setup-data';
import type { MockAnswer } from '../../src/bridge/mock';

const harness = usePageHarness();

const update = (service: string, latest: string) => ({
  service,
  current_version: '1.4.0',
  latest_version: latest,
  update_available: true,
  release_date: '2026-12-02',
  changelog: '',
  size_mb: 80,
});

const UPDATES: Record<string, MockAnswer> = {
  ...DATA,
  check_service_updates: { value: [update('zelv-orv', '1.5.0')] },
  update_docker_service: { value: { success: true, message: 'Updated' } },
  update_native_service: { value: { success: true, message: 'Updated' } },
  rollback_docker_service: { value: { success: true, message: 'Rolled back' } },
  download_service_jar: { value: { size_mb: 80 } },
  download_zentrix_update: { value: { size_mb: 48.5 } },
  download_and_install_zentrix_update: { value: 'Installed' },
};

const NATIVE: Record<string, MockAnswer> = {
  ...DATA,
  get_deployment_mode: { value: 'native' },
  get_services: { value: NATIVE_SERVICES },
  check_service_update: { value: { update_available: true } },
  download_service_update: { value: null },
  apply_service_update: { value: null },
  discard_service_update: { value: null },
  rollback_native_service: { value: { ok: true } },
};

const SETTINGS: Record<string, MockAnswer> = {
  ...SETTINGS_DATA,
  sync_config_to_cloud: { value: null },
  pull_settings: { value: { hospital_info: { name: 'Ward Hospital', city: null } } },
  read_daemon_log: { value: 'daemon started' },
  validate_lan_path: { value: null },
  install_daemon_service: { value: 'Installed' },
  uninstall_daemon_service: { value: 'Uninstalled' },
  stop_daemon: { value: 'Stopped' },
  restart_daemon: { value: 'Restarted' },
  generate_client_setup_script: { value: 'echo setup' },
  generate_nginx_https_config: { value: 'server {}' },
  finalise_templates: { value: { uploaded: 1, errors: [] } },
  check_template_updates: { value: [{ path: 'reports/invoice.jrxml', status: 'changed' }] },
  apply_template_updates: { value: { applied: 1, errors: [] } },
};

const button = (page: Page, name: string) => page.getByRole('button', { name, exact: true }).click();
const menuItem = async (page: Page, of: string, item: string) => (await menu(page, of)).getByRole('menuitem', { name: item }).click();

interface Action {
  screen: [path: string, tag: string];
  answers: Record<string, MockAnswer>;
  // What a person does; confirmations are accepted.
  act: (page: Page) => Promise<void>;
  // Each call the action must send, with its arguments.
  sends: [command: string, args: Record<string, unknown>][];
}

const ACTIONS: Record<string, Action> = {
  'services: restart a docker row by its container': {
    screen: ['/services', 'zx-services-screen'],
    answers: DATA,
    act: (page) => menuItem(page, 'More actions for ORV', 'Restart'),
    sends: [['restart_service', { name: 'zelv-orv-2' }]],
  },
  'services: a native update checked, downloaded and discarded, then downloaded and installed': {
    screen: ['/services', 'zx-services-screen'],
    answers: NATIVE,
    act: async (page) => {
      await menuItem(page, 'More actions for ORV', 'Check for update');
      await button(page, 'Update ORV');
      await button(page, 'Discard ORV update');
      await page.getByRole('button', { name: 'Discard ORV update' }).waitFor({ state: 'detached' });
      await menuItem(page, 'More actions for ORV', 'Check for update');
      await button(page, 'Update ORV');
      await button(page, 'Install ORV');
    },
    sends: [
      ['check_service_update', { serviceName: 'zelv-orv' }],
      ['download_service_update', { serviceName: 'zelv-orv' }],
      ['discard_service_update', { serviceName: 'zelv-orv' }],
      ['apply_service_update', { serviceName: 'zelv-orv' }],
    ],
  },
  'services: a native row rolled back and its process killed': {
    screen: ['/services', 'zx-services-screen'],
    answers: NATIVE,
    act: async (page) => {
      await menuItem(page, 'More actions for ORV', 'Roll back');
      await page.getByText('Rolled back').waitFor();
      await menuItem(page, 'More actions for ORV', 'Kill process');
    },
    sends: [
      ['rollback_native_service', { serviceName: 'zelv-orv' }],
      ['kill_process_by_pid', { pid: 4242 }],
    ],
  },
  'updates: the program downloaded, then installed; a docker service updated, its JAR fetched, rolled back': {
    screen: ['/updates', 'zx-updates-screen'],
    answers: UPDATES,
    act: async (page) => {
      for (const name of ['Download', 'Download & Install', 'Update ORV', 'Download ORV JAR', 'Rollback ORV']) {
        const control = page.getByRole('button', { name, exact: true });
        await expect.poll(() => control.isEnabled()).toBe(true);
        await control.click();
      }
    },
    sends: [
      ['download_zentrix_update', {}],
      ['download_and_install_zentrix_update', {}],
      ['update_docker_service', { serviceName: 'zelv-orv', newTag: '1.5.0' }],
      ['download_service_jar', { serviceName: 'zelv-orv', version: '1.5.0' }],
      ['rollback_docker_service', { serviceName: 'zelv-orv' }],
    ],
  },
  'updates: a native service updated from its build': {
    screen: ['/updates', 'zx-updates-screen'],
    answers: { ...UPDATES, get_deployment_mode: { value: 'native' } },
    act: async (page) => {
      const control = page.getByRole('button', { name: 'Update ORV', exact: true });
      await expect.poll(() => control.isEnabled()).toBe(true);
      await control.click();
    },
    sends: [['update_native_service', { serviceName: 'zelv-orv' }]],
  },
  'backups: a backup restored; the binlogs shipped to the LAN': {
    screen: ['/backups', 'zx-backups-screen'],
    answers: DATA,
    act: async (page) => {
      await page.getByRole('button', { name: /^Restore / }).first().click();
      await button(page, 'Ship to LAN Now');
    },
    sends: [
      ['restore_backup', { backupId: BACKUPS[0].id, allowPartial: false }],
      ['ship_binlogs_lan', {}],
    ],
  },
  'dashboard: the speed test': {
    screen: ['/dashboard', 'zx-dashboard-screen'],
    answers: DATA,
    act: (page) => button(page, 'Speed test'),
    sends: [['run_speed_test', {}]],
  },
  'inbox: a config attachment downloaded and applied': {
    screen: ['/inbox', 'zx-inbox-screen'],
    answers: { ...SETTINGS_DATA, download_attachment: { value: { success: true, file_path: '/var/lib/zentrix/inbox/wards.json', error: null } } },
    act: async (page) => {
      await page.getByRole('button', { name: /Updated ward settings/ }).click();
      await button(page, 'Download wards.json');
      const apply = page.getByRole('button', { name: 'Apply Config wards.json' });
      await expect.poll(() => apply.isEnabled()).toBe(true);
      await apply.click();
    },
    sends: [['apply_config_file', { filePath: '/var/lib/zentrix/inbox/wards.json' }]],
  },
  'settings: sync both ways, the LAN path checked, the daemon log, the HTTPS texts': {
    screen: ['/settings', 'zx-settings-screen'],
    answers: SETTINGS,
    act: async (page) => {
      await button(page, 'Sync to Cloud');
      await button(page, 'Pull from Cloud');
      await page.getByText('Ward Hospital', { exact: true }).waitFor();
      // The pull says what it did.
      await page.getByText(/Pulled from the cloud record \(Ward Hospital\)/).waitFor();
      await button(page, 'Load Log');
      await button(page, 'Edit');
      typedValues(page, '/mnt/lan-backups');
      await page.getByLabel('LAN Path').fill('/mnt/lan-backups');
      await button(page, 'Validate');
      await button(page, 'Cancel');
      await button(page, 'Client Setup Script');
      const nginx = page.getByRole('button', { name: 'Nginx Config', exact: true });
      await expect.poll(() => nginx.isEnabled()).toBe(true);
      await nginx.click();
    },
    sends: [
      ['sync_config_to_cloud', {}],
      ['pull_settings', {}],
      ['read_daemon_log', { lines: 100 }],
      ['validate_lan_path', { path: '/mnt/lan-backups' }],
      ['generate_client_setup_script', {}],
      ['generate_nginx_https_config', {}],
    ],
  },
  "settings: the daemon's service installed, stopped, restarted and uninstalled": {
    screen: ['/settings', 'zx-settings-screen'],
    answers: SETTINGS,
    act: async (page) => {
      for (const name of ['Install Service', 'Stop', 'Restart', 'Uninstall']) {
        const control = page.getByRole('button', { name, exact: true });
        await expect.poll(() => control.isEnabled()).toBe(true);
        await control.click();
      }
    },
    sends: [
      ['install_daemon_service', {}],
      ['stop_daemon', {}],
      ['restart_daemon', {}],
      ['uninstall_daemon_service', {}],
    ],
  },
  'settings: the templates finalised, checked and applied': {
    screen: ['/settings', 'zx-settings-screen'],
    answers: SETTINGS,
    act: async (page) => {
      await button(page, 'Finalise Templates');
      const check = page.getByRole('button', { name: 'Check for Updates', exact: true });
      await expect.poll(() => check.isEnabled()).toBe(true);
      await check.click();
      const apply = page.getByRole('button', { name: 'Apply (overwrite local)', exact: true });
      await expect.poll(() => apply.isEnabled()).toBe(true);
      await apply.click();
    },
    sends: [
      ['finalise_templates', {}],
      ['check_template_updates', {}],
      ['apply_template_updates', {}],
    ],
  },
  'setup: reset': {
    screen: ['/setup', 'zx-setup-screen'],
    answers: { ...SETUP_ANSWERS, setup_reset: { value: 'Setup reset' } },
    act: (page) => button(page, 'Reset Setup'),
    sends: [['setup_reset', {}]],
  },
};

describe('actions the page sends with its own arguments', () => {
  for (const [title, action] of Object.entries(ACTIONS)) {
    test(title, async () => {
      const [path, tag] = action.screen;
      const page = await openShell(harness.session, harness.server.url, path, { answers: action.answers });
      dialogs(page, true);
      await noLoading(page, tag);
      await action.act(page);
      for (const [command, args] of action.sends) {
        await expect.poll(() => mock(page).calls(command).then((calls) => calls.map((c) => c.args)), { message: command }).toContainEqual(args);
      }
      await page.close();
    });
  }
});
