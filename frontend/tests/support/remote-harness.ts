// The setting of a spec file that manages the real daemon from a plain browser tab: the
// built page served on loopback, a browser, and the daemon of the test build with a key.
import { afterAll, beforeAll } from 'vitest';
import { launch, type Session } from './browser';
import { removeBase, startDaemon, type Daemon } from './daemon';
import { serveDist, type StaticServer } from './static-server';

export interface RemoteHarness {
  server: StaticServer;
  session: Session;
  daemon: Daemon;
}

// Registers the file's hooks; the fields are set once its beforeAll has run.
export function useRemoteHarness(run: boolean, apiKey: string): RemoteHarness {
  const harness = {} as RemoteHarness;
  beforeAll(async () => {
    if (!run) return;
    harness.server = await serveDist();
    harness.session = await launch();
    harness.daemon = await startDaemon(apiKey);
  });
  afterAll(async () => {
    await harness.daemon?.stop();
    if (harness.daemon) removeBase(harness.daemon);
    await harness.session?.close();
    await harness.server?.close();
  });
  return harness;
}
