import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { categoryLabel, displayName, formatMb, formatSize, meterLevel, sentence, pidOf, relativeTime, statusLabel, systemUptime, THRESHOLDS } from '../../src/rules/display';
import { appendFollowed, classifyLines, parseLine, passesFilters, previousOffset } from '../../src/rules/logs';
import { countAlerts, sortAlerts, type Alert } from '../../src/rules/alerts';
import { checkSummary, type CheckResult } from '../../src/rules/updates';
import { backupChanges, changeOutcomeText, changesOf, KeptChanges, type ChangeOutcome } from '../../src/screens/backup-run';
import { gateway } from '../../src/services/app';

test.each([
  ['zelv-ostrel', 'Front End'],
  ['brindle', 'DICOM viewer'],
  ['zelv-orv', 'ORV'],
  ['pacs', 'PACS'],
  ['zelv-ris', 'RIS'],
  ['zelv-pelvan', 'Pelvan'],
  ['Database', 'Database'],
  ['zelv-', ''],
])('display name of %s is "%s"', (name, shown) => expect(displayName(name)).toBe(shown));

test.each([
  ['running', 'Running'],
  ['starting', 'Starting'],
  ['stopped', 'Stopped'],
  ['error', 'Needs attention'],
  ['notinstalled', 'Not installed'],
  ['paused', 'paused'],
])('status %s reads "%s"', (s, label) => expect(statusLabel(s)).toBe(label));

test.each([
  ['disk_space', 'Hard disk'],
  ['memory', 'RAM'],
  ['service_down', 'Service down'],
  ['service_restart', 'Service restart'],
  ['service_recovered', 'Service recovered'],
  ['service_not_installed', 'Not installed'],
  ['boot_task_missing', 'Boot task'],
  ['general', 'general'],
])('category %s reads "%s"', (c, label) => expect(categoryLabel(c)).toBe(label));

const NOW = Date.parse('2026-12-15T12:00:00Z');
test.each([
  [0, 'Just now'],
  [59, 'Just now'],
  [60, '1m ago'],
  [3599, '59m ago'],
  [3600, '1h ago'],
  [86399, '23h ago'],
  [86400 * 3, '3d ago'],
  [-30, 'Just now'],
])('%i seconds ago reads "%s"', (s, text) => expect(relativeTime(NOW - s * 1000, NOW)).toBe(text));
test('an unreadable time reads "—"', () => expect(relativeTime('yesterday-ish', NOW)).toBe('—'));

test.each([
  [['2d 3h 4m 5s'], '2d 3h'],
  [['3h 4m 5s', '1d 0h 0m 1s'], '1d 0h'],
  [['3h 4m 5s'], '3h 4m'],
  [['45m 12s'], '45m'],
  [['12s'], '0m'],
  [[null, 'unknown', ''], '—'],
  [[], '—'],
])('uptimes %j give "%s"', (list, text) => expect(systemUptime(list)).toBe(text));

// Every size on every screen: in bytes where the program gives them, else in its MB.
test.each([
  [0, null, '0 B'],
  [1023, null, '1023 B'],
  [1024, null, '1.0 KB'],
  [1536, null, '1.5 KB'],
  // A 470 KB archive, which the program's whole MB call 0.
  [470 * 1024, null, '470.0 KB'],
  [null, 0, 'under 1 MB'],
  [470 * 1024, 0, '470.0 KB'],
  // Just under the next unit is shown in it, never as "1024.0 KB".
  [1024 * 1024 - 1, null, '1.0 MB'],
  [1024 * 1024, null, '1.0 MB'],
  [5 * 1024 * 1024 + 512 * 1024, null, '5.5 MB'],
  [null, 800, '800.0 MB'],
  [null, 40.25, '40.3 MB'],
  [null, 1536, '1.5 GB'],
  [3 * 1024 ** 4, null, '3.0 TB'],
  [-1, null, '—'],
  [Number.NaN, null, '—'],
  [null, null, '—'],
] as [number | null, number | null, string][])('%s bytes, %s MB read "%s"', (bytes, mb, text) => {
  expect(bytes === null ? formatMb(mb) : mb === null ? formatSize(bytes) : formatMb(mb, bytes)).toBe(text);
});

