import { describe, expect, test } from 'vitest';
import type { Locator, Page } from 'playwright-core';

import { usePageHarness } from '../support/remote-harness';
import { checkScreen, emit, mock, noLoading, openShell, screenText } from '../support/shell-page';
import { toastShown } from '../support/toasts';
import { DOCKER_STEPS, DOCKER_STOPPED, FOUND_CONTAINERS, MYSQL_MISSING, SETUP_ANSWERS, config } from '../support/setup-data';
import type { MockAnswer } from '../../src/bridge/mock';

const harness = usePageHarness();

async function open(path: string, answers: Record<string, MockAnswer> = {}, viewport = { width: 1280, height: 900 }): Promise<Page> {
  const page = await openShell(harness.session, harness.server.url, path, { answers: { ...SETUP_ANSWERS, ...answers }, viewport });
  page.on('dialog', (d) => void d.accept());
  return page;
}

const screen = (page: Page, tag = 'zx-setup-screen') => page.locator(tag);
const text = (page: Page, tag = 'zx-setup-screen') => screenText(page, tag).then((t) => t.replace(/\s+/g, ' '));
// Which setup step commands ran, in order.
const stepsCalled = (page: Page) =>
  page.evaluate(() =>
    (window as unknown as { __zentrixMock: { calls: { name: string }[] } }).__zentrixMock.calls
      .map((c) => c.name)
      .filter((n) => n.startsWith('setup_') && n !== 'setup_reset'),
  );
const stepItem = (page: Page, n: number): Locator => screen(page).locator('ol.steps > li').nth(n - 1);
const stepStatus = (page: Page, n: number) => stepItem(page, n).locator('.status').textContent();
// The element that has focus, through the shadow roots.
const focusedId = (page: Page) =>
  page.evaluate(() => {
    let el: Element | null = document.activeElement;
    while (el?.shadowRoot?.activeElement) el = el.shadowRoot.activeElement;
    return el?.id ?? '';
  });
const stepsShown = (page: Page) => screen(page).locator('ol.steps > li').first().waitFor();

describe('configuration form', () => {
  test('native mode: no compose path; an empty password is refused next to its field; Enter saves', async () => {
    const page = await open('/setup', { get_config: config({ deployment_mode: 'native', mysql_password: '', zelv_data_path: '/old' }) });
    const form = screen(page).locator('form.config');
    await form.waitFor();
    expect(await screen(page).getByLabel('Docker Compose Path').count()).toBe(0);
    expect(await screen(page).getByRole('radio', { name: /Native \(JAR\)/ }).isChecked()).toBe(true);
    const password = screen(page).getByLabel('MySQL Password');
    expect(await password.getAttribute('type')).toBe('password');
    expect(await password.getAttribute('aria-required')).toBe('true');

    await screen(page).getByLabel('MySQL Host').press('Enter');
    await expect.poll(() => text(page)).toContain('MySQL password is required.');
    expect(await focusedId(page)).toBe('mysql_password');
    expect(await password.getAttribute('aria-describedby')).toContain('mysql_password-error');
    expect(await mock(page).count('save_config')).toBe(0);

    await password.fill('s3cret');
    await screen(page).getByLabel('Zelv Data Directory').fill('   ');
    await password.press('Enter');
    await expect.poll(() => mock(page).calls('save_config')).toEqual([
      expect.objectContaining({ args: { config: expect.objectContaining({ mysql_password: 's3cret', deployment_mode: 'native', zelv_data_path: '/old' }) } }),
    ]);
    await toastShown(page, 'Configuration saved');
    await screen(page).getByText('Native (JAR) Mode').waitFor();
    // The prerequisites of native mode, and its own steps 3 to 5.
    await stepsShown(page);
    const rows = await screen(page).getByRole('heading', { name: 'Prerequisites' }).locator('xpath=../..').locator('li strong').allTextContents();
    expect(rows).toEqual(['MySQL']);
    expect(await stepItem(page, 4).locator('.step-name').textContent()).toBe('Pull JARs & JRE from cloud');
    expect(await stepItem(page, 7).locator('.step-name').textContent()).toBe('Configure local domain (zmc01.zelv.local)');
    expect(await text(page)).toContain('Native mode — all services run as host processes, no Docker');
    await page.close();
  });

  test('Browse fills the compose path from the window chooser; a chosen key file is imported', async () => {
    const page = await open('/setup', {
      get_config: config({ mysql_password: '' }),
      'plugin:dialog|open': { value: '/opt/zelv/docker-compose.yaml' },
      import_credentials_file: { value: null },
    });
    await screen(page).getByRole('button', { name: 'Browse' }).first().click();
    await expect.poll(() => screen(page).getByLabel('Docker Compose Path').inputValue()).toBe('/opt/zelv/docker-compose.yaml');
    expect((await mock(page).calls('plugin:dialog|open'))[0].args).toEqual({
      options: { title: 'Select docker-compose.yml', filters: [{ name: 'Docker Compose', extensions: ['yml', 'yaml'] }], multiple: false },
    });
    await mock(page).set('plugin:dialog|open', { value: '/home/it/key.json' });
    await screen(page).getByRole('button', { name: 'Replace' }).click();
    await toastShown(page, 'Credentials file imported');
    expect(await mock(page).calls('import_credentials_file')).toEqual([expect.objectContaining({ args: { sourcePath: '/home/it/key.json' } })]);
    await page.close();
  });

  test('a failing save shows its text under the form', async () => {
    const page = await open('/setup', { get_config: config({ mysql_password: '' }), save_config: { error: 'mysql_port: expected a number' } });
    await screen(page).getByLabel('MySQL Password').fill('x');
    await screen(page).getByRole('button', { name: 'Save & Continue' }).click();
    await expect.poll(() => screen(page).locator('form.config [role=alert]').textContent()).toBe('mysql_port: expected a number');
    await page.close();
  });
});

