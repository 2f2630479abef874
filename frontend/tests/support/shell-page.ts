// Opens the built page with the stand-in bridge and, where a test asks, stored connection
// settings and the page's clock under the test's control.
import type { Page } from 'playwright-core';
import { DEV_ANSWERS, type MockAnswer, type ZentrixMock } from '../../src/bridge/mock';
import { seriousViolations } from './axe';
import { frameDrawn, pageWithBridge, type Session } from './browser';

export interface ConfigOverrides {
  setup_completed?: boolean;
  production_mode?: boolean;
  deployment_mode?: 'docker' | 'native';
  hospital_code?: string;
}

export function configAnswer(over: ConfigOverrides = {}): MockAnswer {
  return { value: { ...(DEV_ANSWERS.get_config.value as object), ...over } };
}

export interface OpenOptions {
  answers?: Record<string, MockAnswer>;
  storage?: Record<string, string>;
  clock?: boolean;
  viewport?: { width: number; height: number };
}

// Puts `values` into the page's localStorage before its first load only: a reload then
// sees what the page itself stored.
export async function seedStorage(page: Page, values: Record<string, string>): Promise<void> {
  await page.addInitScript((v) => {
    if (sessionStorage.getItem('zx-test-seeded')) return;
    sessionStorage.setItem('zx-test-seeded', '1');
    for (const [k, value] of Object.entries(v)) localStorage.setItem(k, value);
  }, values);
}

export async function openShell(session: Session, base: string, path: string, options: OpenOptions = {}): Promise<Page> {
  const page = await pageWithBridge(session, { ...DEV_ANSWERS, ...(options.answers ?? {}) });
  if (options.viewport) await page.setViewportSize(options.viewport);
  if (options.storage) await seedStorage(page, options.storage);
  if (options.clock) await page.clock.install();
  await page.goto(base + path);
  await page.locator('app-root main').waitFor();
  return page;
}

// Stops the page's installed clock (a moment ahead of where it is): from then on only the
// test moves it (page.clock.runFor), so a toast or a banner that leaves after a while stays
// until the test says that while has passed, however slowly the machine runs. The page's
// clock keeps running until the pause lands, so on a busy machine it may already have passed
// the moment chosen: then a new moment is read and tried again.
export async function pauseClock(page: Page): Promise<void> {
  for (let attempt = 1; ; attempt++) {
    const at = await page.evaluate(() => Date.now() + 1_000);
    try {
      await page.clock.pauseAt(at);
      return;
    } catch (error) {
      if (attempt >= 20 || !/to the past/.test(String(error))) throw error;
    }
  }
}

export const mock = (page: Page) => ({
  count: (name: string) => page.evaluate((n) => (window as unknown as { __zentrixMock: ZentrixMock }).__zentrixMock.count(n), name),
  set: (name: string, answer: MockAnswer) =>
    page.evaluate(([n, a]) => (window as unknown as { __zentrixMock: ZentrixMock }).__zentrixMock.set(n, a), [name, answer] as const),
  release: (name: string, answer?: MockAnswer) =>
    page.evaluate(
      ([n, a]) => (window as unknown as { __zentrixMock: ZentrixMock }).__zentrixMock.release(n, a ?? undefined),
      [name, answer ?? null] as const,
    ),
  calls: (name: string) =>
    page.evaluate((n) => (window as unknown as { __zentrixMock: ZentrixMock }).__zentrixMock.calls.filter((c) => c.name === n), name),
});

// Resolves once the screen has drawn and shows no loading state.
export const noLoading = (page: Page, tag: string) =>
  page.waitForFunction((t) => {
    const el = document.querySelector('app-root')?.shadowRoot?.querySelector(t);
    return !!el?.shadowRoot && !el.shadowRoot.querySelector('zx-state[state="loading"]');
  }, tag);

export const screenText = (page: Page, tag: string) => page.locator(tag).evaluate((el) => el.shadowRoot?.textContent ?? '');

export const emit = (page: Page, event: string, payload: unknown) =>
  page.evaluate(([e, p]) => (window as unknown as { __zentrixMock: ZentrixMock }).__zentrixMock.emit(e, p), [event, payload] as const);

// Answers every confirmation from now on; the list collects their texts.
export const dialogs = (page: Page, accept: boolean) => {
  const seen: string[] = [];
  page.removeAllListeners('dialog');
  page.on('dialog', (d) => {
    seen.push(d.message());
    void (accept ? d.accept() : d.dismiss());
  });
  return seen;
};

// Opens a row's menu by its button's name.
export const menu = async (page: Page, name: string) => {
  await page.getByRole('button', { name }).click();
  return page.getByRole('menu', { name });
};

// Calls a command through the page's gateway, as a screen would; answers its text on failure.
export function invokeInPage(page: Page, name: string, args: Record<string, unknown> = {}): Promise<string> {
  return page.evaluate(
    async ([n, a]) => {
      const root = document.querySelector('app-root') as unknown as { gateway: { invoke(n: string, a: object): Promise<unknown> } };
      try {
        return JSON.stringify(await root.gateway.invoke(n, a));
      } catch (error) {
        return String(error);
      }
    },
    [name, args] as const,
  );
}

export function remoteStorage(server: { id?: string; name: string; host: string; port: number; apiKey: string }): Record<string, string> {
  const id = server.id ?? 'srv-test';
  return {
    'zentrix.connection.mode': 'remote',
    'zentrix.connection.activeServerId': id,
    'zentrix.servers': JSON.stringify([{ ...server, id }]),
  };
}

// What every screen must pass at the page's current size: no sideways scroll and no
// serious axe finding; then a full-page screenshot at 1280x900 for review.
export async function checkScreen(page: Page, name: string): Promise<void> {
  await frameDrawn(page);
  if (!(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth))) throw new Error(`${name} scrolls sideways`);
  const violations = await seriousViolations(page);
  if (violations.length) throw new Error(`${name} has serious axe violations:\n${violations.join('\n')}`);
  await page.setViewportSize({ width: 1280, height: 900 });
  await page.screenshot({ path: `test-results/${name}.png`, fullPage: true });
}
