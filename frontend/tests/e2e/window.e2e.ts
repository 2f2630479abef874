import { spawnSync } from 'node:child_process';
import { readFileSync, renameSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, test } from 'vitest';
import { DAEMON_BINARY, daemonAvailable } from '../support/daemon';
import { mariaDbAvailable } from '../support/mariadb';
import { API_KEY, ARTIFACTS, HOSPITAL, useGuiSession } from './gui-session';
import { waitUntil, type Query } from './webdriver';

// The program's real window, driven by WebDriver as the hospital's IT person uses it:
// its local commands go through the program's dispatcher, its remote ones to the real
// daemon, and the cloud is the fake with the hospital's record.
const missing = !daemonAvailable()
  ? 'ZENTRIX_TEST_BINARY (the built program)'
  : !mariaDbAvailable()
    ? 'ZENTRIX_TEST_MYSQL_TEMPLATE (the MariaDB peer)'
    : null;
if (missing) console.warn(`The window's end-to-end test is skipped: ${missing} is not set; scripts/test sets it.`);
const run = missing === null;

const session = useGuiSession(run);
const driver = () => session.driver;

// The screen element of a route, anywhere in the page.
const screen = (tag: string): Query => ({ selector: tag });
const inScreen = (tag: string, query: Query): Query => ({ ...query, within: screen(tag) });
const toast = (pattern: string): Query => ({ within: { selector: 'zx-toasts' }, selector: '.toast', pattern });

// Waits until the screen has drawn and none of its own panels is still loading.
async function settled(tag: string): Promise<void> {
  await waitUntil(
    `${tag} to finish loading`,
    () =>
      driver().execute<boolean>(
        `function* walk(root) { for (const el of root.querySelectorAll('*')) { yield el; if (el.shadowRoot) yield* walk(el.shadowRoot); } }
         for (const el of walk(document)) {
           if (el.localName === arguments[0]) return !!el.shadowRoot && el.shadowRoot.childElementCount > 0 && !el.shadowRoot.querySelector('zx-state[state="loading"]');
         }
         return false;`,
        tag,
      ),
    { timeout: 30_000 },
  );
}

// The picture of a screen, for review: taken once its own heading is shown and the window
// has drawn it. A window that has not yet shown the new screen gives the picture before
// it again, so the shot is taken until it differs from the previous one; and the page
// still shows that heading afterwards.
let previousShot: Buffer | null = null;
async function screenShot(name: string, tag: string, heading: string): Promise<void> {
  await driver().waitFor(inScreen(tag, { selector: 'h1', text: heading }), { timeout: 30_000 });
  const png = await waitUntil(`the window to draw the ${heading} screen`, async () => {
    await driver().nextFrame();
    const shot = await driver().screenshot();
    return previousShot?.equals(shot) ? null : shot;
  });
  previousShot = png;
  writeFileSync(join(ARTIFACTS, `${name}.png`), png);
  expect(await driver().texts({ selector: 'h1' })).toEqual([heading]);
}

// Opens a screen from the top bar's menu, as a person does.
// A click lands where the link was when its place was read; a bar that is still settling (a
// connection's name or a hospital code arriving) can move the link meanwhile, so the click is
// made again until the link's own screen is shown.
async function go(label: string): Promise<void> {
  await waitUntil(`the ${label} screen`, async () => {
    if (!(await driver().find({ selector: 'nav a', text: label }))) await driver().click({ selector: 'button', label: 'Show menu' });
    const link = await driver().waitFor({ selector: 'nav a', text: label });
    const path = await driver().execute<string>('return arguments[0].getAttribute("href");', link);
    if (!(await driver().url()).endsWith(path)) await driver().click(link);
    return waitUntil(`the address ${path}`, async () => (await driver().url()).endsWith(path), { timeout: 2_000 }).catch(() => false);
  });
}

// Opens a screen of the Advanced menu, unlocking the configuration screens first when the
// menu offers it.
async function goAdvanced(label: string): Promise<void> {
  if (!(await driver().find({ selector: 'button.trigger' }))) await driver().click({ selector: 'button', label: 'Show menu' });
  await driver().click({ selector: 'button.trigger' });
  const unlock = await driver().find({ selector: 'button[role="menuitem"]', text: 'Unlock config screens' });
  if (unlock) {
    await driver().click(unlock);
    if (!(await driver().find({ selector: '[role="menu"]' }))) await driver().click({ selector: 'button.trigger' });
  }
  await driver().click({ selector: 'a[role="menuitem"]', text: label });
}

