// What a check of every service for updates found, in one message.

export type CheckResult = 'available' | 'none' | 'failed';

export interface CheckSummary {
  text: string;
  ok: boolean; // false: some checks could not be made
}

const services = (n: number) => `${n} service${n === 1 ? '' : 's'}`;

// A check that failed is never counted as "no update": the summary says how many could
// not be checked, and says "up to date" only when every check was made.
export function checkSummary(results: readonly CheckResult[]): CheckSummary {
  const available = results.filter((r) => r === 'available').length;
  const failed = results.filter((r) => r === 'failed').length;
  if (results.length === 0) return { text: 'No services to check.', ok: true };
  if (failed === results.length) return { text: `Could not check for updates: none of the ${services(failed)} could be checked.`, ok: false };
  const found = available ? `${available} update(s) available` : failed ? 'No update found' : 'All services up to date';
  if (!failed) return { text: found, ok: true };
  return { text: `${found}; ${services(failed)} could not be checked.`, ok: false };
}
