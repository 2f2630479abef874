import { html, nothing, type ReactiveController, type ReactiveControllerHost } from 'lit';
import { gateway, notifications } from '../services/app';
import { formatMb, sentence, shortDateTime } from '../rules/display';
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
  // The request went out (in remote mode only after the server answered its health).
  sent = false;
  lastError = '';
  private startedAt = 0;
  private now = 0;
  private timer?: ReturnType<typeof setInterval>;
  // The history's backups as last read, and those there when the backup whose end could
  // not be confirmed was started: a new one is that backup.
  private seen = new Set<string>();
  private before: Set<string> | null = null;

  constructor(
    private readonly host: ReactiveControllerHost,
    private readonly finished: () => void,
  ) {
    host.addController(this);
  }

  hostDisconnected(): void {
    clearInterval(this.timer);
  }

  // The screen read the history: a backup whose end could not be confirmed is said as the
  // history shows it once it has ended there.
  historyRead(records: BackupRecord[]): void {
    if (this.before && isUnconfirmed(this.lastError)) {
      const mine = records.find((r) => !this.before!.has(r.id));
      if (mine && mine.status !== 'in_progress') {
        this.lastError = mine.status === 'failed' ? `Backup failed: ${mine.error ?? 'no reason was recorded'}` : '';
        this.before = null;
        this.host.requestUpdate();
      }
    }
    this.seen = new Set(records.map((r) => r.id));
  }

  async start(type: BackupType): Promise<void> {
    if (this.running) return;
    this.running = type;
    this.sent = false;
    this.before = new Set(this.seen);
    this.startedAt = this.now = Date.now();
    this.timer = setInterval(() => {
      this.now = Date.now();
      this.host.requestUpdate();
    }, 1000);
    this.host.requestUpdate();
    let known = true;
    const sent = () => {
      this.sent = true;
      this.startedAt = this.now = Date.now();
      this.host.requestUpdate();
    };
    try {
      const result = await gateway.invoke<BackupResult>('start_backup', { type }, 'Backup failed', { sent });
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
      this.sent = false;
      this.host.requestUpdate();
    }
    if (known) this.finished();
  }

  // The running backup's card, then the last failure; nothing while neither. Until the
  // request has gone out the card says that the server is being asked, not that a backup runs.
  render() {
    const running = this.running;
    return html`${running && !this.sent
      ? html`<section class="panel progress" role="status" aria-live="polite">
          <p>Checking that the server answers before the ${running} backup is sent…</p>
        </section>`
      : running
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

// The outcome of the last backup, restore, update and start as the server keeps it (GET
// /api/changes, `get_change_outcomes`): known after a lost link, a crash or a restart.
export interface ChangeOutcome {
  kind: 'backup' | 'restore' | 'update' | 'start';
  // unknown: the server could not read or could not write its record (detail says why).
  state: 'running' | 'done' | 'failed' | 'interrupted' | 'unknown';
  subject: string;
  started_at: string;
  ended_at: string | null;
  detail: string;
}

const CHANGE_NAME: Record<ChangeOutcome['kind'], string> = { backup: 'Backup', restore: 'Restore', update: 'Update', start: 'Start' };

// What an outcome asks of the operator, in words; empty when it asks nothing (a run that
// is done; elsewhere than on its own screen, a backup, update or start that failed, which
// the history, the Updates screen and the Services screen show). `onItsScreen`: shown on
// the screen of what it changed (an update on the Updates screen, a start on the Services
// screen), which says its failure too.
export function changeOutcomeText(o: ChangeOutcome, onItsScreen = false): string {
  const what = `${CHANGE_NAME[o.kind] ?? o.kind} ${o.subject}`.trim();
  if (o.state === 'interrupted') return `${what} interrupted — run it again. ${sentence(o.detail)}`;
  if (o.state === 'unknown') return `${what}: could not tell how the last one went, because ${sentence(o.detail)}`;
  if (o.state === 'running') return `${what} is running (since ${shortDateTime(o.started_at)}).`;
  if (o.state === 'failed' && o.kind === 'restore') return `${what} failed: ${sentence(o.detail)}`;
  // Dated: it stays until the next change of its kind, also once the service runs again.
  if (o.state === 'failed' && onItsScreen) {
    return `${what} failed${o.ended_at ? ` (${shortDateTime(o.ended_at)})` : ''}: ${sentence(o.detail)}`;
  }
  return '';
}

// The outcomes of the given kinds alone.
export const changesOf = (outcomes: ChangeOutcome[] | null, kinds: readonly ChangeOutcome['kind'][]): ChangeOutcome[] | null =>
  outcomes && outcomes.filter((o) => kinds.includes(o.kind));

// The backup's and the restore's outcomes, those the Backups screen shows and follows.
export const backupChanges = (outcomes: ChangeOutcome[] | null): ChangeOutcome[] | null => changesOf(outcomes, ['backup', 'restore']);

// The notices of the outcomes that ask something of the operator.
export function changeNotices(outcomes: ChangeOutcome[] | null, onItsScreen = false) {
  const shown = (outcomes ?? []).filter((o) => changeOutcomeText(o, onItsScreen));
  return shown.map(
    (o) => html`<section class="panel change ${o.state}" role=${o.state === 'running' ? 'status' : 'alert'} data-change=${o.kind}>
      ${changeOutcomeText(o, onItsScreen)}
    </section>`,
  );
}

// Whether a run the server keeps is still going: the screen reads again until it ends.
export const changeRunning = (outcomes: ChangeOutcome[] | null): boolean => (outcomes ?? []).some((o) => o.state === 'running');

const FOLLOW_CHANGE_MS = 5_000;

// The kept outcomes of some kinds of change on the screen of what they change (the starts
// on the Services screen, the updates on the Updates screen): read with the screen's state,
// then every FOLLOW_CHANGE_MS while one is running (one the screen did not start, or one
// whose answer was lost); when it has ended, `ended` reads the screen's state again.
export class KeptChanges implements ReactiveController {
  outcomes: ChangeOutcome[] | null = null;
  private timer: ReturnType<typeof setTimeout> | null = null;

  constructor(
    private readonly host: ReactiveControllerHost & HTMLElement,
    private readonly kinds: readonly ChangeOutcome['kind'][],
    private readonly ended: () => void,
  ) {
    host.addController(this);
  }

  hostDisconnected(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }

  // Reads them; those shown stay when they cannot be read (a server without the route, a
  // read that failed).
  async read(): Promise<void> {
    if (!gateway.offers('get_change_outcomes')) return;
    try {
      this.outcomes = changesOf((await gateway.invokeSilent<ChangeOutcome[]>('get_change_outcomes')) ?? [], this.kinds);
      this.host.requestUpdate();
    } catch {
      // Kept as they were.
    }
    this.follow();
  }

  private follow() {
    if (this.timer !== null || !changeRunning(this.outcomes) || !this.host.isConnected) return;
    this.timer = setTimeout(async () => {
      this.timer = null;
      if (!this.host.isConnected) return;
      await this.read();
      if (!changeRunning(this.outcomes)) this.ended();
    }, FOLLOW_CHANGE_MS);
  }

  render() {
    return changeNotices(this.outcomes, true);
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
