// Alerts as the GUI receives them, and how the screens order and count them.

export interface Alert {
  id: string;
  severity: string;
  category: string;
  title: string;
  message: string;
  acknowledged: boolean;
  created_at: string;
  acknowledged_at: string | null;
  resolved: boolean;
  resolved_at: string | null;
}

const RANK: Record<string, number> = { critical: 0, warning: 1, info: 2 };
const time = (t: string | null | undefined) => {
  const v = t ? new Date(t).getTime() : NaN;
  return Number.isNaN(v) ? 0 : v;
};

// Unresolved first, then critical, warning, info, then newest first.
export function sortAlerts(alerts: Alert[]): Alert[] {
  return [...alerts].sort(
    (a, b) =>
      Number(a.resolved) - Number(b.resolved) ||
      (RANK[a.severity] ?? 3) - (RANK[b.severity] ?? 3) ||
      time(b.created_at) - time(a.created_at),
  );
}

export interface AlertCounts {
  critical: number;
  warning: number;
  info: number;
  resolved: number;
}

export function countAlerts(alerts: Alert[]): AlertCounts {
  const counts: AlertCounts = { critical: 0, warning: 0, info: 0, resolved: 0 };
  for (const a of alerts) {
    if (a.resolved) counts.resolved++;
    else if (!a.acknowledged && (a.severity === 'critical' || a.severity === 'warning' || a.severity === 'info')) counts[a.severity]++;
  }
  return counts;
}

export const isOpen = (a: Alert): boolean => !a.acknowledged && !a.resolved;

// Recently resolved alerts, newest resolution first.
export const resolvedNewestFirst = (alerts: Alert[]): Alert[] =>
  alerts.filter((a) => a.resolved).sort((a, b) => time(b.resolved_at) - time(a.resolved_at));
