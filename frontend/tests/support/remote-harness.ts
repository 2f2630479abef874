// The setting of a browser spec file: the built page served on loopback and a browser; for
// a file that manages the real daemon from a plain browser tab, also the daemon of the
// test build with a key.
import { afterAll, beforeAll } from 'vitest';
import type { Page } from 'playwright-core';
import { launch, plainPage, type Session } from './browser';
import { prepareDaemonBase, removeBase, runDaemon, startDaemon, type Daemon, type DaemonBase, type DaemonOptions } from './daemon';
import { databaseLogin, startMariaDb, type MariaDb } from './mariadb';
import { remoteStorage, seedStorage } from './shell-page';
import { serveDist, type StaticServer } from './static-server';

export interface PageHarness {
  server: StaticServer;
  session: Session;
}

export interface RemoteHarness extends PageHarness {
  daemon: Daemon;
}

// Registers the file's hooks; the fields are set once its beforeAll has run.
export function usePageHarness(run = true): PageHarness {
  const harness = {} as PageHarness;
  beforeAll(async () => {
    if (!run) return;
    harness.server = await serveDist();
    harness.session = await launch();
  });
  afterAll(async () => {
    await harness.session?.close();
    await harness.server?.close();
  });
  return harness;
}

export function useRemoteHarness(run: boolean, apiKey: string, options: DaemonOptions = {}): RemoteHarness {
  const harness = usePageHarness(run) as RemoteHarness;
  beforeAll(async () => {
    if (!run) return;
    harness.daemon = await startDaemon(apiKey, options);
  });
  afterAll(async () => {
    await harness.daemon?.stop();
    if (harness.daemon) removeBase(harness.daemon);
  });
  return harness;
}

// A daemon that backs up a MariaDB server of the file's own, for a file that kills the
// daemon with kill -9 and runs it again in the same base directory.
export interface CrashHarness extends RemoteHarness {
  db: MariaDb;
  base: DaemonBase;
  // Runs the daemon again in its base directory once the last one has gone.
  runAgain(): Promise<void>;
}

export function useCrashHarness(run: boolean, apiKey: string): CrashHarness {
  const harness = usePageHarness(run) as CrashHarness;
  harness.runAgain = async () => {
    harness.daemon = await runDaemon(harness.base);
  };
  beforeAll(async () => {
    if (!run) return;
    harness.db = await startMariaDb();
    // Rows enough that a dump or a restore runs for a moment: a kill lands while it does.
    harness.db.sql(
      'CREATE DATABASE ward; USE ward; CREATE TABLE notes (id INT PRIMARY KEY AUTO_INCREMENT, body TEXT);' +
        "INSERT INTO notes (body) SELECT REPEAT('x', 2000) FROM seq_1_to_30000;",
    );
    harness.base = await prepareDaemonBase(apiKey, { settings: () => `hospital_code = "H1"\n${databaseLogin(harness.db)}` });
    await harness.runAgain();
  });
  afterAll(async () => {
    await harness.daemon?.stop();
    if (harness.daemon) removeBase(harness.daemon);
    await harness.db?.stop();
  });
  return harness;
}

// A screen of the page in a plain tab, with the daemon on `port` saved as its server.
export async function openAt(harness: PageHarness, apiKey: string, port: number, path: string): Promise<Page> {
  const page = await plainPage(harness.session);
  await seedStorage(page, remoteStorage({ name: 'Ward server', host: '127.0.0.1', port, apiKey }));
  await page.goto(harness.server.url + path);
  await page.locator('app-root main').waitFor();
  return page;
}

// A screen of the page in a plain tab, with the harness's daemon saved as its server.
export const openRemote = (harness: RemoteHarness, apiKey: string, path: string): Promise<Page> =>
  openAt(harness, apiKey, harness.daemon.port, path);
