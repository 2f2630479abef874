import { LitElement, css, html, nothing } from 'lit';
import { formatSize, shortDateTime } from '../rules/display';
import { gateway, notifications } from '../services/app';
import { screenStyles } from './parts';
import {
  BackupRun,
  backupError,
  backupSize,
  backupStatusChip,
  backupChanges,
  changeNotices,
  changeRunning,
  type BackupType,
  type ChangeOutcome,
} from './backup-run';
import { ServerView } from './server-view';
import { isUnconfirmed } from '../gateway/remote-executor';
import type { BackupRecord } from './models';

interface BinlogStatus {
  lan_enabled: boolean;
  lan_last_shipped_file: string | null;
  lan_total_shipped: number;
  lan_last_error: string | null;
  files_pending: number;
}

const FOLLOW_RUNNING_MS = 5_000;

// A partial backup holds the tables' structure without their rows: restoring it empties them.
function restoreQuestion(r: BackupRecord): string {
  return r.type === 'partial'
    ? 'This is a partial backup: it holds the structure of the tables but none of their rows, so restoring it ' +
        'empties every table in its databases. Restore it and empty every table?'
    : 'Are you sure you want to restore this backup? This will replace current data.';
}

export class BackupsScreen extends LitElement {
  static properties = {
    records: { state: true },
    changes: { state: true },
    binlog: { state: true },
    shipping: { state: true },
    restoring: { state: true },
  };
  declare records: BackupRecord[] | null;
  declare changes: ChangeOutcome[] | null;
  declare binlog: BinlogStatus | null;
  declare shipping: boolean;
  declare restoring: string;
  // The history and the binlog panel, read again after each backup or restore, and once
  // the server answers again after one whose end could not be confirmed.
  private readonly view = new ServerView(this, async () => {
    const [records, changes] = await Promise.all([
      gateway.invokeSilent<BackupRecord[]>('get_backup_history'),
      this.readChanges(),
    ]);
    this.records = records ?? [];
    this.changes = backupChanges(changes);
    this.run.historyRead(this.records);
    void this.loadBinlog();
    this.followRunning();
  });
  private followTimer: ReturnType<typeof setTimeout> | null = null;
  private readonly run = new BackupRun(this, () => this.load());

  static styles = [
    ...screenStyles,
    css`
      .card-value {
        font-size: 22px;
        font-weight: 700;
      }
      .icon-yes {
        color: var(--zx-ok-ink);
      }
      .icon-no {
        color: var(--zx-muted);
      }
      td.err {
        color: var(--zx-err-ink);
        max-width: 220px;
        overflow-wrap: anywhere;
      }
    `,
  ];

  constructor() {
    super();
    this.records = null;
    this.changes = null;
    this.binlog = null;
    this.shipping = false;
    this.restoring = '';
  }

  disconnectedCallback(): void {
    if (this.followTimer !== null) clearTimeout(this.followTimer);
    this.followTimer = null;
    super.disconnectedCallback();
  }

  // The last long changes' outcomes as the server keeps them; those shown stay
  // when they cannot be read (a server without the route, a read that failed).
  private async readChanges(): Promise<ChangeOutcome[] | null> {
    if (!gateway.offers('get_change_outcomes')) return null;
    try {
      return await gateway.invokeSilent<ChangeOutcome[]>('get_change_outcomes');
    } catch {
      return this.changes;
    }
  }

  // A backup or restore the server runs that this screen did not start (the schedule's,
  // or one whose answer was lost): the history is read again until it has ended.
  private followRunning() {
    const running = this.records?.some((r) => r.status === 'in_progress') || changeRunning(this.changes);
    if (this.followTimer !== null || !running) return;
    this.followTimer = setTimeout(() => {
      this.followTimer = null;
      if (this.isConnected && !this.run.running) void this.load();
    }, FOLLOW_RUNNING_MS);
  }

  connectedCallback(): void {
    super.connectedCallback();
    void this.load();
  }

  load() {
    return this.view.refresh();
  }

  private async loadBinlog() {
    if (!gateway.offers('get_binlog_status')) return;
    try {
      this.binlog = await gateway.invokeSilent<BinlogStatus>('get_binlog_status');
    } catch {
      // Silent: the panel keeps what it showed.
    }
  }

  private backup(type: BackupType) {
    return this.run.start(type);
  }

  private async restore(r: BackupRecord) {
    if (r.status !== 'completed' || this.restoring) return;
    if (!confirm(restoreQuestion(r))) return;
    this.restoring = r.id;
    let known = true;
    try {
      // The question above confirmed a partial backup: the program restores one only then.
      const result = await gateway.invoke<{ warnings?: string[] } | null>('restore_backup', {
        backupId: r.id,
        allowPartial: r.type === 'partial',
      });
      const warnings = result?.warnings ?? [];
      if (warnings.length === 0) notifications.success('Backup restored successfully');
      else notifications.warning(`Backup restored, with ${warnings.length} warning(s): ${warnings.join(' ')}`);
    } catch (e) {
      // The gateway showed the failure; one that could not be confirmed leaves the history
      // marked until the server answers again.
      known = !isUnconfirmed(e);
    } finally {
      this.restoring = '';
    }
    if (known) void this.load();
  }

