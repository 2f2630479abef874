import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { bannerText, commandLabel, decideBanner, type CommandActivity } from '../../src/rules/banner';
import { CommandBanner } from '../../src/services/command-banner';

const NOW = Date.parse('2026-03-01T10:00:30Z');
const at = (secondsAgo: number) => new Date(NOW - secondsAgo * 1000).toISOString();
const entry = (over: Partial<CommandActivity>): CommandActivity => ({
  id: 'c1',
  command_type: 'restart_service',
  status: 'completed',
  created_at: at(5),
  message: null,
  ...over,
});

test.each([
  ['restart_service', 'Restart service'],
  ['stop_service', 'Stop service'],
  ['start_service', 'Start service'],
  ['trigger_backup', 'Backup'],
  ['restart_all', 'Restart all services'],
  ['fetch_logs', 'fetch_logs'],
  ['', 'Command'],
  [null, 'Command'],
])('label of %s', (type, label) => expect(commandLabel(type)).toBe(label));

test.each([
  [{ status: 'pending' }, 'Queued: Restart service'],
  [{ status: 'executing' }, 'Restart service…'],
  [{ status: 'completed' }, 'Restart service — done'],
  [{ status: 'failed', message: 'zelv-auth not found' }, 'Restart service — failed — zelv-auth not found'],
  [{ status: 'completed', command_type: 'trigger_backup', message: 'backup_2026' }, 'Backup — done — backup_2026'],
])('text of %o', (over, text) => expect(bannerText(entry(over))).toBe(text));

describe('which entry the banner shows', () => {
  test.each([
    ['no entries', [], null, null, false],
    ['running, however old', [entry({ status: 'executing', created_at: at(600) })], null, 'running', false],
    ['queued', [entry({ status: 'pending', created_at: 'garbage' })], null, 'running', false],
    ['done 5 s ago', [entry({ created_at: at(5) })], null, 'done', true],
    ['done exactly 20 s ago', [entry({ created_at: at(20) })], null, 'done', true],
    ['done 30 s ago', [entry({ created_at: at(30) })], null, null, false],
    ['failed 30 s ago but already shown', [entry({ status: 'failed', created_at: at(30) })], 'c1', 'failed', true],
    ['unparsable created_at counts as old', [entry({ created_at: 'yesterday' })], null, null, false],
    ['only the newest counts', [entry({ id: 'new', created_at: at(40) }), entry({ id: 'old', created_at: at(1) })], null, null, false],
  ])('%s', (_name, entries, shown, style, startHide) => {
    const decision = decideBanner(entries as CommandActivity[], shown as string | null, NOW);
    expect(decision.view?.style ?? null).toBe(style);
    expect(decision.startHide).toBe(startHide);
  });
});

describe('the banner timer', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(NOW);
  });
  afterEach(() => vi.useRealTimers());

  test('a running command stays until it ends, then hides 8 s later with one timer', () => {
    const banner = new CommandBanner(() => {}, () => Date.now());
    banner.update([entry({ status: 'executing', created_at: at(100) })]);
    vi.advanceTimersByTime(60_000);
    expect(banner.view?.text).toBe('Restart service…');

    banner.update([entry({ status: 'completed', created_at: at(100) })]); // already shown: kept
    expect(banner.view?.text).toBe('Restart service — done');
    vi.advanceTimersByTime(4000);
    banner.update([entry({ status: 'completed', created_at: at(100) })]); // a second poll starts no second timer
    vi.advanceTimersByTime(4000);
    expect(banner.view).toBeNull(); // 8 s after the first
    expect(vi.getTimerCount()).toBe(0);
  });

  test('a running poll cancels the hiding timer', () => {
    const banner = new CommandBanner(() => {}, () => Date.now());
    banner.update([entry({ id: 'a', status: 'completed' })]);
    vi.advanceTimersByTime(5000);
    banner.update([entry({ id: 'b', status: 'executing' })]);
    vi.advanceTimersByTime(10_000);
    expect(banner.view?.entry.id).toBe('b');
  });

  test('an entry hidden by its timer does not come back while it is still recent', () => {
    const banner = new CommandBanner(() => {}, () => Date.now());
    banner.update([entry({ created_at: at(0) })]);
    vi.advanceTimersByTime(8000);
    expect(banner.view).toBeNull();
    banner.update([entry({ created_at: at(0) })]); // 8 s old now: within the 20 s window
    expect(banner.view).toBeNull();
    banner.update([entry({ status: 'failed', created_at: at(0) })]); // a new state is news
    expect(banner.view?.style).toBe('failed');
  });
});
