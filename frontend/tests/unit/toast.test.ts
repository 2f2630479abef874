import { describe, expect, test } from 'vitest';
import { errorToast } from '../../src/rules/toast';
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
