import { describe, expect, test } from 'vitest';
import {
  ADOPTED_STEPS,
  SOFTWARE_ITEMS,
  adoptNotTaken,
  adoptVerdict,
  chosenSettings,
  currentStep,
  downloadIndeterminate,
  downloadSummary,
  fillFromDetection,
  freshSteps,
  installSummary,
  installableMissing,
  jarProgressState,
  moduleLabels,
  prerequisiteMet,
  prerequisiteProblem,
  prerequisitesReady,
  progressPercent,
  remoteSkip,
  resultForItem,
  stepTable,
  stepWarning,
  visiblePrerequisites,
  type SetupConfig,
  type StepState,
} from '../../src/rules/setup';

describe('step tables', () => {
  test('docker and native differ only in steps 3 to 5', () => {
    expect(stepTable('docker').map((s) => s.command)).toEqual([
      'setup_check_prerequisites',
      'setup_create_databases',
      'setup_generate_config',
      'setup_pull_images',
      'setup_start_services',
      'setup_health_check',
      'setup_local_domain',
      'setup_seed_database',
      'setup_init_auth',
      'setup_configure_backups',
      'setup_install_daemon',
      'setup_tls',
    ]);
    const native = stepTable('native');
    expect(native.slice(2, 5)).toEqual([
      { label: 'Generate environment files', command: 'setup_generate_env_files' },
      { label: 'Pull JARs & JRE from cloud', command: 'setup_pull_jars' },
      { label: 'Start native services', command: 'setup_start_native_services' },
    ]);
    const docker = stepTable('docker');
    for (const i of [0, 1, 5, 6, 7, 8, 9, 10, 11]) expect(native[i]).toEqual(docker[i]);
  });

  test.each([
    ['', 'Configure local domain'],
    ['zmc01.zelv.local', 'Configure local domain (zmc01.zelv.local)'],
  ])('step 7 with local name "%s" reads "%s"', (name, label) => expect(stepTable('docker', name)[6].label).toBe(label));

  test.each([
    ['setup_local_domain', true, 'Skipped — run this step on the server itself'],
    ['setup_install_daemon', true, 'Skipped — daemon already running on the server'],
    ['setup_tls', true, null],
    ['setup_local_domain', false, null],
    ['setup_install_daemon', false, null],
  ])('%s remote=%s is skipped with %s', (command, remote, text) => expect(remoteSkip(command, remote)).toBe(text));

  test('adopting marks steps 1-6, 8 and 9 only', () => {
    expect(ADOPTED_STEPS.map((i) => i + 1)).toEqual([1, 2, 3, 4, 5, 6, 8, 9]);
  });
});

const withStatus = (done: number, extra: Partial<StepState>[] = []): StepState[] =>
  freshSteps('docker').map((s, i) => ({ ...s, ...(i < done ? { status: 'completed' } : {}), ...(extra[i] ?? {}) }));

describe('progress', () => {
  test.each([
    [0, 0],
    [1, 8],
    [5, 42],
    [6, 50],
    [11, 92],
    [12, 100],
  ])('%i of 12 steps done is %i%', (done, percent) => expect(progressPercent(withStatus(done))).toBe(percent));

  test('no steps is 0%', () => expect(progressPercent([])).toBe(0));

  test('current step: the running one, else the first not completed, else none', () => {
    expect(currentStep(withStatus(3))).toBe(3);
    const running = withStatus(3);
    running[7] = { ...running[7], status: 'in_progress' };
    expect(currentStep(running)).toBe(7);
    const failed = withStatus(4);
    failed[4] = { ...failed[4], status: 'error' };
    expect(currentStep(failed)).toBe(4);
    expect(currentStep(withStatus(12))).toBe(-1);
  });

  test.each([
    [{ phase: 'downloading', total: 0, percent: 0 }, 'indeterminate'],
    [{ phase: 'downloading', total: 4096, percent: 25 }, 'active'],
    [{ phase: 'extracting', total: 0, percent: 80 }, 'active'],
    [{ phase: 'done', total: 0 }, 'complete'],
    [{ phase: 'error' }, 'fail'],
  ])('jar progress %o is %s', (event, state) => expect(jarProgressState(event)).toBe(state));

  test.each([
    [{ stage: 'start', bytes_total: 100 }, true],
    [{ stage: 'downloading', bytes_total: 0 }, true],
    [{ stage: 'downloading' }, true],
    [{ stage: 'downloading', bytes_total: 100, percent: 40 }, false],
  ])('manual download %o indeterminate: %s', (event, indeterminate) => expect(downloadIndeterminate(event)).toBe(indeterminate));
});