// Sentences joined without a doubled or a missing full stop.
test.each([
  ['Cannot reach http://10.1.2.3:9090 — is the daemon running?', 'Cannot reach http://10.1.2.3:9090 — is the daemon running?'],
  ['whether it was done could not be confirmed.', 'whether it was done could not be confirmed.'],
  ['Docker is not running', 'Docker is not running.'],
  ['  trailing space.  ', 'trailing space.'],
  ['Done!', 'Done!'],
  ['', ''],
])('"%s" as a sentence is "%s"', (text, said) => expect(sentence(text)).toBe(said));

test.each([
  [49.9, THRESHOLDS.cpu, 'ok'],
  [50, THRESHOLDS.cpu, 'warn'],
  [80, THRESHOLDS.cpu, 'bad'],
  [59, THRESHOLDS.memory, 'ok'],
  [85, THRESHOLDS.memory, 'bad'],
  [70, THRESHOLDS.disk, 'warn'],
  [90, THRESHOLDS.disk, 'bad'],
] as const)('%f against %j is %s', (v, t, level) => expect(meterLevel(v, t)).toBe(level));

test.each([
  ['PID:4242', 4242],
  ['PID:0', null],
  ['zelv-orv-2', null],
  ['pacs_db_1', null],
  ['PID:12a', null],
  ['', null],
])('kill target of "%s" is %s', (name, pid) => expect(pidOf(name)).toBe(pid));

describe('the log-line pattern', () => {
  test.each([
    ['2026-12-15 10:20:30,123 WARNING disk low', 'WARN', '2026-12-15T10:20:30.123'],
    ['2026-12-15T10:20:30.123 ERROR boom', 'ERROR', '2026-12-15T10:20:30.123'],
    ['2026-12-15 10:20:30 INFO started', 'INFO', '2026-12-15T10:20:30'],
    ['2026-12-15 10:20:30 info lower case is not a level', '', '2026-12-15T10:20:30'],
    ['DEBUG no time here', 'DEBUG', null],
    ['FATAL out of memory', 'FATAL', null],
    ['plain text', '', null],
    ['INFORMATION is not a level', '', null],
    ['2026-13-45 10:20:30 TRACE bad date', 'TRACE', null],
  ])('%s', (text, level, time) => {
    const line = parseLine(text, 7);
    expect(line).toMatchObject({ num: 7, text, level });
    expect(line.ts).toBe(time === null ? null : new Date(time).getTime());
  });
});

test('line classes, with continuation lines taking the class above', () => {
  const lines = [
    'INFO starting',
    '2026-12-15 SEVERE database gone',
    'java.lang.IllegalStateException: closed',
    '\tat com.zelv.orv.Main.run(Main.java:12)',
    '    ... 3 more',
    'WARNING slow query',
    '  continued warning',
    'TRACE details',
    'DEBUG more',
    'nothing in particular',
    '  indented after nothing',
    'Caused by NullPointerException here',
  ];
  expect(classifyLines(lines)).toEqual(['info', 'error', 'error', 'error', 'error', 'warning', 'warning', 'debug', 'debug', '', '', 'error']);
});

describe('follow buffer', () => {
  test('6000 followed lines keep the last 5000, numbered consecutively', () => {
    let buffer = appendFollowed([], ['first'], 5000);
    for (let i = 0; i < 60; i++) buffer = appendFollowed(buffer, Array.from({ length: 100 }, (_, j) => `line ${i * 100 + j}`));
    expect(buffer).toHaveLength(5000);
    expect(buffer[0].num).toBe(1002);
    expect(buffer.at(-1)!.num).toBe(6001);
    expect(buffer.every((l, i) => i === 0 || l.num === buffer[i - 1].num + 1)).toBe(true);
  });

  test('filters: level equality, time range, lines without time pass', () => {
    const now = Date.parse('2026-12-15T12:00:00');
    const old = parseLine('2026-12-15 10:00:00 ERROR old', 1);
    const fresh = parseLine('2026-12-15 11:55:00 WARN fresh', 2);
    const bare = parseLine('continuation', 3);
    expect([old, fresh, bare].filter((l) => passesFilters(l, 'ALL', 10, now)).map((l) => l.num)).toEqual([2, 3]);
    expect([old, fresh, bare].filter((l) => passesFilters(l, 'ERROR', 0, now)).map((l) => l.num)).toEqual([1]);
  });

  test.each([
    [300, 0],
    [500, 0],
    [1200, 700],
    [0, 0],
  ])('previous page from %i loads from %i', (from, to) => expect(previousOffset(from)).toBe(to));
});

