import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { launch, plainPage, type Session } from '../support/browser';
import { daemonAvailable, removeBase, startDaemon, type Daemon } from '../support/daemon';
import { remoteStorage } from '../support/shell-page';
import { serveDist, type StaticServer } from '../support/static-server';

// The screens in a plain browser tab, managing the real daemon of the test build.
const run = daemonAvailable();
const KEY = 'frontend-screens-key-71c2';

let server: StaticServer;
let session: Session;
let daemon: Daemon;
beforeAll(async () => {
  if (!run) return;
  server = await serveDist();
  session = await launch();
  daemon = await startDaemon(KEY);
});
afterAll(async () => {
  await daemon?.stop();
  if (daemon) removeBase(daemon);
  await session?.close();
  await server?.close();
});

async function open(path: string): Promise<Page> {
  const page = await plainPage(session);
  const storage = remoteStorage({ name: 'Ward server', host: '127.0.0.1', port: daemon.port, apiKey: KEY });
  await page.addInitScript((values) => {
    if (sessionStorage.getItem('seeded')) return;
    sessionStorage.setItem('seeded', '1');
    for (const [k, v] of Object.entries(values)) localStorage.setItem(k, v);
  }, storage);
  await page.goto(server.url + path);
  await page.locator('app-root main').waitFor();
  return page;
}

describe.skipIf(!run)('screens against the real daemon', () => {
  test('the logs screen reads a file of the base dir and filters it by level', async () => {
    writeFileSync(join(daemon.base, 'ward.log'), '2026-12-15 10:00:00 INFO admitted\n2026-12-15 10:00:01 ERROR lab link down\n2026-12-15 10:00:02 WARN slow\n');
    const page = await open('/logs');
    await page.getByRole('button', { name: /ward\.log/ }).click();
    const numbers = () => page.locator('zx-logs-screen .row .n').allTextContents();
    await expect.poll(numbers).toEqual(['1', '2', '3']);
    await page.getByRole('combobox', { name: 'Level' }).selectOption('ERROR');
    await expect.poll(numbers).toEqual(['2']);
    expect(await page.locator('zx-logs-screen .row').first().textContent()).toContain('lab link down');
    await page.close();
  });

  test('services: the daemon without Docker answers its failure, shown in place with Try again', async () => {
    const page = await open('/services');
    const error = page.locator('zx-services-screen zx-state[state="error"]');
    await error.waitFor();
    expect(await error.evaluate((el) => el.shadowRoot?.textContent ?? '')).toContain('Docker is not running');
    expect(await page.getByRole('button', { name: 'Try again' }).count()).toBe(1);
    await page.close();
  });
});
