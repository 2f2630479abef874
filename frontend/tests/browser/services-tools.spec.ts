import { describe, expect, test } from 'vitest';
import type { Page } from 'playwright-core';

import { seriousViolations } from '../support/axe';
import { dialogs, menu, mock, noLoading, openShell, screenText } from '../support/shell-page';
import { usePageHarness } from '../support/remote-harness';
import { DATA, NATIVE_SERVICES } from '../support/screen-data';
import type { MockAnswer } from '../../src/bridge/mock';

const harness = usePageHarness();

const jar = (file: string, sha: string) => ({
  file,
  short_sha: sha,
  built_at: '2026-11-30T09:00:00Z',
  java_version: '17',
  size_mb: 81.25,
  downloaded_at: '2026-12-01T10:00:00+00:00',
});

const MANIFEST = {
  service: 'zelv-orv',
  active: jar('zelv-orv_c3c3c3c.jar', 'c3c3c3c'),
  pending: null,
  history: [jar('zelv-orv_b2b2b2b.jar', 'b2b2b2b'), jar('zelv-orv_a1a1a1a.jar', 'a1a1a1a')],
  updated_at: '2026-12-01T10:00:00+00:00',
};

const NATIVE: Record<string, MockAnswer> = {
  ...DATA,
  get_deployment_mode: { value: 'Native' },
  get_services: { value: NATIVE_SERVICES },
  get_jar_manifest: { value: MANIFEST },
  list_locking_processes: {
    value: [
      { pid: 4242, name: 'java' },
      { pid: 777, name: '<b>helper</b>' },
      { pid: 778, name: '' },
    ],
  },
  rollback_native_service: { value: { ok: true } },
  rollback_native_service_to: { value: null },
  force_free_and_restart: { value: null },
};

async function open(answers: Record<string, MockAnswer> = NATIVE): Promise<Page> {
  const page = await openShell(harness.session, harness.server.url, '/services', { answers });
  page.on('dialog', (d) => void d.dismiss());
  await noLoading(page, 'zx-services-screen');
  return page;
}

// Opens ORV's build tools from its row menu, by mouse or by keys, and waits for both lists.
async function openTools(page: Page, keys = false) {
  if (keys) {
    await page.getByRole('button', { name: 'More actions for ORV' }).focus();
    for (const key of ['ArrowDown', 'End', 'ArrowUp', 'Enter']) await page.keyboard.press(key);
  } else await (await menu(page, 'More actions for ORV')).getByRole('menuitem', { name: 'Build tools' }).click();
  const dialog = page.getByRole('dialog', { name: 'ORV — build tools' });
  await dialog.waitFor();
  await page.waitForFunction(() => {
    const screen = document.querySelector('app-root')?.shadowRoot?.querySelector('zx-services-screen');
    const tools = screen?.shadowRoot?.querySelector('zx-build-tools-dialog');
    return !!tools?.shadowRoot && !tools.shadowRoot.querySelector('zx-state[state="loading"]');
  });
  return dialog;
}

// The dialog's line for the service's busy and outcome messages.
const status = (page: Page) => page.locator('zx-build-tools-dialog p.status').textContent();

