import { errorText } from '../bridge/bridge';
import { KEY_REFUSED_TEXT } from '../rules/servers';
import { QUICK_MS, REMOTE_ROUTES, notAvailableText, type RemoteRoute } from './remote-routes';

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
  if (failure.status === 0) return `Cannot reach ${baseUrl} — is the daemon running?`;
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

export type FetchLike = (input: string, init?: RequestInit) => Promise<Response>;

// While a request waits this long without an answer, and every as long again, the page
// asks whether the daemon still answers (its health report, with its own short limit).
export const WATCH_EVERY_MS = 15_000;

// The words every request that ended without an answer ends with: what it asked for may
// or may not have been done.
export const UNCONFIRMED = 'whether it was done could not be confirmed';

export const isUnconfirmed = (text: unknown): boolean => String(text).includes(UNCONFIRMED);

const seconds = (ms: number) => (ms % 60_000 === 0 ? `${ms / 60_000} min` : `${Math.round(ms / 1000)} s`);

export class RemoteExecutor {
  constructor(
    private readonly target: () => RemoteTarget,
    private readonly fetcher: FetchLike = (input, init) => fetch(input, init),
    // Whether the daemon answers now; without it only the request's own limit holds.
    private readonly answers?: () => Promise<boolean>,
  ) {}

  canHandle(name: string): boolean {
    return Object.hasOwn(REMOTE_ROUTES, name);
  }

  // Resolves with the command's result; rejects with one text. A request ends at its
  // route's limit, or sooner when the daemon stops answering while it waits.
  async execute<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
    const route = REMOTE_ROUTES[name];
    if (!this.canHandle(name) || !route) throw notAvailableText(name);
    const { baseUrl, headers } = this.target();
    const request = placeRequest(route, args);
    const limit = route.limitMs ?? QUICK_MS;
    const controller = new AbortController();
    let stopped = '';
    const stop = (why: string) => {
      if (stopped) return;
      stopped = `${why} — ${UNCONFIRMED}.`;
      controller.abort();
    };
    const deadline = setTimeout(() => stop(`${baseUrl} did not answer within ${seconds(limit)}`), limit);
    let asking = false;
    const watch = this.answers
      ? setInterval(() => {
          if (asking) return;
          asking = true;
          this.answers!()
            .then((up) => up || stop(`${baseUrl} stopped answering while the request ran`))
            .catch(() => stop(`${baseUrl} stopped answering while the request ran`))
            .finally(() => (asking = false));
        }, WATCH_EVERY_MS)
      : undefined;
    const init: RequestInit = { method: request.method, headers: { ...headers }, cache: 'no-store', signal: controller.signal };
    if (request.body !== undefined) {
      init.body = request.body;
      (init.headers as Record<string, string>)['Content-Type'] = 'application/json';
    }
    let response: Response;
    let text: string;
    try {
      response = await this.fetcher(baseUrl + request.url, init);
      text = await response.text();
    } catch (error) {
      throw stopped || remoteErrorText({ status: 0, message: errorText(error) }, baseUrl);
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
