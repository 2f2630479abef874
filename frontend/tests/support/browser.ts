// Debian's Chromium, driven by playwright-core: nothing downloads a browser. Each launch
// has a fresh profile and the flags that keep it off the network.
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { chromium, type Browser, type BrowserContext, type Page } from 'playwright-core';
import { installMockBridge, type MockAnswer, type ZentrixMock } from '../../src/bridge/mock';

export const CHROMIUM = process.env.ZENTRIX_CHROMIUM ?? '/usr/bin/chromium';
export const RESULTS = resolve(import.meta.dirname, '../../test-results');

export interface Session {
  context: BrowserContext;
  close(): Promise<void>;
}

export async function launch(): Promise<Session> {
  const profile = mkdtempSync(join(tmpdir(), 'zentrix-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width: 1280, height: 800 },
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
  return {
    context,
    close: async () => {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// A page whose bridge is the mock, installed before any of the page's scripts run.
export async function pageWithBridge(session: Session, answers: Record<string, MockAnswer>): Promise<Page> {
  const page = await session.context.newPage();
  await page.addInitScript(installMockBridge, answers);
  return page;
}

// A page without any bridge, as in a plain browser tab.
export async function plainPage(session: Session): Promise<Page> {
  return session.context.newPage();
}

export async function calls(page: Page, name: string): Promise<number> {
  return page.evaluate((n) => (window as unknown as { __zentrixMock: ZentrixMock }).__zentrixMock.count(n), name);
}

export async function setAnswer(page: Page, name: string, answer: MockAnswer): Promise<void> {
  await page.evaluate(([n, a]) => (window as unknown as { __zentrixMock: ZentrixMock }).__zentrixMock.set(n, a), [name, answer] as const);
}

export async function screenshot(page: Page, name: string): Promise<void> {
  mkdirSync(RESULTS, { recursive: true });
  await page.screenshot({ path: join(RESULTS, `${name}.png`) });
}

export { type Browser, type Page };