describe('prerequisites', () => {
  test('Start Setup stays disabled while MySQL is missing; not elevated restarts as admin and installs nothing', async () => {
    const page = await open('/setup', { check_prerequisites: { value: MYSQL_MISSING }, is_elevated: { value: false }, restart_as_admin: { value: null } });
    await stepsShown(page);
    await expect.poll(() => text(page)).toContain('Not installed (requires 8.0+)');
    expect(await screen(page).getByRole('button', { name: 'Start Setup' }).isDisabled()).toBe(true);
    await screen(page).getByRole('button', { name: 'Install MySQL' }).click();
    await expect.poll(() => mock(page).count('restart_as_admin')).toBe(1);
    expect(await text(page)).toContain('Installing prerequisites needs administrator — restarting as admin…');
    expect(await mock(page).count('install_prerequisites')).toBe(0);
    await page.close();
  });

  test('a Docker whose engine is stopped is shown as such and holds the setup back, with nothing to install', async () => {
    const page = await open('/setup', { check_prerequisites: { value: DOCKER_STOPPED } });
    await stepsShown(page);
    await expect.poll(() => text(page)).toContain('Installed, not running — start it (systemctl start docker)');
    expect(await screen(page).getByRole('img', { name: 'Not running' }).count()).toBe(1);
    expect(await screen(page).getByRole('button', { name: 'Start Setup' }).isDisabled()).toBe(true);
    expect(await screen(page).getByRole('button', { name: /^Install / }).count()).toBe(0);
    await page.close();
  });

  test.each([
    [{ error: 'ELEVATION_REQUIRED' }, 'Administrator required — restarting as admin…', 1],
    [{ value: [{ software: 'MySQL', success: false, version: null, error: 'installer failed with error 1603' }] }, 'Failed to install: MySQL', 0],
    [{ value: [{ software: 'MySQL', success: true, version: '8.4.2', error: null }] }, 'All prerequisites installed successfully', 0],
  ] as [MockAnswer, string, number][])('install answer %o reads "%s"', async (answer, note, restarts) => {
    const page = await open('/setup', { check_prerequisites: { value: MYSQL_MISSING }, is_elevated: { value: true }, install_prerequisites: answer, restart_as_admin: { value: null } });
    await stepsShown(page);
    await screen(page).getByRole('button', { name: 'Install MySQL' }).click();
    await expect.poll(() => text(page)).toContain(note);
    expect(await mock(page).calls('install_prerequisites')).toEqual([expect.objectContaining({ args: { software: ['MySQL'] } })]);
    expect(await mock(page).count('restart_as_admin')).toBe(restarts);
    await page.close();
  });
});

