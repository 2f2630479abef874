// The connection settings the page keeps in local storage, read back leniently: a value
// another version wrote, or a hand edit, must never stop the GUI from starting.

export interface RemoteServer {
  id: string;
  name: string;
  host: string;
  port: number;
  apiKey: string;
}

export interface ConnectionSettings {
  mode: 'local' | 'remote';
  activeServerId: string | null;
  servers: RemoteServer[];
}

export const KEY_MODE = 'zentrix.connection.mode';
export const KEY_ACTIVE = 'zentrix.connection.activeServerId';
export const KEY_SERVERS = 'zentrix.servers';
export const DEFAULT_PORT = 9090;

export interface StorageLike {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

export function normalisePort(value: unknown): number {
  const port = typeof value === 'number' ? value : Number(String(value ?? '').trim());
  return Number.isInteger(port) && port >= 1 && port <= 65535 ? port : DEFAULT_PORT;
}

function readServers(raw: string | null): RemoteServer[] {
  if (!raw) return [];
  let parsed: unknown;
  try {
    parsed = JSON.parse(raw);
  } catch {
    return [];
  }
  if (!Array.isArray(parsed)) return [];
  const servers: RemoteServer[] = [];
  for (const item of parsed) {
    if (!item || typeof item !== 'object') continue;
    const s = item as Record<string, unknown>;
    if (typeof s.id !== 'string' || typeof s.host !== 'string') continue;
    servers.push({
      id: s.id,
      name: typeof s.name === 'string' ? s.name : s.host,
      host: s.host,
      port: normalisePort(s.port),
      apiKey: typeof s.apiKey === 'string' ? s.apiKey : '',
    });
  }
  return servers;
}

// Remote mode holds only for an active server that exists and has a key; anything else
// loads as local.
export function canConnect(server: RemoteServer | null | undefined): boolean {
  return !!server && server.apiKey.length > 0;
}

export function loadSettings(storage: StorageLike): ConnectionSettings {
  const servers = readServers(storage.getItem(KEY_SERVERS));
  const activeServerId = storage.getItem(KEY_ACTIVE);
  const wantsRemote = storage.getItem(KEY_MODE) === 'remote';
  const active = servers.find((s) => s.id === activeServerId);
  const mode = wantsRemote && canConnect(active) ? 'remote' : 'local';
  return { mode, activeServerId: active ? active.id : null, servers };
}

export function saveSettings(storage: StorageLike, settings: ConnectionSettings): void {
  storage.setItem(KEY_MODE, settings.mode);
  if (settings.activeServerId) storage.setItem(KEY_ACTIVE, settings.activeServerId);
  else storage.removeItem(KEY_ACTIVE);
  storage.setItem(KEY_SERVERS, JSON.stringify(settings.servers));
}

export function newServerId(random: { randomUUID?: () => string } | undefined, nowMs: number): string {
  if (random && typeof random.randomUUID === 'function') {
    try {
      return random.randomUUID();
    } catch {
      // randomUUID exists only in secure contexts: a page on a LAN address has none.
    }
  }
  return `srv-${nowMs.toString(36)}`;
}

// What the gateway says of every remote call the server answered with 401: the key was refused.
export const KEY_REFUSED_TEXT = 'The server refused the API key (HTTP 401) — check the key under "Connect to a Zelv Zentrix server".';
export const isKeyRefused = (errorText: string): boolean => errorText === KEY_REFUSED_TEXT;
