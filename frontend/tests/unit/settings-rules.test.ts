import { describe, expect, test } from 'vitest';
import { configToSave, daemonTable, formErrors, formFromConfig, pullNotice, seedToast, type DaemonFields } from '../../src/rules/settings';
import { attachmentKind, inboxCounts, messageType, type HospitalMessage } from '../../src/rules/inbox';
import {
  budget,
  draftFromPlan,
  heapConflict,
  performanceToSave,
  refusedFlagService,
  resetToAuto,
  type MemoryPlan,
  type PlanDraft,
} from '../../src/rules/performance';

const CONFIG = {
  hospital_code: 'H1',
  server_ip: '10.0.0.5',
  docker_compose_path: '/opt/zelv/docker-compose.yml',
  gcs_credentials_path: null,
  backup_enabled: true,
  telemetry_enabled: false,
  mysql_host: '127.0.0.1',
  mysql_port: 3306,
  mysql_user: 'root',
  mysql_password: '********',
  deployment_mode: 'docker',
  lan: { enabled: true, path: '/mnt/nas', binlog_enabled: false },
  daemon: {
    port: 9090,
    api_key: '********',
    backup_schedule: { enabled: true, interval_hours: 24, backup_type: 'full', backup_time: '02:00' },
    telemetry_interval_minutes: 15,
  },
  performance: { enabled: true, auto_tune: true, exit_on_oom: false, reserves: null, services: {} },
};

const fields = (over: Partial<DaemonFields> = {}): DaemonFields => ({
  port: '9090',
  apiKey: 'k',
  scheduleEnabled: true,
  backupTime: '02:00',
  backupType: 'full',
  intervalHours: '24',
  telemetryMinutes: '15',
  ...over,
});

describe('the daemon table Save builds', () => {
  test.each([
    ['', null],
    ['   ', null],
    ['03:30', '03:30'],
    [' 7:05 ', '7:05'],
  ])('backup time %j is sent as %j', (typed, sent) => {
    expect(daemonTable(fields({ backupTime: typed })).backup_schedule.backup_time).toBe(sent);
  });

  test('numbers as numbers, every key in place', () => {
    expect(daemonTable(fields({ port: ' 9191 ', intervalHours: '6', telemetryMinutes: '0', backupType: 'partial', scheduleEnabled: false }))).toEqual({
      port: 9191,
      api_key: 'k',
      backup_schedule: { enabled: false, interval_hours: 6, backup_type: 'partial', backup_time: '02:00' },
      telemetry_interval_minutes: 0,
    });
  });

  test('a record read and saved unchanged sends the form\'s keys as read, masks included, and no other key', () => {
    const { hospital_code, server_ip, docker_compose_path, backup_enabled, telemetry_enabled, lan, mysql_host, mysql_port, mysql_user, mysql_password, daemon } =
      CONFIG;
    expect(configToSave(formFromConfig(CONFIG))).toEqual({
      hospital_code,
      server_ip,
      docker_compose_path,
      backup_enabled,
      telemetry_enabled,
      lan,
      mysql_host,
      mysql_port,
      mysql_user,
      mysql_password,
      daemon,
    });
  });

  test('a record without a daemon table saves the defaults the program runs with', () => {
    const saved = configToSave(formFromConfig({ ...CONFIG, daemon: null }));
    expect(saved.daemon).toEqual({
      port: 9090,
      api_key: '',
      backup_schedule: { enabled: true, interval_hours: 24, backup_type: 'full', backup_time: '02:00' },
      telemetry_interval_minutes: 15,
    });
  });

  test('a stored null time shows as empty and goes back as null', () => {
    const config = { ...CONFIG, daemon: { ...CONFIG.daemon, backup_schedule: { ...CONFIG.daemon.backup_schedule, backup_time: null } } };
    const form = formFromConfig(config);
    expect(form.daemon.backupTime).toBe('');
    expect(configToSave(form).daemon).toEqual(config.daemon);
  });
});

