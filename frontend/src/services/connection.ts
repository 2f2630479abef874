import { errorText } from '../bridge/bridge';
import {
  canConnect,
  loadSettings,
  newServerId,
  normalisePort,
  saveSettings,
  type ConnectionSettings,
  type RemoteServer,
  type StorageLike,
} from '../rules/servers';
import type { FetchLike, RemoteTarget } from '../gateway/remote-executor';

export interface RemoteHealth {
  reachable: boolean;
  version?: string;
  dockerConnected?: boolean;
  checkedAt: number;
}

export interface HealthAnswer {
  status?: string;
  version?: string;
  uptime_seconds?: number;
  docker_connected?: boolean;
}

// The health report is one small read: a daemon that does not give it within this long
// does not answer (stopped, hung, or a link that no longer carries anything).
export const HEALTH_LIMIT_MS = 10_000;

// While the page waits for a server that stopped answering to answer again, it asks this
// often.
export const RECHECK_MS = 3_000;

export type ServerDraft = Omit<RemoteServer, 'id' | 'port'> & { id?: string; port: number | string };

function memoryStorage(): StorageLike {
  const values = new Map<string, string>();
  return {
    getItem: (k) => values.get(k) ?? null,
    setItem: (k, v) => void values.set(k, v),
    removeItem: (k) => void values.delete(k),
  };
}

function defaultStorage(): StorageLike {
  try {
    if (typeof localStorage !== 'undefined') return localStorage;
  } catch {
    // Storage refused (a sandboxed frame): connection settings live for this page only.
  }
  return memoryStorage();
}

// Which server the page manages, and the saved remote servers. Every change is written
// back at once, and listeners hear of each change of the active connection.
export class ConnectionService {
  private settings: ConnectionSettings;
  private listeners = new Set<() => void>();
  health: RemoteHealth | null = null;
  private healthListeners = new Set<() => void>();
  private recovery: Promise<boolean> | null = null;

  constructor(
    private readonly storage: StorageLike = defaultStorage(),
    private readonly fetcher: FetchLike = (input, init) => fetch(input, init),
    private readonly now: () => number = () => Date.now(),
  ) {
    this.settings = loadSettings(storage);
    // A "remote" that cannot hold is written back as local at once.
    saveSettings(storage, this.settings);
  }

  get servers(): readonly RemoteServer[] {
    return this.settings.servers;
  }

  get activeServer(): RemoteServer | null {
    return this.settings.servers.find((s) => s.id === this.settings.activeServerId) ?? null;
  }

  get isRemote(): boolean {
    return this.settings.mode === 'remote' && canConnect(this.activeServer);
  }

  get baseUrl(): string {
    const server = this.activeServer;
    return server ? serverBase(server) : '';
  }

  get headers(): Record<string, string> {
    const server = this.activeServer;
    return server && server.apiKey ? { 'X-API-Key': server.apiKey } : {};
  }

  target(): RemoteTarget {
    return { baseUrl: this.baseUrl, headers: this.headers };
  }