// The server's zentrix.toml, and a change to it written as the program writes it: whole,
// through a rename.
const configFile = () => join(session.prepared.base, 'zentrix.toml');
const storedConfig = () => readFileSync(configFile(), 'utf8');
function changeStoredConfig(change: (text: string) => string): void {
  writeFileSync(`${configFile()}.e2e`, change(storedConfig()), { mode: 0o600 });
  renameSync(`${configFile()}.e2e`, configFile());
}

async function daemonVersion(): Promise<string> {
  const health = (await (await fetch(`http://127.0.0.1:${session.daemon.port}/api/health`)).json()) as { version: string };
  return health.version;
}

describe.skipIf(!run)('the window of a hospital server', () => {
  test('opens on the dashboard: CPU and the services of the hospital’s modules', async () => {
    await driver().waitFor(screen('zx-dashboard-screen'), { timeout: 60_000 });
    expect(await driver().url()).toBe('zentrix://localhost/dashboard');
    await driver().waitFor(inScreen('zx-dashboard-screen', { selector: '[role="meter"]', label: 'CPU used' }), { timeout: 30_000 });
    const names = () => driver().texts(inScreen('zx-dashboard-screen', { selector: 'tbody tr td:first-child' }));
    await waitUntil('the modules’ services', async () => {
      const shown = await names();
      return shown.includes('Auth') && shown.includes('PACS') ? shown : null;
    });
    await screenShot('dashboard', 'zx-dashboard-screen', 'Dashboard');
  });

  test('the start heartbeat writes the record’s zentrix map at the cloud', async () => {
    const patches = await waitUntil('the heartbeat', async () => {
      const all = await session.cloud.ask<{ target: string }[]>('requests PATCH');
      const found = all.filter((r) => r.target.includes(`/documents/hospital/${HOSPITAL}?`) && r.target.includes('updateMask.fieldPaths=zentrix'));
      return found.length ? found : null;
    });
    expect(patches.length).toBeGreaterThan(0);
    const record = await session.cloud.ask<Record<string, { mapValue?: { fields: Record<string, Record<string, unknown>> } }>>(
      `document hospital/${HOSPITAL}`,
    );
    const zentrix = record.zentrix?.mapValue?.fields ?? {};
    expect(zentrix.version).toEqual({ stringValue: await daemonVersion() });
    expect(zentrix.online).toEqual({ booleanValue: true });
    expect(zentrix.deployment_mode).toEqual({ stringValue: 'native' });
  });

  test('every screen of the menu opens and finishes loading', async () => {
    for (const [label, tag] of [
      ['Services', 'zx-services-screen'],
      ['Logs', 'zx-logs-screen'],
      ['Backups', 'zx-backups-screen'],
      ['Alerts', 'zx-alerts-screen'],
      ['Inbox', 'zx-inbox-screen'],
      ['Performance', 'zx-performance-screen'],
      ['Updates', 'zx-updates-screen'],
      ['Dashboard', 'zx-dashboard-screen'],
    ] as const) {
      await go(label);
      await settled(tag);
      await screenShot(`screen-${label.toLowerCase()}`, tag, label);
    }
  });

  test('every screen of the Advanced menu opens and finishes loading', async () => {
    for (const [label, tag, heading] of [
      ['Settings', 'zx-settings-screen', 'Settings'],
      ['Setup', 'zx-setup-screen', 'ZELV ZENTRIX - Setup'],
      ['Software', 'zx-software-screen', 'Software'],
      ['Auth Config', 'zx-auth-config-screen', 'Auth Config'],
      ['Master data', 'zx-master-data-screen', 'Master Data'],
      ['Shell', 'zx-remote-shell-screen', 'Remote Shell'],
    ] as const) {
      await goAdvanced(label);
      await settled(tag);
      await screenShot(`screen-${label.toLowerCase().replace(' ', '-')}`, tag, heading);
    }
    // Compose is a Docker-mode screen: a native server's menu does not offer it.
    await driver().click({ selector: 'button.trigger' });
    expect(await driver().find({ selector: 'a[role="menuitem"]', text: 'Compose' })).toBeNull();
    await driver().click({ selector: 'button.trigger' });
  });

  test('Backups → Full Backup: the toast, and the command line lists the backup; Restore asks first', async () => {
    expect(session.command(['backup', 'list']).output).toContain('No backup history found.');
    await go('Backups');
    await settled('zx-backups-screen');
    await driver().click(inScreen('zx-backups-screen', { selector: 'button', text: 'Full Backup' }));
    await driver().waitFor(toast('Backup completed: (under 1 MB|\\d+(\\.\\d)? (B|KB|MB|GB|TB)) in \\d+s'), { timeout: 90_000 });
    await screenShot('backups-done', 'zx-backups-screen', 'Backups');
    const list = session.command(['backup', 'list']);
    expect(list.status, list.output).toBe(0);
    expect(list.output).toMatch(/Full\b.*Completed/);

    // Restore asks first, in the page's own confirmation box, which the driver answers: No.
    await driver().click(inScreen('zx-backups-screen', { selector: 'tbody button', text: 'Restore' }));
    expect(await waitUntil('the confirmation', () => driver().alertText())).toBe(
      'Are you sure you want to restore this backup? This will replace current data.',
    );
    await driver().dismissAlert();
    expect(await driver().find(toast('restored'))).toBeNull();
  });

  test('the connect screen reaches the real daemon, and Services lists its rows', async () => {
    await driver().click({ selector: 'button.chip' });
    await driver().waitFor(screen('zx-connect-screen'));
    await driver().type({ selector: 'input', label: 'Name' }, 'Ward server');
    await driver().type({ selector: 'input', label: 'Host / IP' }, '127.0.0.1');
    await driver().type({ selector: 'input', label: 'Port' }, String(session.daemon.port));
    await driver().type({ selector: 'input', label: 'API Key' }, API_KEY);
    await driver().click({ selector: 'button', text: 'Test' });
    await driver().waitFor({ selector: '[data-test-result]', text: `Reachable — v${await daemonVersion()}, Docker not connected` });
    await screenShot('connect-tested', 'zx-connect-screen', 'Connect to a Zelv Zentrix server');
    await driver().click({ selector: 'button', text: 'Add & Connect' });
    await driver().waitFor({ selector: 'button.chip .name', text: 'Ward server' });
    expect(await driver().url()).toBe('zentrix://localhost/dashboard');

    await go('Services');
    const names = () => driver().texts(inScreen('zx-services-screen', { selector: 'tbody tr td:first-child strong' }));
    const rows = await waitUntil('the daemon’s service rows', async () => {
      const shown = await names();
      return shown.includes('Auth') && shown.includes('PACS') ? shown : null;
    });
    expect(rows).toContain('Database');
    await screenShot('services-remote', 'zx-services-screen', 'Services');

    await driver().click({ selector: 'button.chip' });
    await driver().click({ selector: 'button', text: 'Switch to Local' });
    await driver().waitFor({ selector: 'button.chip .name', text: 'Local' });
  });

  test('Settings: saving with an empty backup time writes no backup_time', async () => {
    expect(storedConfig()).toMatch(/^backup_time = "02:00"$/m);
    await goAdvanced('Settings');
    await settled('zx-settings-screen');
    await driver().click(inScreen('zx-settings-screen', { selector: 'button', text: 'Edit' }));
    await driver().type(inScreen('zx-settings-screen', { selector: 'input', label: 'Backup Time (HH:MM)' }), '');
    await driver().click(inScreen('zx-settings-screen', { selector: 'button', text: 'Save' }));
    await driver().waitFor(toast('Settings saved'));
    const saved = storedConfig();
    expect(saved).toContain('[daemon.backup_schedule]');
    expect(saved).not.toContain('backup_time');
    await screenShot('settings-saved', 'zx-settings-screen', 'Settings');
  });

  test('Remote shell: uptime gives its output and a line in the audit log', async () => {
    await goAdvanced('Shell');
    await settled('zx-remote-shell-screen');
    await driver().waitFor(inScreen('zx-remote-shell-screen', { selector: 'zx-state[state="empty"]' }));
    await driver().type(inScreen('zx-remote-shell-screen', { selector: 'input', label: 'Command' }), 'uptime');
    await driver().click(inScreen('zx-remote-shell-screen', { selector: 'button', text: 'Execute' }));
    await driver().waitFor(inScreen('zx-remote-shell-screen', { selector: 'pre[aria-label="Command output"]', pattern: 'load average' }));
    const audited = await waitUntil('the audit line', async () => {
      const commands = await driver().texts(inScreen('zx-remote-shell-screen', { selector: 'tbody td.cmd' }));
      return commands.length ? commands : null;
    });
    expect(audited).toEqual(['uptime']);
    expect(readFileSync(join(session.prepared.base, 'shell_audit.toml'), 'utf8')).toContain('"uptime"');
    await screenShot('remote-shell-uptime', 'zx-remote-shell-screen', 'Remote Shell');
  });

  test('the tray shows the daemon up; closing hides the window, a second start brings it back', async () => {
    const up = `Zelv Zentrix — daemon up · v${await daemonVersion()}`;
    await waitUntil('the tray’s status', async () => (await session.desktop.ask<string>('title')) === up, { timeout: 30_000 });
    const menu = await session.desktop.ask<{ label: string; enabled: boolean }[]>('menu');
    expect(menu).toEqual([
      { label: up, enabled: false },
      { label: 'Open Dashboard', enabled: true },
      { label: 'Quit', enabled: true },
    ]);

    const windowState = () => session.desktop.ask<string>('window Zelv Zentrix');
    expect(await windowState()).toBe('viewable');
    await go('Alerts');
    expect(await session.desktop.ask<boolean>('close Zelv Zentrix')).toBe(true);
    await waitUntil('the window to hide', async () => (await windowState()) === 'unmapped');
    expect(session.exitStatus()).toBeNull();

    const second = spawnSync(DAEMON_BINARY, [], { env: session.env, encoding: 'utf8', timeout: 60_000 });
    expect(second.status, second.stderr).toBe(0);
    expect(second.stdout + second.stderr).toContain('deferring to it');
    await waitUntil('the window to come back', async () => (await windowState()) === 'viewable');
    expect(session.log()).toContain('Second instance blocked — focusing the running window');
    // The page was hidden, not reloaded: it is where it was.
    expect(await driver().url()).toBe('zentrix://localhost/alerts');
  });

  test('Setup, before setup is completed: native mode, Save & Continue writes zentrix.toml; the prerequisites show', async () => {
    // A server being set up: nothing completed yet, Docker mode, no database password.
    changeStoredConfig((text) =>
      text
        .replace(/^setup_completed = true$/m, 'setup_completed = false')
        .replace(/^deployment_mode = "native"$/m, 'deployment_mode = "docker"')
        .replace(/^mysql_password = .*\n/m, ''),
    );
    await driver().navigate('zentrix://localhost/dashboard');
    await waitUntil('the setup guard', async () => (await driver().url()) === 'zentrix://localhost/setup');
    await settled('zx-setup-screen');
    await driver().click(inScreen('zx-setup-screen', { selector: 'label.choice', pattern: '^Native \\(JAR\\)' }));
    await driver().type(inScreen('zx-setup-screen', { selector: 'input', label: 'MySQL Password' }), session.db.password);
    await driver().click(inScreen('zx-setup-screen', { selector: 'button', text: 'Save & Continue' }));
    await driver().waitFor(toast('Configuration saved'));
    const saved = storedConfig();
    expect(saved).toMatch(/^deployment_mode = "native"$/m);
    expect(saved).toMatch(/^setup_completed = false$/m);
    await driver().waitFor(inScreen('zx-setup-screen', { selector: '.chip', text: '✓ Native (JAR) Mode' }));
    const rows = await waitUntil('the prerequisites', async () => {
      const names = await driver().texts(inScreen('zx-setup-screen', { selector: 'section[aria-labelledby="pre-h"] li strong' }));
      return names.length ? names : null;
    });
    expect(rows.filter((name) => name.startsWith('Docker'))).toEqual([]);
    await screenShot('setup-native-saved', 'zx-setup-screen', 'ZELV ZENTRIX - Setup');
  });

  test('Quit from the tray ends the window with status 0', async () => {
    expect(await session.desktop.ask<boolean>('click Quit')).toBe(true);
    expect(await waitUntil('the window’s end', async () => session.exitStatus() !== null, { timeout: 30_000 })).toBe(true);
    expect(session.exitStatus(), session.log()).toBe(0);
    // Every process the window started, not only the window.
    const ended = await waitUntil('every process of the window to end', async () => session.leftovers().length === 0, { timeout: 30_000 }).catch(() => false);
    expect(ended, session.leftovers().join('\n')).toBe(true);
  });
});