const alert = (over: Partial<Alert>): Alert => ({
  id: 'a',
  severity: 'info',
  category: 'general',
  title: '',
  message: '',
  acknowledged: false,
  created_at: '2026-12-15T10:00:00Z',
  acknowledged_at: null,
  resolved: false,
  resolved_at: null,
  ...over,
});

test('alerts: unresolved first, then severity, then newest; counters skip acknowledged', () => {
  const list = [
    alert({ id: 'r-crit', severity: 'critical', resolved: true }),
    alert({ id: 'info-new', created_at: '2026-12-15T11:00:00Z' }),
    alert({ id: 'warn', severity: 'warning' }),
    alert({ id: 'crit-old', severity: 'critical', created_at: '2026-12-14T10:00:00Z' }),
    alert({ id: 'crit-new', severity: 'critical', acknowledged: true }),
    alert({ id: 'info-old', created_at: '2026-12-15T09:00:00Z' }),
  ];
  expect(sortAlerts(list).map((a) => a.id)).toEqual(['crit-new', 'crit-old', 'warn', 'info-new', 'info-old', 'r-crit']);
  expect(countAlerts(list)).toEqual({ critical: 1, warning: 1, info: 2, resolved: 1 });
});

describe('the summary of a check of every service', () => {
  test.each([
    [['none', 'none'], 'All services up to date', true],
    [['available', 'none', 'available'], '2 update(s) available', true],
    [['failed', 'failed'], 'Could not check for updates: none of the 2 services could be checked.', false],
    [['failed'], 'Could not check for updates: none of the 1 service could be checked.', false],
    [['none', 'failed'], 'No update found; 1 service could not be checked.', false],
    [['available', 'failed', 'failed', 'none'], '1 update(s) available; 2 services could not be checked.', false],
    [[], 'No services to check.', true],
  ] as [CheckResult[], string, boolean][])('%j', (results, text, ok) => {
    expect(checkSummary(results)).toEqual({ text, ok });
  });
});