  onChange(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  onHealth(listener: () => void): () => void {
    this.healthListeners.add(listener);
    return () => this.healthListeners.delete(listener);
  }

  private commit(connectionChanged: boolean): void {
    saveSettings(this.storage, this.settings);
    if (connectionChanged) {
      this.health = null;
      for (const listener of [...this.listeners]) listener();
    }
  }

  connect(id: string): boolean {
    const server = this.settings.servers.find((s) => s.id === id);
    if (!canConnect(server)) return false;
    this.settings = { ...this.settings, mode: 'remote', activeServerId: id };
    this.commit(true);
    return true;
  }

  // Always heard by the listeners, even from local mode: choosing "local" on the connect
  // screen starts the page's view of this machine afresh.
  goLocal(): void {
    this.settings = { ...this.settings, mode: 'local', activeServerId: null };
    this.commit(true);
  }

  upsertServer(draft: ServerDraft): RemoteServer {
    const server: RemoteServer = {
      id: draft.id || newServerId(globalThis.crypto, this.now()),
      name: draft.name.trim(),
      host: draft.host.trim(),
      port: normalisePort(draft.port),
      apiKey: draft.apiKey.trim(),
    };
    const wasActive = this.isRemote && this.settings.activeServerId === server.id;
    const servers = this.settings.servers.some((s) => s.id === server.id)
      ? this.settings.servers.map((s) => (s.id === server.id ? server : s))
      : [...this.settings.servers, server];
    this.settings = { ...this.settings, servers };
    // Editing the active server changes where commands go; losing its key ends remote mode.
    if (wasActive && !canConnect(server)) this.settings.mode = 'local';
    this.commit(wasActive);
    return server;
  }

  removeServer(id: string): void {
    const wasActive = this.settings.activeServerId === id;
    const changed = wasActive && this.isRemote;
    this.settings = {
      mode: wasActive ? 'local' : this.settings.mode,
      activeServerId: wasActive ? null : this.settings.activeServerId,
      servers: this.settings.servers.filter((s) => s.id !== id),
    };
    this.commit(changed);
  }

  // One GET of a server's small read, with its key when it has one, ended at
  // HEALTH_LIMIT_MS; `read` takes the answer apart. Rejects with one text.
  private async ask<T>(server: Pick<RemoteServer, 'host' | 'port' | 'apiKey'>, path: string, read: (response: Response) => Promise<T>): Promise<T> {
    const headers: Record<string, string> = server.apiKey ? { 'X-API-Key': server.apiKey } : {};
    const controller = new AbortController();
    let late = false;
    const deadline = setTimeout(() => {
      late = true;
      controller.abort();
    }, HEALTH_LIMIT_MS);
    try {
      return await read(await this.fetcher(`${serverBase(server)}${path}`, { headers, cache: 'no-store', signal: controller.signal }));
    } catch (error) {
      if (late) throw `The server does not answer: no reply within ${HEALTH_LIMIT_MS / 1000} s`;
      throw typeof error === 'string' ? error : errorText(error);
    } finally {
      clearTimeout(deadline);
    }
  }

  // GET /api/health of a server. Rejects with one text.
  testConnection(server: Pick<RemoteServer, 'host' | 'port' | 'apiKey'>): Promise<HealthAnswer> {
    return this.ask(server, '/api/health', async (response) => {
      if (!response.ok) throw `HTTP ${response.status}`;
      try {
        return (await response.json()) as HealthAnswer;
      } catch (error) {
        if (error instanceof DOMException && error.name === 'AbortError') throw error;
        throw 'The answer is not a Zelv Zentrix daemon’s health report';
      }
    });
  }

  // Whether the server takes the key, asked on a keyed route that only reads (the health
  // report needs no key): false on 401; rejects with one text on any other failure.
  keyAccepted(server: Pick<RemoteServer, 'host' | 'port' | 'apiKey'>): Promise<boolean> {
    return this.ask(server, '/api/exec/allowed', async (response) => {
      if (response.status === 401) return false;
      if (!response.ok) throw `HTTP ${response.status}`;
      return true;
    });
  }

  setHealth(health: RemoteHealth | null): void {
    this.health = health;
    for (const listener of [...this.healthListeners]) listener();
  }

  // Whether the active server answers its health report now; the answer is recorded, so
  // the chip shows it too.
  async answers(): Promise<boolean> {
    const server = this.activeServer;
    // Another server chosen meanwhile: what the old one does is no longer watched here.
    if (!this.isRemote || !server) return true;
    await this.refreshHealth();
    return this.activeServer?.id !== server.id || this.health?.reachable === true;
  }

  // Resolves true once the active server answers its health report, asked every
  // RECHECK_MS; false when the page stops managing it meanwhile. Every caller shares one
  // round of asking.
  whenAnswering(): Promise<boolean> {
    this.recovery ??= (async () => {
      const server = this.activeServer;
      try {
        for (;;) {
          await new Promise((ok) => setTimeout(ok, RECHECK_MS));
          if (!this.isRemote || this.activeServer?.id !== server?.id) return false;
          if (await this.answers()) return true;
        }
      } finally {
        this.recovery = null;
      }
    })();
    return this.recovery;
  }

  // One health check of the active server, recorded either way.
  async refreshHealth(): Promise<void> {
    const server = this.activeServer;
    if (!this.isRemote || !server) {
      this.setHealth(null);
      return;
    }
    try {
      const answer = await this.testConnection(server);
      if (this.activeServer?.id !== server.id) return;
      this.setHealth({
        reachable: true,
        version: answer.version,
        dockerConnected: answer.docker_connected === true,
        checkedAt: this.now(),
      });
    } catch {
      if (this.activeServer?.id !== server.id) return;
      this.setHealth({ reachable: false, checkedAt: this.now() });
    }
  }
}

export function serverBase(server: Pick<RemoteServer, 'host' | 'port'>): string {
  // An IPv6 literal needs its brackets in a URL.
  const host = server.host.includes(':') && !server.host.startsWith('[') ? `[${server.host}]` : server.host;
  return `http://${host}:${server.port}`;
}
