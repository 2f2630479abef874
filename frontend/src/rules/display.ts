// How services, statuses, alert categories, times and sizes are shown on every screen.

const NAMES: Record<string, string> = {
  ostrel: 'Front End',
  brindle: 'DICOM viewer',
  orv: 'ORV',
  pacs: 'PACS',
  ris: 'RIS',
};

export function displayName(service: string): string {
  const bare = service.startsWith('zelv-') ? service.slice(5) : service;
  return NAMES[bare] ?? (bare ? bare[0].toUpperCase() + bare.slice(1) : bare);
}

const STATUS: Record<string, string> = {
  running: 'Running',
  starting: 'Starting',
  stopped: 'Stopped',
  error: 'Needs attention',
  notinstalled: 'Not installed',
};

export const statusLabel = (status: string): string => STATUS[status] ?? status;

const CATEGORY: Record<string, string> = {
  disk_space: 'Hard disk',
  memory: 'RAM',
  service_down: 'Service down',
  service_restart: 'Service restart',
  service_recovered: 'Service recovered',
  service_not_installed: 'Not installed',
  boot_task_missing: 'Boot task',
};

export const categoryLabel = (category: string): string => CATEGORY[category] ?? category;

// "Just now" under a minute, then minutes, hours and days; "—" for an unreadable time.
export function relativeTime(when: string | number | Date, now: number = Date.now()): string {
  const at = new Date(when).getTime();
  if (Number.isNaN(at)) return '—';
  const seconds = Math.max(0, Math.floor((now - at) / 1000));
  if (seconds < 60) return 'Just now';
  const minutes = Math.floor(seconds / 60);
  if (minutes < 60) return `${minutes}m ago`;
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return `${hours}h ago`;
  return `${Math.floor(hours / 24)}d ago`;
}

// A date and time in the short local form; a text that is no time shows as it is.
export function shortDateTime(t: string): string {
  const d = new Date(t);
  return Number.isNaN(d.getTime()) ? t : d.toLocaleString(undefined, { dateStyle: 'short', timeStyle: 'short' });
}

// Seconds in an uptime text such as "2d 3h 4m 5s"; null when it holds no count.
export function uptimeSeconds(text: string | null | undefined): number | null {
  if (!text) return null;
  const units: Record<string, number> = { d: 86400, h: 3600, m: 60, s: 1 };
  let total = 0;
  let found = false;
  for (const match of text.matchAll(/(\d+)\s*([dhms])\b/g)) {
    total += Number(match[1]) * units[match[2]];
    found = true;
  }
  return found ? total : null;
}

// The system's uptime for the dashboard: two units at most.
export function formatUptime(seconds: number | null): string {
  if (seconds === null) return '—';
  const d = Math.floor(seconds / 86400);
  const h = Math.floor((seconds % 86400) / 3600);
  const m = Math.floor((seconds % 3600) / 60);
  if (d > 0) return `${d}d ${h}h`;
  if (h > 0) return `${h}h ${m}m`;
  return `${m}m`;
}

// The largest uptime among the given uptime texts, shown in two units.
export function systemUptime(uptimes: (string | null | undefined)[]): string {
  const values = uptimes.map(uptimeSeconds).filter((v): v is number => v !== null);
  return formatUptime(values.length ? Math.max(...values) : null);
}

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'] as const;
const MiB = 1024 * 1024;

// A size in the unit that shows it best, 1024-based: whole bytes, else one decimal in the
// largest unit it reaches ("470.0 KB", "1.5 GB"). Every screen shows sizes through this.
export function formatSize(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes < 0) return '—';
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit++;
  }
  if (unit === 0) return `${Math.round(value)} B`;
  // 1023.96 KB rounds to "1024.0 KB": it is shown as the next unit instead.
  if (value.toFixed(1) === '1024.0' && unit < UNITS.length - 1) return `1.0 ${UNITS[unit + 1]}`;
  return `${value.toFixed(1)} ${UNITS[unit]}`;
}

// A size the program reports in MB (its `size_mb` fields, whole MB where it rounds down),
// or exactly where it gives the bytes too.
export const formatMb = (mb: number | null | undefined, bytes?: number | null): string =>
  bytes ? formatSize(bytes) : mb == null ? '—' : mb === 0 ? 'under 1 MB' : formatSize(mb * MiB);

// A text as a sentence: its own closing mark kept, else a full stop added. Sentences are
// joined through this, so a message that already ends with "." never gets a second.
export function sentence(text: string): string {
  const t = text.trim();
  return !t || /[.!?…]$/.test(t) ? t : `${t}.`;
}

export type Level = 'ok' | 'warn' | 'bad';

// Metric bars: green below the first threshold, amber from it, red from the second.
export const THRESHOLDS = { cpu: [50, 80], memory: [60, 85], disk: [70, 90] } as const;

export function meterLevel(value: number, [amber, red]: readonly [number, number]): Level {
  return value >= red ? 'bad' : value >= amber ? 'warn' : 'ok';
}

export const LEVEL_WORD: Record<Level, string> = { ok: '', warn: 'High', bad: 'Critical' };

export const latencyLevel = (ms: number): Level => (ms < 100 ? 'ok' : ms < 300 ? 'warn' : 'bad');
export const downloadLevel = (mbps: number): Level => (mbps > 10 ? 'ok' : mbps > 2 ? 'warn' : 'bad');
export const uploadLevel = (mbps: number): Level => (mbps > 5 ? 'ok' : mbps > 1 ? 'warn' : 'bad');

// "Kill process" needs a real PID: only native rows, whose container name is "PID:{n}".
export function pidOf(containerName: string): number | null {
  const match = /^PID:(\d+)$/.exec(containerName);
  if (!match) return null;
  const pid = Number(match[1]);
  return Number.isSafeInteger(pid) && pid > 0 ? pid : null;
}
