import { KEY_REFUSED_TEXT } from '../rules/servers';
import { QUICK_MS, REMOTE_ROUTES, notAvailableText, type RemoteRoute } from './remote-routes';

// How the texts of a call that got no answer begin or go on.
const CANNOT_REACH = 'Cannot reach ';
const NO_ANSWER_WITHIN = ' did not answer within ';

export interface HttpRequest {
  method: string;
  url: string; // relative to the server's base
  body?: string;
}

export interface RemoteTarget {
  baseUrl: string; // "http://{host}:{port}"
  headers: Record<string, string>;
}

// Where each argument of a call goes. Path values are percent-encoded as one segment, so
// a service name can never reach another route.
export function placeRequest(route: RemoteRoute, args: Record<string, unknown>): HttpRequest {
  let url = route.path;
  for (const [placeholder, key] of Object.entries(route.pathArgs ?? {})) {
    const value = args[key];
    url = url.replace(`:${placeholder}`, value === undefined || value === null ? '' : encodeURIComponent(String(value)));
  }
  const query = new URLSearchParams();
  for (const key of route.query ?? []) {
    const value = args[key];
    if (value === undefined || value === null || value === '') continue;
    query.append(key, String(value));
  }
  const qs = query.toString();
  if (qs) url += `?${qs}`;

  let body: unknown;
  if (route.bodyOf) {
    body = route.bodyOf(args);
  } else if (route.wholeBody !== undefined) {
    body = args[route.wholeBody];
  } else if (route.body) {
    const object: Record<string, unknown> = {};
    for (const [key, bodyKey] of Object.entries(route.body)) {
      if (args[key] !== undefined) object[bodyKey] = args[key];
    }
    body = object;
  }
  const request: HttpRequest = { method: route.method, url };
  if (route.method !== 'GET') request.body = JSON.stringify(body === undefined || body === null ? {} : body);
  return request;
}

export interface FailedResponse {
  status?: number; // 0: no response at all
  statusText?: string;
  body?: unknown; // the parsed JSON, else the raw text
  message?: string; // the error's own message
}

// One text for every way a remote call can fail. The daemon answers 401 only when it
// refuses the API key: every screen says so in the same words.
export function remoteErrorText(failure: FailedResponse, baseUrl: string): string {
  if (failure.status === 401) return KEY_REFUSED_TEXT;
  const body = failure.body;
  if (typeof body === 'string' && body.length > 0) return body;
  if (body && typeof body === 'object' && typeof (body as { message?: unknown }).message === 'string') {
    return (body as { message: string }).message;
  }
  if (failure.status === 0) return `${CANNOT_REACH}${baseUrl} — is the daemon running?`;
  if (failure.status) return `HTTP ${failure.status}: ${failure.statusText || 'error'}`;
  return failure.message || 'Remote request failed';
}

