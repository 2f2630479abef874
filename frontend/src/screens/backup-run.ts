import { html, nothing, type ReactiveController, type ReactiveControllerHost } from 'lit';
import { gateway, notifications } from '../services/app';
import { formatMb } from '../rules/display';
import { isUnconfirmed } from '../gateway/remote-executor';
import type { BackupRecord, BackupResult } from './models';

export type BackupType = 'full' | 'partial';

// One backup started from a screen (the Backups screen and the dashboard): `start_backup`
// answers when the backup has finished, so the screen shows it running meanwhile, then
// says how it ended: "Backup completed: …" with its size and time, or "Backup failed" with
// the failure kept as the last error. A backup whose end could not be confirmed is never
// said to have failed: the screen's view of the server waits for it to answer again and
// reads the history then. One at a time per screen.
export class BackupRun implements ReactiveController {
  running: BackupType | null = null;
  lastError = '';
  private startedAt = 0;
  private now = 0;
  private timer?: ReturnType<typeof setInterval>;

  constructor(
    private readonly host: ReactiveControllerHost,
    private readonly finished: () => void,
  ) {
    host.addController(this);
  }

  hostDisconnected(): void {
    clearInterval(this.timer);
  }

  async start(type: BackupType): Promise<void> {
    if (this.running) return;
    this.running = type;
    this.startedAt = this.now = Date.now();
    this.timer = setInterval(() => {
      this.now = Date.now();
      this.host.requestUpdate();
    }, 1000);
    this.host.requestUpdate();
    let known = true;
    try {
      const result = await gateway.invoke<BackupResult>('start_backup', { type }, 'Backup failed');
      if (result?.success) {
        this.lastError = '';
        notifications.success(`Backup completed: ${formatMb(result.size_mb, result.size_bytes)} in ${result.duration_seconds}s`);
      } else {
        this.lastError = 'The backup did not complete.';
        notifications.error('Backup failed');
      }
    } catch (e) {
      // The gateway showed the failure, or that the end of the backup could not be told.
      this.lastError = String(e);
      known = !isUnconfirmed(e);
    } finally {
      clearInterval(this.timer);
      this.running = null;
      this.host.requestUpdate();
    }
    if (known) this.finished();
  }

  // The running backup's card, then the last failure; nothing while neither.
  render() {
    const running = this.running;
    return html`${running
      ? html`<section class="panel progress" role="status" aria-live="polite">
          <h2>Backup in progress...</h2>
          <p>Creating ${running} backup. Please wait. <span class="muted">${Math.floor((this.now - this.startedAt) / 1000)} s elapsed</span></p>
          <div class="bar indeterminate" role="progressbar" aria-label="Backup progress"><span></span></div>
        </section>`
      : nothing}
    ${this.lastError
      ? html`<section class="panel" role="alert">
          <strong>${isUnconfirmed(this.lastError) ? 'Last backup:' : 'Last Error:'}</strong> ${this.lastError}
        </section>`
      : nothing}`;
  }
}

const STATUS_CHIP = { completed: 'ok', failed: 'bad', in_progress: 'warn' } as const;
const STATUS_LABEL = { completed: 'Completed', failed: 'Failed', in_progress: 'In progress' } as const;

// A history record's status as a chip: "Completed", "Failed" or "In progress".
export const backupStatusChip = (r: BackupRecord) =>
  html`<span class="chip ${STATUS_CHIP[r.status] ?? ''}">${STATUS_LABEL[r.status] ?? r.status}</span>`;

// A record's size: only a completed backup has an archive to measure.
export const backupSize = (r: BackupRecord): string => (r.status === 'completed' ? formatMb(r.size_mb, r.size_bytes) : '—');

// The error of a failed record; empty for any other.
export const backupError = (r: BackupRecord): string => (r.status === 'failed' ? (r.error ?? '') : '');