describe('enabled services', () => {
  test('unreadable modules list all fourteen, in order', () => {
    expect(moduleLabels(null)).toEqual([
      'Auth',
      'Pelvan',
      'ORV',
      'PACS',
      'Jomble (Pathology)',
      'Comm',
      'Realtime',
      'Tarvik (Medical)',
      'Vendral (HRMS)',
      'Counter',
      'Bridge',
      'Integration',
      'Ostrel (Frontend)',
      'DICOM Viewer (brindle)',
    ]);
  });

  test.each([
    [{ auth: true, pacs: true, jomble: false, brindle: true }, ['Auth', 'PACS', 'DICOM Viewer (brindle)']],
    [{}, []],
    [{ orv: 'yes', tarvik: true }, ['Tarvik (Medical)']],
  ])('modules %o show %o', (modules, labels) => expect(moduleLabels(modules)).toEqual(labels));
});

describe('prerequisites', () => {
  const row = (name: string, installed = true) => ({ name, installed, version: null, required_version: null, installable: !installed });
  test('native mode drops the Docker rows', () => {
    const rows = [row('Docker'), row('Docker Compose', false), row('MySQL')];
    expect(visiblePrerequisites(rows, 'native').map((r) => r.name)).toEqual(['MySQL']);
    expect(visiblePrerequisites(rows, 'docker')).toHaveLength(3);
  });

  // A Docker whose engine does not answer is installed, not missing, and still holds the setup back.
  test.each([
    [{ installed: true, running: true }, true, ''],
    [{ installed: true }, true, ''],
    [{ installed: true, running: null }, true, ''],
    [{ installed: true, running: false }, false, 'Installed, not running — start it (systemctl start docker)'],
    [{ installed: false, running: false }, false, 'Not installed'],
  ])('Docker %o is met: %s', (facts, met, problem) => {
    const docker = { ...row('Docker'), ...facts };
    expect(prerequisiteMet(docker)).toBe(met);
    expect(prerequisitesReady([docker, row('MySQL')])).toBe(met);
    if (!met) expect(prerequisiteProblem(docker)).toBe(problem);
  });

  // A MySQL whose server does not answer is installed: no install is offered, the server's text says what to do.
  test('a MySQL that does not answer says where, and offers no install', () => {
    const detail = 'MySQL is installed but does not answer on 127.0.0.1:3307. Start its service (systemctl start mariadb, or mysql), or correct the MySQL host and port in the settings.';
    const mysql = { ...row('MySQL'), running: false, detail };
    expect(prerequisiteMet(mysql)).toBe(false);
    expect(prerequisitesReady([row('Docker'), mysql])).toBe(false);
    expect(prerequisiteProblem(mysql)).toBe(detail);
    expect(installableMissing([mysql])).toEqual([]);
  });

  test.each([
    [[true, true], { ok: true, text: 'All prerequisites installed successfully' }],
    [[true, false], { ok: false, text: 'Failed to install: B' }],
  ])('install results %o', (flags, summary) =>
    expect(installSummary(flags.map((success, i) => ({ software: 'AB'[i], success, version: null, error: null })))).toEqual(summary),
  );

  test.each([
    [[true, true], 'Downloaded 2 installer(s) to your Downloads folder'],
    [[true, false, false], 'Downloaded 1/3 installer(s); check errors below'],
    [[false], 'Manual download failed'],
    [[], 'Manual download failed'],
  ])('download results %o read "%s"', (flags, text) =>
    expect(downloadSummary(flags.map((success) => ({ software: 'MySQL', path: '/d', success, error: null }))).text).toBe(text),
  );
});

describe('detection', () => {
  const base: SetupConfig = {
    deployment_mode: 'docker',
    docker_compose_path: '',
    mysql_host: 'localhost',
    mysql_port: 3306,
    mysql_user: 'root',
    mysql_password: '',
    server_ip: '',
    hospital_code: '',
    zelv_data_path: null,
  };
  const env = { hospital_info: { code: 'ZMC01', server_ip: '10.0.0.5' }, database: { username: 'zelv', password: 'secret' } };

  test('empty settings are filled; the root account is replaced', () => {
    expect(fillFromDetection(base, { compose_path: '/srv/zelv/docker-compose.yml' }, env)).toMatchObject({
      docker_compose_path: '/srv/zelv/docker-compose.yml',
      hospital_code: 'ZMC01',
      server_ip: '10.0.0.5',
      mysql_user: 'zelv',
      mysql_password: 'secret',
    });
  });

  test('set values stay, and a masked password is never taken', () => {
    const set = { ...base, docker_compose_path: '/a.yml', hospital_code: 'OWN', server_ip: '10.1.1.1', mysql_user: 'ops', mysql_password: 'mine' };
    expect(fillFromDetection(set, { compose_path: '/b.yml' }, env)).toEqual(set);
    // Without the password the user alone would be half a login: neither is taken.
    expect(fillFromDetection(base, null, { database: { username: 'zelv', password: '********' } })).toMatchObject({
      mysql_user: 'root',
      mysql_password: '',
    });
    expect(fillFromDetection(base, null, null)).toEqual(base);
  });

  test('a hospital code mismatch stops adoption; other fields are choices', () => {
    const code = { field: 'hospital_code', config_value: 'A', detected_value: 'B' };
    const user = { field: 'mysql_user', config_value: 'ops', detected_value: 'zelv' };
    expect(adoptVerdict([user, code])).toEqual({ codeMismatch: code, differences: [user] });
    expect(adoptVerdict([user])).toEqual({ codeMismatch: null, differences: [user] });
    expect(adoptVerdict(undefined)).toEqual({ codeMismatch: null, differences: [] });
  });
});