describe('adopting an existing installation', () => {
  // A look that could not be made is said, never taken for "no existing setup".
  test.each([
    ['an engine that could not be asked', { value: { found: false, containers: [], compose_path: null, databases: [], engine_problem: 'Docker is not running' } }, 'Docker is not running'],
    ['a detection that failed', { error: 'Failed to list containers: engine answered 500' }, 'Failed to list containers: engine answered 500'],
  ] as [string, MockAnswer, string][])('%s: the screen says it could not look', async (_, answer, reason) => {
    const page = await open('/setup', { detect_existing_setup: answer });
    await stepsShown(page);
    await expect.poll(() => text(page)).toContain(`Could not look for an existing Zelv setup: ${reason}`);
    expect(await text(page)).not.toContain('Existing Zelv Setup Detected');
    await page.close();
  });

  test('another hospital code stops before any step', async () => {
    const page = await open('/setup', {
      detect_existing_setup: FOUND_CONTAINERS,
      apply_detected_environment: { value: { applied: [], mismatches: [{ field: 'hospital_code', config_value: 'ZMC01', detected_value: 'KRH07' }] } },
    });
    await screen(page).getByText('Found 2 containers').waitFor();
    await screen(page).getByRole('button', { name: 'Adopt Existing' }).click();
    const panel = screen(page).getByRole('alert').filter({ hasText: 'Hospital Code Mismatch' });
    await panel.waitFor();
    expect(await panel.textContent()).toMatch(/ZMC01[\s\S]*KRH07[\s\S]*must match/);
    expect(await mock(page).calls('apply_detected_environment')).toEqual([expect.objectContaining({ args: { composePath: '/srv/zelv/docker-compose.yml' } })]);
    expect(await stepsCalled(page)).toEqual([]);
    expect(await mock(page).count('save_config')).toBe(0);
    await page.close();
  });

  test('per-field choice, detected preselected; keeping one half of the login keeps both; adopted steps are skipped', async () => {
    const page = await open('/setup', {
      detect_existing_setup: FOUND_CONTAINERS,
      apply_detected_environment: {
        value: {
          applied: [],
          mismatches: [
            { field: 'mysql_user', config_value: 'ops', detected_value: 'zelv' },
            // The core never names either password: it answers these two placeholders.
            { field: 'mysql_password', config_value: '(existing)', detected_value: '(from env file)' },
          ],
        },
      },
    });
    await screen(page).getByRole('button', { name: 'Adopt Existing' }).click();
    const user = screen(page).getByRole('group', { name: 'MySQL User' });
    await user.waitFor();
    expect(await user.getByRole('radio', { name: 'Use detected: zelv' }).isChecked()).toBe(true);
    const password = screen(page).getByRole('group', { name: 'MySQL Password' });
    expect(await password.getByRole('radio', { name: /Use detected/ }).isChecked()).toBe(true);
    expect(await password.textContent()).not.toContain('(existing)');
    expect(await password.textContent()).toContain('••••••');
    await password.getByRole('button', { name: 'Show MySQL Password values' }).click();
    expect(await password.textContent()).toContain('(existing)');

    // The login is one fact: keeping the configured user keeps the configured password.
    await user.getByRole('radio', { name: 'Keep: ops' }).check();
    expect(await password.getByRole('radio', { name: /Keep/ }).isChecked()).toBe(true);
    await screen(page).getByRole('button', { name: 'Apply & Continue' }).click();
    await expect.poll(() => stepsCalled(page)).toEqual(['setup_local_domain', 'setup_configure_backups', 'setup_install_daemon', 'setup_tls']);
    const saved = await mock(page).calls('save_config');
    expect(saved).toHaveLength(1);
    expect(saved[0].args.config).toMatchObject({ mysql_user: 'ops', mysql_password: 'rootpw' });
    // Nothing of the login was taken from the compose files: the core is not asked again.
    expect(await mock(page).count('apply_detected_environment')).toBe(1);
    await toastShown(page, 'Adopting existing setup — skipping pull/update steps');
    await expect.poll(() => text(page)).toContain('100% Complete');
    await page.close();
  });
});

