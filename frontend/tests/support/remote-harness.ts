// The setting of a browser spec file: the built page served on loopback and a browser; for
// a file that manages the real daemon from a plain browser tab, also the daemon of the
// test build with a key.
import { afterAll, beforeAll } from 'vitest';
import type { Page } from 'playwright-core';
import { launch, plainPage, type Session } from './browser';
import { removeBase, startDaemon, type Daemon, type DaemonOptions } from './daemon';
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

// A screen of the page in a plain tab, with the harness's daemon saved as its server.
export async function openRemote(harness: RemoteHarness, apiKey: string, path: string): Promise<Page> {
  const page = await plainPage(harness.session);
  const storage = remoteStorage({ name: 'Ward server', host: '127.0.0.1', port: harness.daemon.port, apiKey });
  await seedStorage(page, storage);
  await page.goto(harness.server.url + path);
  await page.locator('app-root main').waitFor();
  return page;
}
