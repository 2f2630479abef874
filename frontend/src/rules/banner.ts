// The command banner: which recent cloud command to show, in what style, and whether to
// start the timer that hides it. Pure: the caller owns the one timer.

export interface CommandActivity {
  id: string;
  command_type?: string | null;
  status?: string | null;
  created_at?: string | null;
  message?: string | null;
}

export type BannerStyle = 'running' | 'done' | 'failed' | 'info';

export interface BannerView {
  entry: CommandActivity;
  text: string;
  style: BannerStyle;
}

export interface BannerDecision {
  view: BannerView | null; // null: leave whatever is shown as it is
  cancelHide: boolean;
  startHide: boolean; // start the hiding timer unless one is running
}

export const RECENT_SECONDS = 20;
export const HIDE_AFTER_MS = 8000;
const UNPARSABLE_AGE = 9999;

const LABELS: Record<string, string> = {
  restart_service: 'Restart service',
  stop_service: 'Stop service',
  start_service: 'Start service',
  trigger_backup: 'Backup',
  restart_all: 'Restart all services',
};

export function commandLabel(type: string | null | undefined): string {
  if (type && LABELS[type]) return LABELS[type];
  return type || 'Command';
}

export function bannerText(entry: CommandActivity): string {
  const label = commandLabel(entry.command_type);
  let text: string;
  switch (entry.status) {
    case 'pending':
      text = `Queued: ${label}`;
      break;
    case 'executing':
      text = `${label}…`;
      break;
    case 'completed':
      text = `${label} — done`;
      break;
    case 'failed':
      text = `${label} — failed`;
      break;
    default:
      text = label;
  }
  return entry.message ? `${text} — ${entry.message}` : text;
}

export function ageSeconds(createdAt: string | null | undefined, nowMs: number): number {
  const at = createdAt ? Date.parse(createdAt) : NaN;
  return Number.isNaN(at) ? UNPARSABLE_AGE : (nowMs - at) / 1000;
}

function styleOf(status: string | null | undefined): BannerStyle {
  if (status === 'pending' || status === 'executing') return 'running';
  if (status === 'completed') return 'done';
  if (status === 'failed') return 'failed';
  return 'info';
}

export function decideBanner(
  entries: readonly CommandActivity[],
  shownId: string | null,
  nowMs: number,
): BannerDecision {
  const newest = entries[0];
  if (!newest) return { view: null, cancelHide: false, startHide: false };
  const view = { entry: newest, text: bannerText(newest), style: styleOf(newest.status) };
  if (view.style === 'running') return { view, cancelHide: true, startHide: false };
  if (newest.id === shownId || ageSeconds(newest.created_at, nowMs) <= RECENT_SECONDS) {
    return { view, cancelHide: false, startHide: true };
  }
  return { view: null, cancelHide: false, startHide: false };
}
