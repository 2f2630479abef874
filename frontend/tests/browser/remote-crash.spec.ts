import { describe, expect, test } from 'vitest';
import { daemonAvailable } from '../support/daemon';
import { mariaDbAvailable } from '../support/mariadb';
import { openRemote, useCrashHarness } from '../support/remote-harness';
import { toastShown, toastsShown } from '../support/toasts';

// The real daemon killed -9 while a backup the page started runs: the page says once that
// the backup's end could not be confirmed, its chip follows within seconds, and once the
// daemon runs again the history is read again and shows what became of the backup.
const run = daemonAvailable() && mariaDbAvailable();
const KEY = 'frontend-crash-key-77d2';

const harness = useCrashHarness(run, KEY);

const history = async (port: number): Promise<{ status: string; error?: string }[]> =>
  (await fetch(`http://127.0.0.1:${port}/api/backup/list`, { headers: { 'X-API-Key': KEY } })).json();

describe.skipIf(!run)('a daemon killed during a backup the page started', () => {
  test('one toast, the chip follows, and the history is read again once it runs', async () => {
    const port = harness.base.port;
    const page = await openRemote(harness, KEY, '/backups');
    const screen = page.locator('zx-backups-screen');
    await screen.getByText('No backups yet').waitFor();
    const dot = page.locator('zx-top-bar .chip .status-dot');
    await expect.poll(() => dot.getAttribute('class')).toContain('up');

    await screen.getByRole('button', { name: 'Full Backup', exact: true }).click();
    await expect.poll(async () => (await history(port)).map((r) => r.status), { timeout: 30_000 }).toEqual(['in_progress']);
    await harness.daemon.kill();
    const killedAt = Date.now();
    await toastShown(page, /whether it was done could not be confirmed\.$/);
    await expect.poll(() => dot.getAttribute('class')).toContain('down');
    expect(Date.now() - killedAt).toBeLessThan(10_000);
    const note = screen.locator('#stale-note');
    await expect.poll(() => note.textContent()).toContain('may no longer be current');

    await harness.runAgain();
    // The backup the kill ended is settled at the start ("Failed", unless it had just been
    // completed); the page reads it without a click.
    const settled = (await history(port))[0].status;
    expect(['failed', 'completed']).toContain(settled);
    const label = settled === 'failed' ? 'Failed' : 'Completed';
    await expect.poll(() => screen.getByRole('row').filter({ hasText: label }).count(), { timeout: 20_000 }).toBe(1);
    await expect.poll(() => note.count()).toBe(0);
    await expect.poll(() => dot.getAttribute('class')).toContain('up');
    const said = (await toastsShown(page)).filter((t) => t.severity !== 'success');
    expect(said.map((t) => t.text)).toEqual([expect.stringMatching(/^Warning:.* — whether it was done could not be confirmed\.$/)]);
    await page.close();
  });
});