describe('running the steps', () => {
  test('a failing step 5 leaves 6 to 12 pending; Run retries it alone', async () => {
    const page = await open('/setup', { setup_start_services: { error: 'Port 8080 is already in use' } });
    await stepsShown(page);
    await screen(page).getByRole('button', { name: 'Start Setup' }).click();
    await expect.poll(() => stepStatus(page, 5)).toBe('Failed');
    expect(await stepItem(page, 5).textContent()).toContain('Port 8080 is already in use');
    expect(await stepItem(page, 5).getAttribute('aria-current')).toBe('step');
    for (let n = 6; n <= 12; n++) expect(await stepStatus(page, n)).toBe('Pending');
    expect(await stepsCalled(page)).toEqual(DOCKER_STEPS.slice(0, 5));
    expect(await screen(page).getByRole('progressbar', { name: 'Setup progress' }).getAttribute('aria-valuenow')).toBe('33');

    await mock(page).set('setup_start_services', { value: null });
    await screen(page).getByRole('button', { name: 'Run Start services' }).click();
    await expect.poll(() => stepStatus(page, 5)).toBe('Completed');
    expect(await stepsCalled(page)).toEqual([...DOCKER_STEPS.slice(0, 5), 'setup_start_services']);
    await toastShown(page, 'Start services — done');
    expect(await text(page)).toContain('42% Complete');
    expect(await stepItem(page, 6).getAttribute('aria-current')).toBe('step');
    await page.close();
  });

  test('native run: progress events live on the running step and in Service Activity; completion marks setup done', async () => {
    const page = await open('/setup', {
      get_config: config({ deployment_mode: 'native' }),
      setup_pull_jars: { hang: true },
      setup_start_native_services: { hang: true },
    });
    await stepsShown(page);
    await screen(page).getByRole('button', { name: 'Start Setup' }).click();
    await expect.poll(() => stepStatus(page, 4)).toBe('Running');
    const bar = screen(page).getByRole('progressbar', { name: 'Pull JARs & JRE from cloud progress' });
    await emit(page, 'jar-update-progress', { phase: 'downloading', total: 0, percent: 0, message: 'Fetching manifest' });
    await expect.poll(() => bar.getAttribute('class')).toContain('indeterminate');
    await emit(page, 'jar-update-progress', { phase: 'downloading', total: 1000, percent: 40, message: 'Downloading zelv-orv.jar' });
    await expect.poll(() => bar.getAttribute('aria-valuenow')).toBe('40');
    expect(await stepItem(page, 4).textContent()).toContain('Downloading zelv-orv.jar');
    // The step went on without one service: it is done, and says what failed.
    await mock(page).release('setup_pull_jars', { value: 'Some new JARs failed: zelv-pacs: Object not found' });
    await expect.poll(() => stepStatus(page, 5)).toBe('Running');
    expect(await stepStatus(page, 4)).toBe('Completed with failures');
    expect(await stepItem(page, 4).locator('.step-msg').textContent()).toBe('Some new JARs failed: zelv-pacs: Object not found');

    await emit(page, 'native-service-progress', { service: 'zelv-orv', action: 'started', success: true, message: 'pid 4242' });
    await emit(page, 'native-service-progress', { service: 'zelv-pacs', action: 'crashed', success: false, message: '<b>exit 1</b>' });
    await emit(page, 'native-service-progress', { service: 'zelv-orv', action: 'already-running', success: true, message: 'pid 4242' });
    const activity = screen(page).getByRole('heading', { name: 'Service Activity' }).locator('xpath=..').locator('li');
    await expect.poll(() => activity.allTextContents().then((t) => t.map((s) => s.replace(/\s+/g, ' ').trim()))).toEqual([
      '● zelv-orv Already running pid 4242',
      '✗ zelv-pacs Failed <b>exit 1</b>',
    ]);
    await mock(page).release('setup_start_native_services');

    await expect.poll(() => mock(page).count('mark_setup_completed')).toBe(1);
    await toastShown(page, 'Setup completed successfully!');
    await screen(page).getByRole('heading', { name: 'HTTPS Configured' }).waitFor();
    expect(await text(page)).toContain('HTTPS URL: https://192.168.1.20');
    // The core now answers the completion mark: the dashboard lets the operator in.
    await mock(page).set('get_config', config({ deployment_mode: 'native', setup_completed: true }));
    await screen(page).getByRole('button', { name: 'Finish' }).click();
    await page.waitForURL('**/dashboard');
    // The dashboard draws everything it loaded (a screen that throws fails the test).
    await page.locator('zx-dashboard-screen').getByRole('heading', { name: 'Zelv is live at' }).waitFor();
    await noLoading(page, 'zx-dashboard-screen');
    await page.close();
  });
});

