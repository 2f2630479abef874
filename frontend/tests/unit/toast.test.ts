import { describe, expect, test, vi } from 'vitest';
import { errorToast } from '../../src/rules/toast';
import { NotificationService } from '../../src/services/notifications';
import { unreadBadge } from '../../src/rules/badge';

describe('the toast of a failed command', () => {
  test.each([
    ['Docker is not running', 'critical', 'Docker is not running (Start Docker)', 0],
    ['Disk space low: 1.0 GB available, 5.0 GB required', 'critical', 'Disk space low: 1.0 GB available, 5.0 GB required', 0],
    ['Service zelv-auth not found', 'warning', 'Service zelv-auth not found', 5000],
    ['Token expired', 'warning', 'Token expired', 5000],
    ['Cannot connect to Firestore. Check internet and credentials.', 'error', 'Cannot connect to Firestore. Check internet and credentials. (Check Settings)', 5000],
    ['Docker image not found', 'warning', 'Docker image not found (Start Docker)', 5000],
    ['MySQL server not running; check credentials', 'critical', 'MySQL server not running; check credentials (Check Settings)', 0],
    ['Unexpected error: boom', 'error', 'Unexpected error: boom', 5000],
    // Refusals say what would let the action run; they leave by themselves.
    [
      'zelv-pacs would be started by this command and would end with it: native services are kept running by the daemon, which is not running. Start it (`zelv-zentrix service start`, or `zelv-zentrix daemon` in a terminal of its own) and run this again.',
      'error',
      'zelv-pacs would be started by this command and would end with it: native services are kept running by the daemon, which is not running. Start it (`zelv-zentrix service start`, or `zelv-zentrix daemon` in a terminal of its own) and run this again.',
      10000,
    ],
    ['Sync to Cloud is not available when the page is used remotely.', 'error', 'Sync to Cloud is not available when the page is used remotely.', 10000],
    // Nothing is known to have failed: a warning that stays until it is read.
    [
      'http://10.1.2.3:9090 did not answer: the connection ended — whether it was done could not be confirmed.',
      'warning',
      'http://10.1.2.3:9090 did not answer: the connection ended — whether it was done could not be confirmed.',
      0,
    ],
  ])('%s', (error, severity, message, duration) => {
    expect(errorToast(error)).toEqual({ severity, message, duration });
  });
});

test.each([
  [0, ''],
  [-3, ''],
  [1, '1'],
  [99, '99'],
  [100, '99+'],
  [120, '99+'],
])('unread count %d shows the badge "%s"', (count, badge) => {
  expect(unreadBadge(count)).toBe(badge);
});

describe('the toasts on screen', () => {
  test('the same words again replace their toast; others stack; a refusal leaves after its time', () => {
    vi.useFakeTimers();
    try {
      const n = new NotificationService();
      const refusal = errorToast('Sync to Cloud is not available when the page is used remotely.');
      for (let i = 0; i < 4; i++) n.show(refusal);
      n.critical('Docker is not running');
      n.critical('Docker is not running');
      n.error('Backup failed');
      expect(n.toasts.map((t) => [t.severity, t.message])).toEqual([
        ['error', 'Sync to Cloud is not available when the page is used remotely.'],
        ['critical', 'Docker is not running'],
        ['error', 'Backup failed'],
      ]);
      vi.advanceTimersByTime(10_000);
      expect(n.toasts.map((t) => t.message)).toEqual(['Docker is not running']);
    } finally {
      vi.useRealTimers();
    }
  });
});