describe('services: native build tools', () => {
  test('a pending build in the manifest marks the service staged when the screen opens', async () => {
    const page = await open({ ...NATIVE, get_jar_manifest: { value: { ...MANIFEST, pending: jar('zelv-orv_d4d4d4d.jar', 'd4d4d4d') } } });
    expect(await mock(page).calls('get_staged_update').then((c) => c.length)).toBeGreaterThan(0);
    await page.getByRole('button', { name: 'Install ORV' }).waitFor();
    expect(await screenText(page, 'zx-services-screen')).toContain('Ready to install');
    expect((await mock(page).calls('get_jar_manifest')).map((c) => c.args)).toContainEqual({ serviceName: 'zelv-orv' });
    await page.close();
  });

  test('the dialog from the keyboard: history table, holders as text, axe, Esc gives focus back to the menu', async () => {
    const page = await open();
    const dialog = await openTools(page, true);
    expect(await dialog.getByRole('table', { name: 'Earlier builds of ORV, newest first' }).getByRole('row').count()).toBe(3);
    await dialog.getByRole('button', { name: 'Roll back ORV to zelv-orv_a1a1a1a.jar' }).waitFor();
    expect(await dialog.textContent()).toContain('zelv-orv_c3c3c3c.jar · build c3c3c3c');
    const holders = dialog.getByRole('table', { name: "Processes holding ORV's JAR" });
    expect((await holders.getByRole('cell').allTextContents()).map((t) => t.trim())).toEqual(['4242', 'java', '777', '<b>helper</b>', '778', 'exited']);
    expect(await seriousViolations(page)).toEqual([]);
    await page.screenshot({ path: 'test-results/services-build-tools.png' });

    await page.keyboard.press('Escape');
    await expect.poll(() => dialog.count()).toBe(0);
    expect(
      await page.evaluate(() => {
        let el = document.activeElement as Element | null;
        while (el?.shadowRoot?.activeElement) el = el.shadowRoot.activeElement;
        return el?.getAttribute('aria-label');
      }),
    ).toBe('More actions for ORV');
    await page.close();
  });

  // One page per case: three pages in one test could outlast its time on a loaded machine.
  test.each([
    ['nothing recorded', { get_jar_manifest: { value: { ...MANIFEST, active: null, history: [] } }, list_locking_processes: { value: [] } }, ['No builds recorded for ORV yet.', "No process holds ORV's JAR."]],
    ['no earlier builds', { get_jar_manifest: { value: { ...MANIFEST, history: [] } } }, ['No earlier builds to roll back to.']],
    ['both loads failing', { get_jar_manifest: { error: 'Config not found' }, list_locking_processes: { error: 'scan failed' } }, ['Config not found', 'scan failed']],
  ] as [string, Record<string, MockAnswer>, string[]][])('loading failures and empty lists have their own texts: %s', async (_, answers, texts) => {
    const page = await open({ ...NATIVE, ...answers });
    const dialog = await openTools(page);
    for (const text of texts) await dialog.getByText(text).waitFor();
    await page.close();
  });

  test('declining a confirmation calls nothing and leaves no message', async () => {
    const page = await open();
    const dialog = await openTools(page);
    const cases = [
      ['Roll back to previous version of ORV', 'Roll back ORV to the previous version?', 'rollback_native_service'],
      ['Roll back ORV to zelv-orv_b2b2b2b.jar', 'Roll back ORV to zelv-orv_b2b2b2b.jar?', 'rollback_native_service_to'],
      ['Force restart ORV', "Force-kill every process holding ORV's JAR and restart the service?", 'force_free_and_restart'],
    ] as const;
    for (const [button, question, command] of cases) {
      const seen = dialogs(page, false);
      await dialog.getByRole('button', { name: button, exact: true }).click();
      await expect.poll(() => seen).toEqual([question]);
      expect(await mock(page).count(command)).toBe(0);
      expect((await status(page))?.trim()).toBe('');
    }
    await page.close();
  });

  test('roll back to a listed file sends that file, then the manifest reloads', async () => {
    const page = await open();
    const dialog = await openTools(page);
    const loads = await mock(page).count('get_jar_manifest');
    await mock(page).set('get_jar_manifest', {
      value: { ...MANIFEST, active: MANIFEST.history[0], history: [MANIFEST.active, MANIFEST.history[1]] },
    });
    dialogs(page, true);
    await dialog.getByRole('button', { name: 'Roll back ORV to zelv-orv_b2b2b2b.jar' }).click();
    await expect.poll(() => mock(page).calls('rollback_native_service_to')).toEqual([
      expect.objectContaining({ args: { serviceName: 'zelv-orv', file: 'zelv-orv_b2b2b2b.jar' } }),
    ]);
    await expect.poll(() => mock(page).count('get_jar_manifest')).toBe(loads + 1);
    await dialog.getByRole('button', { name: 'Roll back ORV to zelv-orv_c3c3c3c.jar' }).waitFor();
    expect(await status(page)).toBe('Rolled back');
    await page.close();
  });

  test('force restart: "Force killing…" while it runs with the buttons disabled, then "Restarted" or "Force restart failed"', async () => {
    const page = await open({ ...NATIVE, force_free_and_restart: { hang: true } });
    const dialog = await openTools(page);
    dialogs(page, true);
    const force = dialog.getByRole('button', { name: 'Force restart ORV' });
    const holderScans = await mock(page).count('list_locking_processes');
    await force.click();
    await expect.poll(() => status(page)).toBe('Force killing…');
    expect(await force.isDisabled()).toBe(true);
    expect(await dialog.getByRole('button', { name: 'Roll back ORV to zelv-orv_b2b2b2b.jar' }).isDisabled()).toBe(true);
    await mock(page).release('force_free_and_restart');
    await expect.poll(() => status(page)).toBe('Restarted');
    expect(await mock(page).calls('force_free_and_restart')).toEqual([expect.objectContaining({ args: { serviceName: 'zelv-orv' } })]);
    await expect.poll(() => mock(page).count('list_locking_processes')).toBe(holderScans + 1);
    expect(await force.isDisabled()).toBe(false);

    await mock(page).set('force_free_and_restart', { error: 'ORV still holds its JAR' });
    await force.click();
    await expect.poll(() => status(page)).toBe('Force restart failed');
    await page.close();
  });

  test('docker rows have no build tools', async () => {
    const page = await open(DATA);
    const items = await (await menu(page, 'More actions for ORV')).getByRole('menuitem').allTextContents();
    expect(items.map((t) => t.trim())).not.toContain('Build tools');
    await page.close();
  });

  test('port tools read the process record as the core sends it', async () => {
    const page = await open({
      ...NATIVE,
      list_zelv_processes: {
        value: [{ pid: 4242, name: 'java', label: 'zelv-orv', cmd: 'java -jar zelv-orv_c3c3c3c.jar', cpu_pct: 12.5, mem_mb: 512, listening_ports: [8080, 8443] }],
      },
    });
    await page.getByText('Developer tools').click();
    const row = page.getByRole('row', { name: /4242/ });
    await row.waitFor();
    expect((await row.getByRole('cell').allTextContents()).map((t) => t.trim()).slice(2, 5)).toEqual(['8080, 8443', '12.5 %', '512.0 MB']);
    const seen = dialogs(page, false);
    await page.getByRole('button', { name: 'Kill PID 4242' }).click();
    await expect.poll(() => seen).toEqual(['Kill PID 4242 (listening on 8080, 8443) — zelv-orv? This sends SIGKILL — no graceful shutdown.']);
    expect(await mock(page).count('kill_process_by_pid')).toBe(0);
    await page.close();
  });
});
