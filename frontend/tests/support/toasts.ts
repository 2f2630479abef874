// What the page's toasts said. A success toast leaves after 3 s; on a loaded machine a test
// may look after it has gone. Each page therefore keeps a record of every toast the stack
// drew, made as the stack draws it, and a test asks that record rather than race the toast.
import { expect } from 'vitest';
import type { Page } from 'playwright-core';

export interface ShownToast {
  severity: string;
  // The toast's text as a person reads it: its severity word, then the message
  // ("Done:Saved to …").
  text: string;
}

// Runs in the page before any of its scripts (its source is sent into the page, so it keeps
// to itself). The toast stack's shadow root is watched from the moment it is made: an
// observer runs right after each change, so a toast is recorded however briefly it stays.
export function recordToasts(): void {
  const shown: ShownToast[] = [];
  const byId = new Map<string, ShownToast>();
  (window as unknown as { __zentrixToasts: ShownToast[] }).__zentrixToasts = shown;
  const attachShadow = Element.prototype.attachShadow;
  Element.prototype.attachShadow = function (this: Element, init: ShadowRootInit): ShadowRoot {
    const root = attachShadow.call(this, init);
    if (this.localName !== 'zx-toasts') return root;
    const note = () => {
      for (const toast of root.querySelectorAll('[data-toast-id]')) {
        const id = toast.getAttribute('data-toast-id') ?? '';
        const entry = { severity: toast.getAttribute('data-severity') ?? '', text: toast.querySelector('.message')?.textContent ?? '' };
        const known = byId.get(id);
        if (!known) {
          byId.set(id, entry);
          shown.push(entry);
        } else Object.assign(known, entry);
      }
    };
    new MutationObserver(note).observe(root, { childList: true, subtree: true, characterData: true, attributes: true });
    return root;
  };
}

// Every toast the page has drawn since it loaded, oldest first.
export const toastsShown = (page: Page): Promise<ShownToast[]> =>
  page.evaluate(() => (window as unknown as { __zentrixToasts?: ShownToast[] }).__zentrixToasts ?? []);

const texts = (page: Page) => toastsShown(page).then((all) => all.map((t) => t.text));

// Waits until the page has shown a toast containing `text` (or matching it); `timeout` for
// what takes longer than the page's own polls (a real backup).
export async function toastShown(page: Page, text: string | RegExp, timeout?: number): Promise<void> {
  await expect
    .poll(() => texts(page), { message: `a toast with ${String(text)}`, ...(timeout ? { timeout } : {}) })
    .toContainEqual(typeof text === 'string' ? expect.stringContaining(text) : expect.stringMatching(text));
}

// Asserts that no toast the page has shown so far contains `text`.
export async function noToastShown(page: Page, text: string): Promise<void> {
  expect(await texts(page)).not.toContainEqual(expect.stringContaining(text));
}
