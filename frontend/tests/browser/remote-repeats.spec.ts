import { describe, expect, test } from 'vitest';
import { existsSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { daemonAvailable } from '../support/daemon';
import { linkProxy, type LinkProxy } from '../support/link-proxy';
import { mariaDbAvailable } from '../support/mariadb';
import { openAt, useCrashHarness } from '../support/remote-harness';
import { toastShown, toastsShown } from '../support/toasts';

// One click is one run, whatever the link repeats: a relay that closes the page's
// connection before the answer makes the browser send the request again, and the daemon
// answers the repeat with the first run's answer. A restore the daemon was killed in is
// said on the Backups screen and the dashboard until a restore completes.
const run = daemonAvailable() && mariaDbAvailable();
const KEY = 'frontend-repeats-key-3a61';

const harness = useCrashHarness(run, KEY);

const api = async (path: string, init: RequestInit = {}) =>
  (await fetch(`http://127.0.0.1:${harness.base.port}${path}`, { ...init, headers: { 'X-API-Key': KEY, 'Content-Type': 'application/json' } })).json();
const completedBackups = async () => ((await api('/api/backup/list')) as { status: string }[]).filter((r) => r.status === 'completed').length;
const restoresRun = () => (harness.daemon.log().match(/Restoring structured backup: /g) ?? []).length;
interface Change {
  kind: string;
  state: string;
  started_at: string;
  detail: string;
}
const outcomeOf = async (kind: string) => ((await api('/api/changes')) as Change[]).find((c) => c.kind === kind);
const restoreOutcome = () => outcomeOf('restore');
// The kind's next run once it has ended: it takes what the machine gives it.
const endOf = async (kind: string, earlier: Change | undefined): Promise<Change | undefined> => {
  let ended: Change | undefined;
  await expect
    .poll(
      async () => {
        const now = await outcomeOf(kind);
        ended = now && now.state !== 'running' && now.started_at !== earlier?.started_at ? now : undefined;
        return ended !== undefined;
      },
      { timeout: 600_000, interval: 500, message: `the ${kind} to end` },
    )
    .toBe(true);
  return ended;
};

const openThrough = (port: number, path: string) => openAt(harness, KEY, port, path);

interface Row {
  what: string;
  kind: string; // its kind among the daemon's kept outcomes
  line: RegExp; // the request whose answer the relay loses
  click: (page: Page) => Promise<void>;
  said: string | RegExp; // what the page says of the one run
  runs: () => Promise<number> | number; // how many of these the daemon has run
}

const rows: Row[] = [
  {
    what: 'Full Backup',
    kind: 'backup',
    line: /^POST \/api\/backup /,
    click: (page) => page.getByRole('button', { name: 'Full Backup', exact: true }).click(),
    said: /Backup completed: /,
    runs: completedBackups,
  },
  {
    what: 'Restore',
    kind: 'restore',
    line: /^POST \/api\/restore /,
    click: async (page) => {
      page.once('dialog', (d) => void d.accept());
      await page.getByRole('button', { name: /^Restore full backup of / }).first().click();
    },
    said: 'Backup restored successfully',
    runs: restoresRun,
  },
];

describe.skipIf(!run)('a change whose answer the link loses', () => {
  test.each(rows)('$what: the browser sends it again, the daemon runs it once and the page says how the run ended', async (row) => {
    if ((await completedBackups()) === 0) await api('/api/backup', { method: 'POST', body: '{"type":"full"}' });
    const proxy: LinkProxy = await linkProxy(harness.base.port);
    try {
      const page = await openThrough(proxy.port, '/backups');
      const screen = page.locator('zx-backups-screen');
      await screen.getByRole('heading', { name: 'Backup History' }).waitFor();
      const before = await row.runs();
      const earlier = await outcomeOf(row.kind);
      proxy.loseAnswers(row.line, 1);
      await row.click(page);
      // The page says how the run ended once it has.
      expect(await endOf(row.kind, earlier)).toMatchObject({ state: 'done' });
      await toastShown(page, row.said, 60_000);
      // The browser did send it again, with the same identity: the repeat was answered
      // with the first run's answer, not run.
      const sent = proxy.forwarded(row.line);
      expect(sent.length).toBeGreaterThanOrEqual(2);
      expect(new Set(sent.map((r) => r.key)).size).toBe(1);
      expect(sent[0].key).toMatch(/^[0-9a-f]{32}$/);
      expect(await row.runs()).toBe(before + 1);
      const said = (await toastsShown(page)).filter((t) => t.severity !== 'success');
      expect(said).toEqual([]);
      await page.close();
    } finally {
      await proxy.close();
    }
  }, 720_000);

  test('a restore the daemon was killed in: "interrupted — run it again" on the Backups screen and the dashboard until a restore completes', async () => {
    if ((await completedBackups()) === 0) await api('/api/backup', { method: 'POST', body: '{"type":"full"}' });
    const page = await openThrough(harness.base.port, '/backups');
    const screen = page.locator('zx-backups-screen');
    await screen.getByRole('heading', { name: 'Backup History' }).waitFor();
    page.once('dialog', (d) => void d.accept());
    await screen.getByRole('button', { name: /^Restore full backup of / }).first().click();
    await expect.poll(async () => (await restoreOutcome())?.state, { timeout: 60_000, interval: 20 }).toBe('running');
    await harness.daemon.kill();
    await harness.runAgain();

    const notice = screen.locator('section.change[data-change="restore"]');
    await expect.poll(() => notice.textContent(), { timeout: 30_000 }).toMatch(/interrupted — run it again/);
    const interrupted = await restoreOutcome();
    expect(interrupted?.state).toBe('interrupted');
    await page.goto(harness.server.url + '/dashboard');
    const board = page.locator('zx-dashboard-screen section.change[data-change="restore"]');
    await expect.poll(() => board.textContent(), { timeout: 30_000 }).toMatch(/interrupted — run it again/);

    await page.goto(harness.server.url + '/backups');
    await screen.getByRole('heading', { name: 'Backup History' }).waitFor();
    page.once('dialog', (d) => void d.accept());
    await screen.getByRole('button', { name: /^Restore full backup of / }).first().click();
    expect(await endOf('restore', interrupted)).toMatchObject({ state: 'done' });
    await toastShown(page, 'Backup restored successfully', 60_000);
    await expect.poll(() => notice.count()).toBe(0);
    await page.close();
  }, 900_000);

  // A file as a daemon killed mid-update or mid-start leaves it: the run's process is gone.
  test.each([
    { kind: 'update', subject: 'zelv-pacs to 2.4', said: /Update zelv-pacs to 2\.4 interrupted — run it again/ },
    { kind: 'start', subject: 'zelv-pacs (restart)', said: /Start zelv-pacs \(restart\) interrupted — run it again/ },
  ])('$kind cut off by a killed daemon: "interrupted — run it again" on the dashboard, not on the Backups screen', async (row) => {
    const file = join(harness.base.base, 'last-changes.json');
    const kept = existsSync(file) ? readFileSync(file, 'utf8') : null;
    const records = kept ? JSON.parse(kept) : {};
    records[row.kind] = { state: 'running', subject: row.subject, started_at: '2026-12-01T10:00:00Z', ended_at: '', detail: '', runner_pid: 1, runner_started_ns: 1 };
    writeFileSync(file, JSON.stringify(records));
    try {
      expect(((await api('/api/changes')) as { kind: string; state: string }[]).find((c) => c.kind === row.kind)?.state).toBe('interrupted');
      const page = await openThrough(harness.base.port, '/dashboard');
      const board = page.locator(`zx-dashboard-screen section.change[data-change="${row.kind}"]`);
      await expect.poll(() => board.textContent(), { timeout: 30_000 }).toMatch(row.said);
      await page.goto(harness.server.url + '/backups');
      const screen = page.locator('zx-backups-screen');
      await screen.getByRole('button', { name: /^Restore full backup of / }).first().waitFor();
      expect(await screen.locator(`section.change[data-change="${row.kind}"]`).count()).toBe(0);
      await page.close();
    } finally {
      if (kept === null) rmSync(file, { force: true });
      else writeFileSync(file, kept);
    }
  }, 120_000);
});
