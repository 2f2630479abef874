import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { daemonAvailable, nativeMode } from '../support/daemon';
import { databaseLogin, mariaDbAvailable, startMariaDb, type MariaDb } from '../support/mariadb';
import { openRemote, useRemoteHarness } from '../support/remote-harness';
import { plainPage } from '../support/browser';
import { linkProxy } from '../support/link-proxy';
import { remoteStorage, seedStorage } from '../support/shell-page';
import { toastShown, toastsShown } from '../support/toasts';

// A hospital's server in native mode with its database: the real daemon of the test build
// backs up and restores a MariaDB server of this file's own, and lists its native services.
const run = daemonAvailable() && mariaDbAvailable();
const KEY = 'frontend-backups-key-5e19';

let db: MariaDb;
beforeAll(async () => {
  if (!run) return;
  db = await startMariaDb();
  db.sql("CREATE DATABASE ward; CREATE TABLE ward.patients (id INT PRIMARY KEY, name VARCHAR(40)); INSERT INTO ward.patients VALUES (1, 'Ada'), (2, 'Ben');");
});
afterAll(async () => {
  await db?.stop();
});

const harness = useRemoteHarness(run, KEY, {
  settings: (base) => {
    // ORV installed (its build recorded and on disk), not running.
    mkdirSync(join(base, 'jars'), { recursive: true });
    writeFileSync(join(base, 'jars', 'zelv-orv_abc1234.jar'), 'not a real jar');
    const entry = { file: 'zelv-orv_abc1234.jar', short_sha: 'abc1234', built_at: '2026-01-01T00:00:00Z', java_version: '25', size_mb: 1, downloaded_at: '' };
    writeFileSync(
      join(base, 'jars', 'zelv-orv.manifest.json'),
      JSON.stringify({ service: 'zelv-orv', active: entry, pending: null, history: [], updated_at: '2026-01-01T00:00:00Z' }),
    );
    return `hospital_code = "H1"\n${databaseLogin(db)}${nativeMode(base)}`;
  },
});

const open = (path: string) => openRemote(harness, KEY, path);

describe.skipIf(!run)('backups and native services against the real daemon and MariaDB', () => {
  test('a full backup is listed; a dropped table comes back through Restore', async () => {
    const page = await open('/backups');
    await page.getByText('No backups yet').waitFor();
    await page.getByRole('button', { name: 'Full Backup', exact: true }).click();
    await toastShown(page, /Backup completed: [\d.]+ (B|KB|MB) in \d+s/, 50_000);
    const restore = page.getByRole('button', { name: /^Restore full backup of / });
    await expect.poll(() => restore.count()).toBe(1);
    expect(await page.getByRole('row').filter({ hasText: 'Completed' }).count()).toBe(1);

    db.sql('DROP TABLE ward.patients;');
    const asked: string[] = [];
    page.once('dialog', (d) => {
      asked.push(d.message());
      void d.accept();
    });
    await restore.click();
    await toastShown(page, 'Backup restored successfully', 50_000);
    expect(asked).toEqual(['Are you sure you want to restore this backup? This will replace current data.']);
    expect(db.sql('SELECT id, name FROM ward.patients ORDER BY id;')).toBe('1\tAda\n2\tBen\n');
    await page.close();
  });

  test('a link that drops after the backup was sent: "could not be confirmed", then the list read again once the server answers', async () => {
    const proxy = await linkProxy(harness.daemon.port);
    try {
      const page = await plainPage(harness.session);
      await seedStorage(page, remoteStorage({ name: 'Ward server', host: '127.0.0.1', port: proxy.port, apiKey: KEY }));
      await page.goto(harness.server.url + '/backups');
      const screen = page.locator('zx-backups-screen');
      await screen.getByRole('heading', { name: 'Backup History' }).waitFor();
      const dot = page.locator('zx-top-bar .chip .status-dot');
      await expect.poll(() => dot.getAttribute('class')).toContain('up');
      const completed = screen.getByRole('row').filter({ hasText: 'Completed' });
      const before = await completed.count();
      const daemonList = async () => {
        const answer = await fetch(`http://127.0.0.1:${harness.daemon.port}/api/backup/list`, { headers: { 'X-API-Key': KEY } });
        return ((await answer.json()) as { status: string }[]).filter((r) => r.status === 'completed').length;
      };

      const cut = proxy.cutAfter(/^POST \/api\/backup /);
      await screen.getByRole('button', { name: 'Full Backup', exact: true }).click();
      await cut;
      // Nothing is said to have failed; the chip follows at once; the history is marked.
      await toastShown(page, /did not answer: the connection ended — whether it was done could not be confirmed\.$/);
      await expect.poll(() => dot.getAttribute('class')).toContain('down');
      const note = screen.locator('#stale-note');
      await expect.poll(() => note.textContent()).toContain('may no longer be current');
      expect(await note.textContent()).toContain('They are read again as soon as the server answers.');
      expect(await note.textContent()).not.toContain('..');
      // The daemon finished the backup the page could not hear about.
      await expect.poll(daemonList, { timeout: 50_000 }).toBe(before + 1);
      expect(await completed.count()).toBe(before);

      const lastBackup = screen.getByRole('alert').filter({ hasText: 'Last backup:' });
      expect(await lastBackup.textContent()).toContain('could not be confirmed');
      proxy.restore();
      await expect.poll(() => completed.count(), { timeout: 20_000 }).toBe(before + 1);
      await expect.poll(() => note.count()).toBe(0);
      // The history shows how the backup ended: the page no longer says it is not known.
      await expect.poll(() => lastBackup.count()).toBe(0);
      await expect.poll(() => dot.getAttribute('class')).toContain('up');
      const said = (await toastsShown(page)).filter((t) => t.severity !== 'success');
      expect(said).toHaveLength(1);
      expect(said[0].text).not.toMatch(/failed/i);
      await page.close();
    } finally {
      await proxy.close();
    }
  });

  test('services lists the native rows: the database and the installed service', async () => {
    const page = await open('/services');
    const names = () => page.locator('zx-services-screen tbody tr td:first-child strong').allTextContents();
    await expect.poll(names, { timeout: 30_000 }).toEqual(expect.arrayContaining(['Database', 'ORV']));
    const orv = page.getByRole('row').filter({ hasText: 'ORV' });
    expect(await orv.getByText('Stopped').count()).toBe(1);
    expect(await orv.getByRole('button', { name: 'Start ORV' }).count()).toBe(1);
    await page.close();
  });
});
