// A small W3C WebDriver client over HTTP (Node's fetch), enough to drive the program's
// window through WebKitWebDriver as a person would: find, click, type, read, screenshot,
// answer the page's dialogs.
//
// The page's screens live in open shadow roots, which neither CSS selectors nor XPath of
// the protocol cross: elements are found by a script run in the page that walks every
// open shadow root, and come back as element references the protocol's own click and
// typing commands take.

// The key under which the protocol carries an element reference.
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

// The protocol's codes of the keys used here.
const KEY = { backspace: '\uE003', control: '\uE009' };

export interface ElementRef {
  [ELEMENT]: string;
}

export class WebDriverError extends Error {
  constructor(
    readonly error: string,
    message: string,
  ) {
    super(`${error}: ${message}`);
  }
}

// What to look for: elements matching `selector` (CSS, in any shadow root) whose text
// (whitespace collapsed, trimmed) equals `text`, or matches `pattern` (a regular
// expression's source), or whose label or aria-label equals `label`. Only elements that
// take up space on the page count.
export interface Query {
  selector?: string;
  text?: string;
  pattern?: string;
  label?: string;
  // Inside the element found by this query.
  within?: Query;
}

// Runs in the page: the first matching element (or null), or with "texts" the texts of
// all of them.
const FIND = `
const [query, mode] = arguments;
const norm = (s) => (s || '').replace(/\\s+/g, ' ').trim();
function* walk(root) {
  for (const el of root.querySelectorAll('*')) {
    yield el;
    if (el.shadowRoot) yield* walk(el.shadowRoot);
  }
}
function labelOf(el) {
  const own = el.getAttribute && el.getAttribute('aria-label');
  if (own) return norm(own);
  if (el.labels && el.labels.length) {
    const label = el.labels[0].cloneNode(true);
    for (const inner of label.querySelectorAll('input, select, textarea, button, .hint, [aria-hidden="true"]')) inner.remove();
    return norm(label.textContent);
  }
  return null;
}
function matches(el, q) {
  if (q.selector && !el.matches(q.selector)) return false;
  if (q.text !== undefined && norm(el.textContent) !== q.text) return false;
  if (q.pattern !== undefined && !new RegExp(q.pattern).test(norm(el.textContent))) return false;
  if (q.label !== undefined && labelOf(el) !== q.label) return false;
  return el.getClientRects().length > 0;
}
function* inside(el) {
  if (el.shadowRoot) yield* walk(el.shadowRoot);
  yield* walk(el);
}
function* all(q) {
  let candidates = walk(document);
  if (q.within) {
    const outer = first(q.within);
    if (!outer) return;
    candidates = inside(outer);
  }
  for (const el of candidates) if (matches(el, q)) yield el;
}
function first(q) {
  for (const el of all(q)) return el;
  return null;
}
return mode === 'texts' ? [...all(query)].map((el) => norm(el.textContent)) : first(query);
`;

export interface WaitOptions {
  timeout?: number;
  interval?: number;
}