describe('the notice of a long change the server keeps', () => {
  const outcome = (kind: ChangeOutcome['kind'], state: ChangeOutcome['state'], subject: string, detail = ''): ChangeOutcome => ({
    kind,
    state,
    subject,
    started_at: '2026-12-01T10:00:00Z',
    ended_at: state === 'done' || state === 'failed' ? '2026-12-01T10:05:00Z' : null,
    detail,
  });
  test.each<[string, ChangeOutcome, RegExp | '']>([
    ['an update cut off', outcome('update', 'interrupted', 'zelv-pacs to 2.4', 'the update of zelv-pacs to 2.4 stopped before it ended'), /^Update zelv-pacs to 2\.4 interrupted — run it again\. the update of zelv-pacs to 2\.4 stopped before it ended\.$/],
    ['a start cut off', outcome('start', 'interrupted', 'zelv-pacs (restart)', 'the start of zelv-pacs (restart) stopped before it ended'), /^Start zelv-pacs \(restart\) interrupted — run it again\./],
    ['a start running', outcome('start', 'running', 'zelv-orv'), /^Start zelv-orv is running \(since /],
    ['a restore that failed', outcome('restore', 'failed', 'H1-1', 'no space left'), /^Restore H1-1 failed: no space left\.$/],
    ['an update that failed (rolled back, the update screen says it)', outcome('update', 'failed', 'zelv-pacs to 2.4', 'Rolled back to 2.3'), ''],
    ['a start that failed (the Services screen says it)', outcome('start', 'failed', 'zelv-pacs', 'exited'), ''],
    ['an update done', outcome('update', 'done', 'zelv-pacs to 2.4'), ''],
    ['a start whose record could not be written', outcome('start', 'unknown', '', "the last start's outcome could not be recorded (is the disk full?)"), /^Start: could not tell how the last one went, because the last start's outcome could not be recorded \(is the disk full\?\)\.$/],
  ])('%s', (_what, o, said) => {
    if (said === '') expect(changeOutcomeText(o)).toBe('');
    else expect(changeOutcomeText(o)).toMatch(said);
  });

  test('the Backups screen keeps the backup and restore outcomes alone', () => {
    const all = [outcome('backup', 'done', 'H1-1'), outcome('update', 'running', 'zelv-pacs to 2.4'), outcome('restore', 'interrupted', 'H1-1'), outcome('start', 'interrupted', 'zelv-orv')];
    expect(backupChanges(all)?.map((o) => o.kind)).toEqual(['backup', 'restore']);
    expect(backupChanges(null)).toBeNull();
    expect(changesOf(all, ['start'])?.map((o) => o.subject)).toEqual(['zelv-orv']);
  });

  // The Services screen (starts) and the Updates screen (updates) say a failure as well.
  test.each<[string, ChangeOutcome, RegExp | '']>([
    ['a start that failed', outcome('start', 'failed', 'zelv-pacs', 'exited'), /^Start zelv-pacs failed \(.+\): exited\.$/],
    ['a restart that failed', outcome('start', 'failed', 'zelv-pacs (restart)', 'no answer on port 8042'), /^Start zelv-pacs \(restart\) failed \(.+\): no answer on port 8042\.$/],
    ['an update that failed', outcome('update', 'failed', 'zelv-pacs to 2.4', 'Rolled back to 2.3'), /^Update zelv-pacs to 2\.4 failed \(.+\): Rolled back to 2\.3\.$/],
    ['a start cut off', outcome('start', 'interrupted', 'zelv-orv', 'the start of zelv-orv stopped before it ended'), /^Start zelv-orv interrupted — run it again\. the start/],
    ['an update running', outcome('update', 'running', 'zelv-ris to its latest build'), /^Update zelv-ris to its latest build is running \(since /],
    ['a start done', outcome('start', 'done', 'zelv-orv', 'started'), ''],
    ['an update done', outcome('update', 'done', 'zelv-pacs to 2.4', 'updated'), ''],
  ])('on its own screen: %s', (_what, o, said) => {
    if (said === '') expect(changeOutcomeText(o, true)).toBe('');
    else expect(changeOutcomeText(o, true)).toMatch(said);
  });
});

describe('a screen that follows the kept outcome of its changes', () => {
  const outcome = (kind: ChangeOutcome['kind'], state: ChangeOutcome['state'], subject: string): ChangeOutcome => ({
    kind,
    state,
    subject,
    started_at: '2026-12-01T10:00:00Z',
    ended_at: null,
    detail: '',
  });
  let answers: (ChangeOutcome[] | Error)[];
  let host: { addController: () => void; requestUpdate: () => void; isConnected: boolean };
  beforeEach(() => {
    vi.useFakeTimers();
    answers = [];
    host = { addController: vi.fn(), requestUpdate: vi.fn(), isConnected: true };
    vi.spyOn(gateway, 'offers').mockReturnValue(true);
    vi.spyOn(gateway, 'invokeSilent').mockImplementation(async () => {
      const next = answers.shift() ?? [];
      if (next instanceof Error) throw next;
      return next;
    });
  });
  afterEach(() => {
    vi.restoreAllMocks();
    vi.useRealTimers();
  });
  const follower = (ended: () => void) => new KeptChanges(host as unknown as ConstructorParameters<typeof KeptChanges>[0], ['start'], ended);

  test('reads again while its change runs, keeps what it showed through a failed read, and reads the screen once it has ended', async () => {
    const ended = vi.fn();
    const kept = follower(ended);
    answers = [[outcome('start', 'running', 'zelv-orv'), outcome('update', 'running', 'zelv-pacs to 2.4')], new Error('no answer'), [outcome('start', 'done', 'zelv-orv')]];
    await kept.read();
    expect(kept.outcomes?.map((o) => `${o.kind} ${o.state}`)).toEqual(['start running']);
    await vi.advanceTimersByTimeAsync(5_000);
    expect(kept.outcomes?.map((o) => o.state)).toEqual(['running']);
    expect(ended).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(5_000);
    expect(kept.outcomes?.map((o) => o.state)).toEqual(['done']);
    expect(ended).toHaveBeenCalledOnce();
    expect(vi.getTimerCount()).toBe(0);
  });

  test.each<[string, ChangeOutcome[]]>([
    ['nothing running (another kind runs)', [outcome('update', 'running', 'zelv-pacs to 2.4'), outcome('start', 'interrupted', 'zelv-orv')]],
    ['nothing kept', []],
  ])('does not read again with %s', async (_what, first) => {
    const kept = follower(vi.fn());
    answers = [first];
    await kept.read();
    expect(vi.getTimerCount()).toBe(0);
  });

  test('stops reading when the screen closes', async () => {
    const kept = follower(vi.fn());
    answers = [[outcome('start', 'running', 'zelv-orv')]];
    await kept.read();
    kept.hostDisconnected();
    expect(vi.getTimerCount()).toBe(0);
  });
});