describe('software', () => {
  test('install and download an item; elevation needed restarts as admin', async () => {
    const page = await open('/software', {
      get_config: config({ setup_completed: true }),
      is_elevated: { value: true },
      install_prerequisites: { hang: true },
      download_prerequisites_to_downloads: {
        value: [{ software: 'mysql-workbench', file: 'mysql-workbench.deb', path: '/home/it/Downloads/mysql-workbench.deb', size_mb: 40, success: true, error: null }],
      },
      restart_as_admin: { value: null },
    });
    const sw = screen(page, 'zx-software-screen');
    await sw.getByRole('button', { name: 'Install MySQL Workbench' }).click();
    await expect.poll(() => mock(page).calls('install_prerequisites')).toEqual([expect.objectContaining({ args: { software: ['mysql-workbench'] } })]);
    expect(await sw.getByRole('button', { name: 'Download only MySQL Workbench' }).isDisabled()).toBe(true);
    await emit(page, 'install-progress', { software: 'MySQL Workbench', stage: 'downloading', message: '', percent: 40 });
    await expect.poll(() => text(page, 'zx-software-screen')).toContain('Downloading MySQL Workbench… 40%');
    await mock(page).release('install_prerequisites', { value: [{ software: 'MySQL Workbench', success: true, version: '8.0.40', error: null }] });
    await expect.poll(() => text(page, 'zx-software-screen')).toContain('Installed — v8.0.40');
    await toastShown(page, 'MySQL Workbench installed');

    await sw.getByRole('button', { name: 'Download only MySQL Workbench' }).click();
    await toastShown(page, 'Saved to /home/it/Downloads/mysql-workbench.deb');

    await mock(page).set('install_prerequisites', { error: 'ELEVATION_REQUIRED' });
    await sw.getByRole('button', { name: 'Install MySQL Workbench' }).click();
    await expect.poll(() => mock(page).count('restart_as_admin')).toBe(1);
    expect(await text(page, 'zx-software-screen')).toContain('Administrator required — restarting as admin…');
    await page.close();
  });
});

describe('accessibility and layout', () => {
  test.each([
    ['/setup', 'form', { get_config: config({ mysql_password: '' }) }],
    ['/setup', 'steps', { detect_existing_setup: FOUND_CONTAINERS, get_service_modules: { error: 'Hospital code not configured. Set it in Settings first.' } }],
    ['/software', 'items', { get_config: config({ setup_completed: true }) }],
  ] as [string, string, Record<string, MockAnswer>][])('%s %s: axe, no sideways scroll at 1024x600, screenshot', async (path, kind, answers) => {
    const page = await open(path, answers, { width: 1024, height: 600 });
    if (kind === 'form') await screen(page).locator('form.config').waitFor();
    if (kind === 'steps') {
      await stepsShown(page);
      await screen(page).getByText('Found 2 containers').waitFor();
      await expect.poll(() => text(page)).toContain('DICOM Viewer (brindle)');
    }
    if (kind === 'items') await screen(page, 'zx-software-screen').getByRole('heading', { name: 'MySQL Workbench' }).waitFor();
    await checkScreen(page, `screen${path.replace('/', '-')}-${kind}`);
    await page.close();
  });
});