function parseBody(text: string): unknown {
  if (text === '') return null;
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

// The header that carries a change's identity, and a new one: 128 random bits in hex
// (crypto.randomUUID needs a secure context, which a page of a LAN server is not).
export const REQUEST_ID_HEADER = 'Idempotency-Key';
export function newRequestId(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

// What a caller hears of its call besides the answer: `sent` once the request goes out.
export interface CallHooks {
  sent?: () => void;
}

export type FetchLike = (input: string, init?: RequestInit) => Promise<Response>;

// While a request waits this long without an answer, and every as long again, the page
// asks whether the daemon still answers (its health report, with its own short limit).
export const WATCH_EVERY_MS = 15_000;

// The words every request that ended without an answer ends with: what it asked for may
// or may not have been done.
export const UNCONFIRMED = 'whether it was done could not be confirmed';

export const isUnconfirmed = (text: unknown): boolean => String(text).includes(UNCONFIRMED);

// Whether a call ended without the daemon's answer (not reached, given up, or unconfirmed),
// as opposed to an answer that said no.
export const gotNoAnswer = (text: unknown): boolean =>
  isUnconfirmed(text) || String(text).startsWith(CANNOT_REACH) || String(text).includes(NO_ANSWER_WITHIN);

const seconds = (ms: number) => (ms % 60_000 === 0 ? `${ms / 60_000} min` : `${Math.round(ms / 1000)} s`);

// How a request to the daemon ends, as far as the page can know:
// - answered: the daemon's answer came, ok or an error of its own, said as it is;
// - not sent: the daemon did not answer its health report before a change was sent, so
//   the change never went out: "Cannot reach …";
// - no answer: the request went out and its connection ended before an answer came (a
//   link dropped, the daemon stopped), or it was given up at its limit. A change may have
//   been made or not: "… could not be confirmed". A read changed nothing either way: it
//   says only that no answer came.

export class RemoteExecutor {
  constructor(
    private readonly target: () => RemoteTarget,
    private readonly fetcher: FetchLike = (input, init) => fetch(input, init),
    // Whether the daemon answers now (its health report, recorded for the chip); without
    // it only the request's own limit holds and nothing is asked before or after.
    private readonly answers?: () => Promise<boolean>,
  ) {}

  canHandle(name: string): boolean {
    return Object.hasOwn(REMOTE_ROUTES, name);
  }

  // Resolves with the command's result; rejects with one text. A request ends at its
  // route's limit, or sooner when the daemon stops answering while it waits. A request
  // that changes something is sent only once the daemon has answered its health report:
  // a connection that fails after that may have carried it, and the text says that what
  // it asked for could not be confirmed. Whenever no answer came, the daemon's health is
  // asked at once, so the chip shows what became of it.
  async execute<T = unknown>(name: string, args: Record<string, unknown> = {}, hooks: CallHooks = {}): Promise<T> {
    const route = REMOTE_ROUTES[name];
    if (!this.canHandle(name) || !route) throw notAvailableText(name);
    const { baseUrl, headers } = this.target();
    const request = placeRequest(route, args);
    const changes = request.method !== 'GET';
    if (changes && this.answers && !(await this.answers().catch(() => false))) {
      throw remoteErrorText({ status: 0 }, baseUrl);
    }
    const limit = route.limitMs ?? QUICK_MS;
    const controller = new AbortController();
    let stopped = '';
    let healthKnown = false; // the watch has just found the daemon not answering
    const stop = (why: string, fromWatch = false) => {
      if (stopped) return;
      stopped = why;
      healthKnown = fromWatch;
      controller.abort();
    };
    const deadline = setTimeout(() => stop(`${baseUrl}${NO_ANSWER_WITHIN}${seconds(limit)}`), limit);
    let asking = false;
    const watch = this.answers
      ? setInterval(() => {
          if (asking) return;
          asking = true;
          const down = () => stop(`${baseUrl} stopped answering while the request ran`, true);
          this.answers!()
            .then((up) => up || down())
            .catch(down)
            .finally(() => (asking = false));
        }, WATCH_EVERY_MS)
      : undefined;
    const init: RequestInit = { method: request.method, headers: { ...headers }, cache: 'no-store', signal: controller.signal };
    // One identity per call: a repeat of this request (the browser resends a POST whose
    // keep-alive connection closed before the answer) gets the first run's answer from the
    // daemon, never a second run.
    if (changes) (init.headers as Record<string, string>)[REQUEST_ID_HEADER] = newRequestId();
    if (request.body !== undefined) {
      init.body = request.body;
      (init.headers as Record<string, string>)['Content-Type'] = 'application/json';
    }
    let response: Response;
    let text: string;
    try {
      hooks.sent?.();
      response = await this.fetcher(baseUrl + request.url, init);
      text = await response.text();
    } catch {
      if (!healthKnown) void this.answers?.().catch(() => false);
      if (!changes) throw stopped ? `${stopped}.` : remoteErrorText({ status: 0 }, baseUrl);
      throw `${stopped || `${baseUrl} did not answer: the connection ended`} — ${UNCONFIRMED}.`;
    } finally {
      clearTimeout(deadline);
      clearInterval(watch);
    }
    const body = parseBody(text);
    if (!response.ok) {
      throw remoteErrorText({ status: response.status, statusText: response.statusText, body }, baseUrl);
    }
    return (route.result ? route.result(body) : body) as T;
  }
}