  private async ship() {
    this.shipping = true;
    try {
      const r = await gateway.invoke<{ files_shipped: number }>('ship_binlogs_lan');
      notifications.success(`Shipped ${r?.files_shipped ?? 0} binlog files to LAN`);
      this.loadBinlog();
    } catch {
      // The gateway showed the failure.
    } finally {
      this.shipping = false;
    }
  }

  private summary(records: BackupRecord[]) {
    const completed = records.filter((r) => r.status === 'completed');
    const newest = [...completed].sort((a, b) => Date.parse(b.created_at) - Date.parse(a.created_at))[0];
    const total = records.reduce((sum, r) => sum + (r.size_bytes || (r.size_mb || 0) * 1024 * 1024), 0);
    const card = (label: string, value: string) =>
      html`<div class="panel"><div class="muted">${label}</div><div class="card-value">${value}</div></div>`;
    return html`<div class="grid">
      ${card('Total Backups', String(completed.length))} ${card('Uploaded to Cloud', String(records.filter((r) => r.uploaded).length))}
      ${card('Total Size', formatSize(total))} ${card('Last Backup', newest ? shortDateTime(newest.created_at) : 'Never')}
    </div>`;
  }

  private icon(on: boolean, what: string) {
    return on
      ? html`<span class="icon-yes" role="img" aria-label="${what}: yes">✓</span>`
      : html`<span class="icon-no" role="img" aria-label="${what}: no">—</span>`;
  }

  private table(records: BackupRecord[]) {
    if (records.length === 0)
      return html`<zx-state state="empty" message="No backups yet"></zx-state>
        <p><button class="primary" @click=${() => this.backup('full')} ?disabled=${!!this.run.running}>Create First Backup</button></p>`;
    return html`<table>
      <thead>
        <tr>
          <th scope="col">Type</th>
          <th scope="col">Status</th>
          <th scope="col">Size</th>
          <th scope="col">Created</th>
          <th scope="col">Cloud</th>
          <th scope="col">LAN</th>
          <th scope="col">Error</th>
          <th scope="col">Actions</th>
        </tr>
      </thead>
      <tbody>
        ${records.map(
          (r) => html`<tr>
            <td>${r.type === 'full' ? 'Full' : 'Partial'}</td>
            <td>${backupStatusChip(r)}</td>
            <td>${backupSize(r)}</td>
            <td>${shortDateTime(r.created_at)}</td>
            <td>${this.icon(r.uploaded, 'Uploaded to cloud')}</td>
            <td>${this.icon(r.lan_copied, 'Copied to LAN')}</td>
            <td class="err">${backupError(r)}</td>
            <td>
              <button
                ?disabled=${r.status !== 'completed' || !!this.restoring}
                aria-label="Restore ${r.type} backup of ${shortDateTime(r.created_at)}"
                @click=${() => this.restore(r)}
              >
                ${this.restoring === r.id ? 'Restoring…' : 'Restore'}
              </button>
            </td>
          </tr>`,
        )}
      </tbody>
    </table>`;
  }

  private binlogPanel() {
    const b = this.binlog;
    if (!b?.lan_enabled) return nothing;
    return html`<section class="panel" aria-labelledby="bl-h">
      <div class="head">
        <h2 id="bl-h">LAN Binlog Shipping</h2>
        <button @click=${this.ship} ?disabled=${this.shipping}>${this.shipping ? 'Shipping…' : 'Ship to LAN Now'}</button>
      </div>
      <p>Last Shipped: <strong>${b.lan_last_shipped_file ?? 'None'}</strong></p>
      <p>Total Shipped: <strong>${b.lan_total_shipped}</strong></p>
      <p>Pending: <strong>${b.files_pending}</strong></p>
      ${b.lan_last_error ? html`<p class="msg error">Last Error: ${b.lan_last_error}</p>` : nothing}
    </section>`;
  }

  render() {
    const running = this.run.running;
    return html`<div class="head">
        <h1>Backups</h1>
        <div class="actions">
          <button @click=${() => this.backup('partial')} ?disabled=${!!running}>Partial Backup</button>
          <button class="primary" @click=${() => this.backup('full')} ?disabled=${!!running}>Full Backup</button>
        </div>
      </div>
      ${this.run.render()} ${changeNotices(this.changes)}
      ${this.records === null && this.view.current
        ? html`<zx-state state="loading"></zx-state>`
        : this.records === null
          ? html`<zx-state state="error" .message=${this.view.why} retry @retry=${() => this.load()}></zx-state>`
          : html`${this.view.note('the backups')}${this.summary(this.records)}
              <section class="panel" aria-labelledby="hist-h" aria-describedby=${this.view.current ? nothing : 'stale-note'}>
                <h2 id="hist-h">Backup History</h2>
                ${this.table(this.records)}
              </section>`}
      ${this.binlogPanel()}`;
  }
}
customElements.define('zx-backups-screen', BackupsScreen);
