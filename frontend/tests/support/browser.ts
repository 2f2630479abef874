// Debian's Chromium, driven by playwright-core: nothing downloads a browser. Each launch
// has a fresh profile and the flags that keep it off the network.
import { appendFileSync, mkdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { chromium, type Browser, type BrowserContext, type Page } from 'playwright-core';
import { onTestFinished } from 'vitest';
import { installMockBridge, type MockAnswer } from '../../src/bridge/mock';
import { recordToasts } from './toasts';

export const CHROMIUM = process.env.ZENTRIX_CHROMIUM ?? '/usr/bin/chromium';
export const RESULTS = resolve(import.meta.dirname, '../../test-results');
// Every call the page sends through the stand-in bridge is written here, one JSON line
// {name, args, typed?} per distinct call: the contract test replays them through the
// program's real commands, which the stand-in never checks.
export const PAGE_CALLS = process.env.ZENTRIX_PAGE_CALLS ?? join(RESULTS, 'page-calls');

export interface RecordedCall {
  name: string;
  args: Record<string, unknown>;
  // The arguments that hold what the test typed into the page (see `typedValues`): the
  // command may refuse those values, never the ones the page chose itself.
  typed?: string[];
}

export interface Session {
  browser: Browser;
  close(): Promise<void>;
}

// One browser per test file, each page in a context of its own: storage (the saved
// servers) never leaks from one test into the next. Playwright gives the browser a fresh
// temporary profile and removes it at close.
export async function launch(): Promise<Session> {
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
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
  return { browser, close: () => browser.close() };
}

async function freshPage(session: Session): Promise<Page> {
  const context: BrowserContext = await session.browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  // The context goes with its page. When the file's browser closes first, the context is
  // already gone, and that is the end this close wanted.
  page.on('close', () => {
    context.close().catch(() => undefined);
  });
  failOnPageErrors(page);
  await page.addInitScript(recordToasts);
  return page;
}

// An exception the page did not catch (a screen that throws while it draws, a rejected
// promise nobody awaited) fails the test that opened the page, once the test is over.
function failOnPageErrors(page: Page): void {
  const errors: string[] = [];
  page.on('pageerror', (error) => {
    console.error(`page error: ${error.message}`);
    errors.push(error.stack ?? error.message);
  });
  onTestFinished(() => {
    if (errors.length) throw new Error(`the page threw ${errors.length} uncaught error(s):\n${errors.join('\n\n')}`);
  });
}

const recorded = new Set<string>();
const typedOn = new WeakMap<Page, Set<string>>();

// Says which values the test types into this page: a call whose argument holds one of
// them (as it stands or trimmed) is recorded with that argument marked as typed.
export function typedValues(page: Page, ...values: string[]): void {
  const set = typedOn.get(page) ?? new Set<string>();
  for (const v of values) set.add(v).add(v.trim());
  typedOn.set(page, set);
}

function typedKeys(page: Page, args: Record<string, unknown>): string[] {
  const typed = typedOn.get(page);
  if (!typed) return [];
  const holds = (value: unknown): boolean =>
    typeof value === 'string' ? typed.has(value) : value !== null && typeof value === 'object' && Object.values(value).some(holds);
  return Object.keys(args).filter((key) => holds(args[key]));
}

function recordCall(page: Page, name: string, argsJson: string): void {
  const args = JSON.parse(argsJson) as Record<string, unknown>;
  const typed = typedKeys(page, args);
  const call: RecordedCall = typed.length ? { name, args, typed } : { name, args };
  const line = JSON.stringify(call);
  if (recorded.has(line)) return;
  recorded.add(line);
  mkdirSync(PAGE_CALLS, { recursive: true });
  appendFileSync(join(PAGE_CALLS, `calls-${process.pid}.jsonl`), line + '\n');
}

// A page whose bridge is the mock, installed before any of the page's scripts run. The
// arguments are recorded as the window's bridge would carry them: as JSON.
export async function pageWithBridge(session: Session, answers: Record<string, MockAnswer>): Promise<Page> {
  const page = await freshPage(session);
  await page.exposeFunction('__zentrixRecordCall', (name: string, argsJson: string) => recordCall(page, name, argsJson));
  await page.addInitScript(installMockBridge, answers);
  await page.addInitScript(() => {
    const w = window as unknown as {
      __ZENTRIX__: { invoke(n: string, a?: Record<string, unknown>): Promise<unknown> };
      __zentrixRecordCall(n: string, a: string): Promise<void>;
    };
    const invoke = w.__ZENTRIX__.invoke;
    w.__ZENTRIX__.invoke = (name, args) => {
      void w.__zentrixRecordCall(name, JSON.stringify(args ?? {})).catch(() => undefined);
      return invoke(name, args);
    };
  });
  return page;
}

// A page without any bridge, as in a plain browser tab.
export async function plainPage(session: Session): Promise<Page> {
  return freshPage(session);
}

// Resolves once the page has drawn a frame after this call: whatever the last input set off
// in the page (handlers, the render they asked for) has run.
export async function frameDrawn(page: Page): Promise<void> {
  await page.evaluate(() => new Promise<void>((done) => requestAnimationFrame(() => requestAnimationFrame(() => done()))));
}

export async function screenshot(page: Page, name: string): Promise<void> {
  mkdirSync(RESULTS, { recursive: true });
  await page.screenshot({ path: join(RESULTS, `${name}.png`) });
}

export { type Browser, type Page };