test.each([
  ['mysqlPort', { mysqlPort: '0' }],
  ['mysqlPort', { mysqlPort: '65536' }],
  ['mysqlHost', { mysqlHost: ' ' }],
  ['mysqlUser', { mysqlUser: '' }],
  ['daemonPort', { daemon: fields({ port: '90a' }) }],
  ['backupTime', { daemon: fields({ backupTime: '24:00' }) }],
  ['backupTime', { daemon: fields({ backupTime: '2pm' }) }],
  ['intervalHours', { daemon: fields({ intervalHours: '0' }) }],
  ['telemetryMinutes', { daemon: fields({ telemetryMinutes: '-1' }) }],
] as const)('the form refuses %s for %j', (field, over) => {
  expect(Object.keys(formErrors({ ...formFromConfig(CONFIG), ...over }))).toEqual([field]);
});
test('the form as read has no errors', () => expect(formErrors(formFromConfig(CONFIG))).toEqual({}));

test.each([
  [[{ name: 'db', created: 3, skipped: 1, errors: [] }, { name: 'templates', created: 2, skipped: 0, errors: [] }], true, 'Seeding complete — 5 value(s) created'],
  [[{ name: 'db', created: 3, skipped: 1, errors: ['a', 'b'] }, { name: 'templates', created: 0, skipped: 0, errors: ['c'] }], false, 'Seeding finished with 3 error(s) — see details below'],
  [[], true, 'Seeding complete — 0 value(s) created'],
])('seeding report %j', (sections, ok, text) => expect(seedToast(sections)).toEqual({ ok, text }));

describe('inbox', () => {
  test.each([
    ['sa_key', 'SA Key', 'key'],
    ['config_update', 'Config', 'settings'],
    ['alert', 'Alert', 'warning'],
    ['file', 'File', 'folder'],
    ['info', 'Info', 'info'],
    ['toString', 'Info', 'info'],
    ['', 'Info', 'info'],
  ])('type %j reads %s with the %s icon', (type, label, icon) => expect(messageType(type)).toEqual({ label, icon }));

  test.each([
    ['hospital.json', 'config'],
    ['seed.sql', 'config'],
    ['server.pem', 'certificate'],
    ['ca.crt', 'certificate'],
    ['ca.cer', 'certificate'],
    ['tls.key', 'certificate'],
    ['notes.txt', null],
    ['config.json.txt', null],
    ['CA.CRT', null],
    ['crt', null],
  ])('attachment %s is %s', (name, kind) => expect(attachmentKind(name)).toBe(kind));

  test('counts: unread, and high meaning high or critical', () => {
    const m = (read: boolean, priority: string) => ({ read, priority }) as HospitalMessage;
    expect(inboxCounts([m(false, 'high'), m(true, 'critical'), m(false, 'normal'), m(true, 'low')])).toEqual({ total: 4, unread: 2, high: 2 });
  });
});

const service = (name: string, min: number, max: number, installed = true) => ({
  service: name,
  tier: 'standard',
  installed,
  memory: { min_mb: min, max_mb: max, metaspace_mb: 256, direct_mb: null, gc: 'g1' as const, extra_flags: [] },
  estimated_rss_mb: max + 280,
  measured_rss_mb: null,
  jvm_args: [],
});

const PLAN: MemoryPlan = {
  total_ram_mb: 16384,
  reserves: { os_mb: 2048, zentrix_mb: 400, mysql_mb: 4204, other_mb: 600 },
  reserved_total_mb: 7252,
  jvm_budget_mb: 9132,
  allocated_mb: 2048,
  headroom_mb: 7084,
  fits: true,
  auto_tune: true,
  enabled: true,
  exit_on_oom: false,
  services: [service('zelv-orv', 256, 1024), service('zelv-pelvan', 128, 512)],
  warnings: [],
};