test('the software screen offers only what means something on Linux', () => {
  expect(SOFTWARE_ITEMS.map((i) => i.id)).toEqual(['mysql-workbench']);
  expect(JSON.stringify(SOFTWARE_ITEMS)).not.toMatch(/MSI|VC\+\+|\.dll|Windows/);
});

test.each([
  ['Runtime Pack (x64)', [{ software: 'Runtime Pack' }, { software: 'MySQL' }], 'Runtime Pack'],
  ['MySQL Workbench', [{ software: 'Runtime Pack' }, { software: 'MySQL Workbench' }], 'MySQL Workbench'],
  ['MySQL Workbench', [{ software: 'Other' }, { software: 'Last' }], 'Last'],
])('the install row of %s', (label, rows, software) => {
  const item = { id: 'item', label, description: '' };
  const results = rows.map((r) => ({ ...r, success: true, version: null, error: null }));
  expect(resultForItem(item, results)?.software).toBe(software);
});

// The window answers a step's partial failure as a text, the daemon as {"ok": true, "warning"}.
test.each([
  [null, ''],
  [{ ok: true }, ''],
  ['Some new JARs failed: zelv-pacs: 404', 'Some new JARs failed: zelv-pacs: 404'],
  [{ ok: true, warning: 'Failed to ensure JRE 25: 404' }, 'Failed to ensure JRE 25: 404'],
  [{ hosts: {} }, ''],
])('step answer %j warns %j', (answer, warning) => {
  expect(stepWarning(answer)).toBe(warning);
});

describe('what adoption did not take', () => {
  test.each([
    [null, []],
    [{ applied: ['mysql_password'], refused: [], undecided: [] }, []],
    [
      {
        refused: ['mysql_port'],
        left_out: ['mysql_user'],
        differing: [{ key: 'mysql_password', services: ['orv', 'pacs'] }],
        undecided: [{ key: 'hospital_code', why: 'docker-compose.yml uses extends:, which is not followed' }],
      },
      [
        'mysql_port: not a value the settings take',
        'mysql_user: names a variable that is not set',
        'mysql_password: the services orv and pacs give different values',
        'hospital_code: could not be decided (docker-compose.yml uses extends:, which is not followed)',
      ],
    ],
    [
      { login: 'settings', login_note: "The compose files' database login (zelv) does not log in to the database server: the settings' login (root) is kept" },
      ["The compose files' database login (zelv) does not log in to the database server: the settings' login (root) is kept"],
    ],
    [{ login: 'compose', login_note: "The compose files' database login (zelv) logs in" }, []],
  ])('%j', (applied, expected) => {
    expect(adoptNotTaken(applied)).toEqual(expected);
  });
});

describe('the login is chosen whole', () => {
  const config: SetupConfig = {
    deployment_mode: 'docker',
    docker_compose_path: '/srv/c.yml',
    mysql_host: 'localhost',
    mysql_port: 3306,
    mysql_user: 'admin',
    mysql_password: 'apw',
    server_ip: '10.0.0.1',
    hospital_code: 'H1',
    zelv_data_path: null,
  };
  const user = { field: 'mysql_user', config_value: 'admin', detected_value: 'zelv' };
  const password = { field: 'mysql_password', config_value: '(existing)', detected_value: '(from env file)' };
  const ip = { field: 'server_ip', config_value: '10.0.0.1', detected_value: '10.0.0.2' };
  test.each([
    ['the detected user takes the password with it', [user, password], { mysql_user: 'detected', mysql_password: 'keep' }, 'zelv', '', true],
    ['the detected password takes the user with it', [user, password], { mysql_user: 'keep', mysql_password: 'detected' }, 'zelv', '', true],
    ['only the password differs', [password], { mysql_password: 'detected' }, 'admin', '', true],
    ['both kept', [user, password, ip], { mysql_user: 'keep', mysql_password: 'keep', server_ip: 'detected' }, 'admin', 'apw', false],
  ])('%s', (_what, differences, choices, storedUser, storedPassword, fromCompose) => {
    const chosen: Record<string, string> = choices;
    const { next, loginFromCompose } = chosenSettings(config, differences, chosen);
    expect([next.mysql_user, next.mysql_password, loginFromCompose]).toEqual([storedUser, storedPassword, fromCompose]);
    expect(next.server_ip).toBe(chosen.server_ip === 'detected' ? '10.0.0.2' : '10.0.0.1');
  });
});