export async function waitUntil<T>(what: string, probe: () => Promise<T | null | undefined | false>, options: WaitOptions = {}): Promise<T> {
  const deadline = Date.now() + (options.timeout ?? 20_000);
  let last: unknown;
  for (;;) {
    try {
      const value = await probe();
      if (value !== null && value !== undefined && value !== false) return value;
    } catch (error) {
      last = error;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}${last ? ` (last error: ${String(last)})` : ''}`);
    await new Promise((r) => setTimeout(r, options.interval ?? 100));
  }
}

export class WebDriver {
  private constructor(
    private readonly base: string,
    readonly sessionId: string,
  ) {}

  // Starts a session on the driver at `driverUrl` with the given capabilities
  // (alwaysMatch). The driver starts the browser, here the program, itself.
  static async start(driverUrl: string, capabilities: Record<string, unknown>): Promise<WebDriver> {
    const value = await send<{ sessionId: string }>(driverUrl, 'POST', '/session', { capabilities: { alwaysMatch: capabilities } });
    return new WebDriver(driverUrl, value.sessionId);
  }

  private command<T>(method: 'GET' | 'POST' | 'DELETE', path: string, body?: unknown): Promise<T> {
    return send<T>(this.base, method, `/session/${this.sessionId}${path}`, body);
  }

  execute<T>(script: string, ...args: unknown[]): Promise<T> {
    return this.command<T>('POST', '/execute/sync', { script, args });
  }

  // Resolves once the window has drawn what the page holds now: two animation frames
  // (the first is the frame being prepared, the second comes after it was drawn).
  async nextFrame(): Promise<void> {
    await this.command('POST', '/execute/async', {
      script: 'const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));',
      args: [],
    });
  }

  navigate(url: string): Promise<void> {
    return this.command('POST', '/url', { url });
  }

  url(): Promise<string> {
    return this.command('GET', '/url');
  }

  find(query: Query): Promise<ElementRef | null> {
    return this.execute<ElementRef | null>(FIND, query, 'first');
  }

  // The texts of every matching element, in document order.
  texts(query: Query): Promise<string[]> {
    return this.execute<string[]>(FIND, query, 'texts');
  }

  // Waits until an element matches.
  waitFor(query: Query, options?: WaitOptions): Promise<ElementRef> {
    return waitUntil(`an element like ${JSON.stringify(query)}`, () => this.find(query), options);
  }

  async click(query: Query | ElementRef, options?: WaitOptions): Promise<void> {
    const element = isElement(query) ? query : await this.waitFor(query, options);
    await this.command('POST', `/element/${element[ELEMENT]}/click`, {});
  }

  // Replaces the field's text as a keyboard does: Ctrl+A and Backspace in the focused
  // field, then the text. The page sees the input event of each key (the protocol's
  // "clear" would send none). The field is focused by script: WebKit's click on a text
  // field inside a shadow root reports the click as intercepted.
  async type(query: Query, text: string): Promise<void> {
    const element = await this.waitFor(query);
    await this.execute('arguments[0].focus();', element);
    const press = (key: string) => [
      { type: 'keyDown', value: key },
      { type: 'keyUp', value: key },
    ];
    await this.command('POST', '/actions', {
      actions: [
        {
          type: 'key',
          id: 'keyboard',
          actions: [{ type: 'keyDown', value: KEY.control }, ...press('a'), { type: 'keyUp', value: KEY.control }, ...press(KEY.backspace)],
        },
      ],
    });
    await this.command('DELETE', '/actions');
    if (text) await this.command('POST', `/element/${element[ELEMENT]}/value`, { text });
  }

  async screenshot(): Promise<Buffer> {
    return Buffer.from(await this.command<string>('GET', '/screenshot'), 'base64');
  }

  alertText(): Promise<string> {
    return this.command('GET', '/alert/text');
  }

  dismissAlert(): Promise<void> {
    return this.command('POST', '/alert/dismiss', {});
  }

  // Ends the session; the driver then stops the browser if it still runs.
  async quit(): Promise<void> {
    await this.command('DELETE', '');
  }
}

function isElement(value: Query | ElementRef): value is ElementRef {
  return typeof (value as ElementRef)[ELEMENT] === 'string';
}

async function send<T>(base: string, method: string, path: string, body?: unknown): Promise<T> {
  const answer = await fetch(base + path, {
    method,
    headers: body === undefined ? {} : { 'Content-Type': 'application/json; charset=utf-8' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await answer.text();
  let parsed: { value?: unknown };
  try {
    parsed = JSON.parse(text) as { value?: unknown };
  } catch {
    throw new WebDriverError('invalid answer', `${method} ${path}: HTTP ${answer.status} ${text.slice(0, 200)}`);
  }
  const value = parsed.value as { error?: string; message?: string } | undefined;
  if (!answer.ok || (value && typeof value === 'object' && typeof value.error === 'string')) {
    throw new WebDriverError(value?.error ?? `HTTP ${answer.status}`, `${method} ${path}: ${value?.message ?? text.slice(0, 200)}`);
  }
  return parsed.value as T;
}