describe('performance', () => {
  const edit = (plan: MemoryPlan, change: (d: PlanDraft) => void = () => {}) => {
    const atEdit = draftFromPlan(plan);
    const draft = draftFromPlan(plan);
    change(draft);
    return performanceToSave(draft, atEdit);
  };

  test.each([
    ['nothing', () => {}, true],
    ['only the switches', (d: PlanDraft) => ((d.exit_on_oom = true), (d.enabled = false)), true],
    ['a reserve', (d: PlanDraft) => (d.reserves.mysql_mb = '4096'), false],
    ['a maximum heap', (d: PlanDraft) => (d.services['zelv-orv'].max = '768'), false],
    ['the same size retyped', (d: PlanDraft) => (d.services['zelv-orv'].max = '1024'), true],
    ['a collector', (d: PlanDraft) => (d.services['zelv-orv'].gc = 'serial'), false],
    ['an extra option', (d: PlanDraft) => (d.services['zelv-pelvan'].flags = '-XX:+UseStringDeduplication'), false],
  ])('changing %s after Edit sends auto_tune %s (it was on)', (_what, change, autoTune) => {
    expect(edit(PLAN, change).auto_tune).toBe(autoTune);
  });

  test('unchanged sizes keep a manual plan manual, and the plan goes back whole', () => {
    expect(edit({ ...PLAN, auto_tune: false })).toEqual({
      enabled: true,
      auto_tune: false,
      exit_on_oom: false,
      reserves: PLAN.reserves,
      services: { 'zelv-orv': PLAN.services[0].memory, 'zelv-pelvan': PLAN.services[1].memory },
    });
  });

  test('extra options are split on blanks', () => {
    const sent = edit(PLAN, (d) => (d.services['zelv-orv'].flags = '  -Da=1   -Db=2 '));
    expect(sent.services['zelv-orv'].extra_flags).toEqual(['-Da=1', '-Db=2']);
  });

  test('reset hands sizing back and keeps the two switches', () => {
    expect(resetToAuto({ ...PLAN, enabled: false, exit_on_oom: true, auto_tune: false })).toEqual({
      enabled: false,
      auto_tune: true,
      exit_on_oom: true,
      reserves: null,
      services: {},
    });
  });

  test.each([
    ['512', '256', 'zelv-orv'],
    ['256', '256', null],
    ['64', '1024', null],
  ])('min %s and max %s: conflict %s', (min, max, conflict) => {
    const draft = draftFromPlan(PLAN);
    draft.services['zelv-orv'] = { ...draft.services['zelv-orv'], min, max };
    expect(heapConflict(draft, ['zelv-orv', 'zelv-pelvan'])).toBe(conflict);
  });

  test.each([
    [16384, 7252, 2048, 7084, { reservedPct: 44.26, plannedPct: 12.5, unallocatedPct: 43.24, over: false, headroomGb: '6.9' }],
    // A plan that does not fit: shares stop at 100 %, the red part is what passes the RAM.
    [8192, 7252, 3584, -2644, { reservedPct: 88.53, plannedPct: 43.75, unallocatedPct: 0, over: true, headroomGb: '2.6' }],
    [0, 1000, 0, -1000, { reservedPct: 0, plannedPct: 0, unallocatedPct: 0, over: true, headroomGb: '1.0' }],
  ])('RAM %i, reserved %i, planned %i', (total, reserved, planned, headroom, expected) => {
    const b = budget({ ...PLAN, total_ram_mb: total, reserved_total_mb: reserved, allocated_mb: planned, headroom_mb: headroom, fits: headroom >= 0 });
    expect({
      reservedPct: +b.reservedPct.toFixed(2),
      plannedPct: +b.plannedPct.toFixed(2),
      unallocatedPct: +b.unallocatedPct.toFixed(2),
      over: b.over,
      headroomGb: b.headroomGb,
    }).toEqual(expected);
    // The drawn bar fills its scale exactly, and the RAM mark plus the red part reach its end.
    const s = b.scale;
    expect(s.reserved + s.planned + s.unallocated).toBeCloseTo(1, 6);
    expect(s.ram + s.overBy).toBeCloseTo(1, 6);
  });

  test.each([
    ['Validation failed: extra_flags of zelv-orv: `-javaagent:x` is not allowed', 'zelv-orv'],
    ['extra_flags of zelv-pelvan: `@opts` is not allowed (it runs a command or loads code into the JVM)', 'zelv-pelvan'],
    ['extra_flags of zelv-other: `@x` is not allowed', null],
    ['Cannot reach http://127.0.0.1:9090 — is the daemon running?', null],
  ])('refusal %j belongs to %s', (error, owner) => expect(refusedFlagService(error, ['zelv-orv', 'zelv-pelvan'])).toBe(owner));
});

describe('what Pull from Cloud did', () => {
  test.each([
    [true, 'Ward Hospital', /^Read the hospital details from the cloud record \(Ward Hospital\)\. The server's settings were not changed/],
    [true, '', /^Read the hospital details from the cloud record\. /],
    [false, 'Ward Hospital', /^Pulled from the cloud record \(Ward Hospital\): its deployment mode, server IP and data folder/],
  ])('remote %s, %j', (remote, name, said) => {
    expect(pullNotice(remote, name)).toMatch(said);
  });
});
