import { LitElement, css, html, nothing, type TemplateResult } from 'lit';
import { gateway, notifications } from '../services/app';
import { startPoll } from '../services/poll';
import { navigate } from '../shell/navigate';
import {
  LEVEL_WORD,
  THRESHOLDS,
  categoryLabel,
  displayName,
  downloadLevel,
  latencyLevel,
  meterLevel,
  pidOf,
  relativeTime,
  statusLabel,
  systemUptime,
  uploadLevel,
  type Level,
} from '../rules/display';
import { isOpen, resolvedNewestFirst, type Alert } from '../rules/alerts';
import { KEY_REFUSED_TEXT, isKeyRefused } from '../rules/servers';
import { RowMessages, copyText, screenStyles, serviceTableHead, staleNote, type MenuItem } from './parts';
import { controlId, readAgain, runRowAction, type RowAction } from './service-actions';
import { BackupRun, backupError, backupSize, backupStatusChip, changeNotices, type ChangeOutcome } from './backup-run';
import { ServerView } from './server-view';
import { isAppService, type BackupRecord, type LiveAtStatus, type NetworkStatus, type ServiceInfo, type SystemInfo, type TelemetrySnapshot } from './models';
import './log-viewer-dialog';

interface Slow {
  services: ServiceInfo[] | null;
  daemon: unknown;
  backups: BackupRecord[] | null;
  alerts: Alert[] | null;
}

export class DashboardScreen extends LitElement {
  static properties = {
    system: { state: true },
    telemetry: { state: true },
    slow: { state: true },
    live: { state: true },
    network: { state: true },
    failedAt: { state: true },
    keyRefused: { state: true },
    lastGood: { state: true },
    viewing: { state: true },
    speedRunning: { state: true },
    copied: { state: true },
    tick: { state: true },
    changes: { state: true },
  };
  // The last backup's and restore's outcomes as the server keeps them.
  declare changes: ChangeOutcome[] | null;
  declare system: SystemInfo | null;
  declare telemetry: TelemetrySnapshot | null;
  declare slow: Slow;
  declare live: LiveAtStatus | null;
  declare network: NetworkStatus | null;
  declare failedAt: Record<string, boolean>;
  // The server refused the API key (401) since the last answer that came through.
  declare keyRefused: boolean;
  declare lastGood: Record<string, number>;
  declare viewing: ServiceInfo | null;
  declare speedRunning: boolean;
  declare copied: string;
  declare tick: number;
  private stops: (() => void)[] = [];
  private readonly messages = new RowMessages(() => (this.tick = this.tick + 1));
  // Every figure is read again once the server answers after a call that could not be
  // confirmed; each figure marks its own failed refresh besides.
  private readonly view = new ServerView(this, () => this.loadAll());
  private readonly backup = new BackupRun(this, () => this.loadSlow());

  static styles = [
    ...screenStyles,
    css`
      .metric .value {
        font-size: 22px;
        font-weight: 700;
        margin: 4px 0 6px;
      }
      .metric .label {
        font-size: 13px;
        color: var(--zx-muted);
        font-weight: 700;
      }
      .meter {
        position: relative;
        height: 10px;
        background: #e6eaee;
        border-radius: 5px;
        overflow: hidden;
      }
      .meter .fill {
        height: 100%;
      }
      .meter .fill.ok {
        background: #2f9e5b;
      }
      .meter .fill.warn {
        background: #d79a00;
      }
      .meter .fill.bad {
        background: #c62828;
      }
      .meter .tick {
        position: absolute;
        top: 0;
        bottom: 0;
        width: 2px;
        background: rgba(0, 0, 0, 0.45);
      }
      .word {
        font-size: 12px;
        font-weight: 700;
        margin-left: 6px;
        padding: 1px 6px;
        border-radius: 4px;
      }
      dl {
        display: grid;
        grid-template-columns: auto 1fr;
        gap: 6px 12px;
        margin: 0;
      }
      dt {
        color: var(--zx-muted);
      }
      dd {
        margin: 0;
        font-weight: 600;
      }
      .url {
        display: flex;
        gap: 8px;
        align-items: center;
        justify-content: space-between;
        padding: 4px 0;
      }
      code {
        font-size: 14px;
        overflow-wrap: anywhere;
      }
      .manage-cell {
        text-align: right;
        white-space: nowrap;
      }
    `,
  ];

  constructor() {
    super();
    this.system = null;
    this.telemetry = null;
    this.slow = { services: null, daemon: null, backups: null, alerts: null };
    this.live = null;
    this.network = null;
    this.failedAt = {};
    this.keyRefused = false;
    this.lastGood = {};
    this.viewing = null;
    this.speedRunning = false;
    this.copied = '';
    this.tick = 0;
    this.changes = null;
  }

  connectedCallback(): void {
    super.connectedCallback();
    this.stops.push(startPoll(() => this.view.refresh(), 30_000));
    this.stops.push(startPoll(() => this.checkNetwork(), 60_000));
  }

  disconnectedCallback(): void {
    for (const stop of this.stops.splice(0)) stop();
    super.disconnectedCallback();
  }

  // Each result is applied only when its call succeeded; a failure keeps the old value
  // and marks it not updated.
  private async take<T>(key: string, command: string, apply: (value: T) => void): Promise<void> {
    try {
      apply(await gateway.invokeSilent<T>(command));
      this.good(key);
    } catch (error) {
      this.failedAt = { ...this.failedAt, [key]: true };
      if (isKeyRefused(String(error))) this.keyRefused = true;
    }
  }

  private good(key: string) {
    this.keyRefused = false;
    this.lastGood = { ...this.lastGood, [key]: Date.now() };
    this.failedAt = { ...this.failedAt, [key]: false };
  }

  // The time of the oldest figure on show that its last refresh failed to renew; null
  // when every figure is current. A value that never loaded is missing, not old: a
  // command the server does not offer (remote mode has no system info) marks nothing.
  private staleSince(...keys: string[]): number | null {
    const old = keys.filter((k) => this.failedAt[k] && k in this.lastGood).map((k) => this.lastGood[k]);
    return old.length ? Math.min(...old) : null;
  }

  private checkNetwork() {
    return this.take<NetworkStatus>('network', 'check_network', (n) => (this.network = n));
  }

  private loadFast() {
    return Promise.all([
      this.take<SystemInfo>('system', 'get_system_info', (v) => (this.system = v)),
      this.take<TelemetrySnapshot>('telemetry', 'get_telemetry_snapshot', (v) => (this.telemetry = v)),
    ]);
  }

  loadSlow() {
    return Promise.all([
      this.take<ServiceInfo[]>('services', 'get_services', (v) => (this.slow = { ...this.slow, services: v ?? [] })),
      this.take<unknown>('daemon', 'get_daemon_status', (v) => (this.slow = { ...this.slow, daemon: v })),
      this.take<BackupRecord[]>('backups', 'get_backup_history', (v) => {
        this.slow = { ...this.slow, backups: v ?? [] };
        this.backup.historyRead(v ?? []);
      }),
      gateway.offers('get_change_outcomes')
        ? this.take<ChangeOutcome[]>('changes', 'get_change_outcomes', (v) => (this.changes = v ?? []))
        : undefined,
      this.take<Alert[]>('alerts', 'get_alerts', (v) => (this.slow = { ...this.slow, alerts: v ?? [] })),
    ]);
  }

  private loadAll() {
    return Promise.all([
      this.loadFast(),
      this.loadSlow(),
      gateway.invokeSilent<LiveAtStatus>('get_live_at_status').then(
        (v) => (this.live = v),
        () => (this.live = null),
      ),
    ]);
  }

  private async rowAction(action: RowAction, s: ServiceInfo) {
    if (readAgain(await runRowAction(action, s, controlId(s), this.messages)) && action !== 'copy') this.loadSlow();
  }

  private backUpNow() {
    return this.backup.start('full');
  }

  private async ack(alert: Alert) {
    try {
      await gateway.invoke('acknowledge_alert', { alertId: alert.id });
      const alerts = (this.slow.alerts ?? []).map((a) =>
        a.id === alert.id ? { ...a, acknowledged: true, acknowledged_at: new Date().toISOString() } : a,
      );
      this.slow = { ...this.slow, alerts };
    } catch {
      // The gateway showed the failure.
    }
  }

  private async speedTest() {
    this.speedRunning = true;
    try {
      this.network = await gateway.invoke<NetworkStatus>('run_speed_test');
      this.good('network');
    } catch {
      // The gateway showed the failure.
    } finally {
      this.speedRunning = false;
    }
  }

  private async copyUrl(url: string) {
    try {
      await copyText(url);
      this.copied = url;
      setTimeout(() => this.copied === url && (this.copied = ''), 1500);
    } catch {
      notifications.error('Could not copy — check clipboard permissions.');
    }
  }

  private meter(label: string, used: number | null, thresholds: readonly [number, number], text: string, stale: number | null) {
    const level = used === null ? null : meterLevel(used, thresholds);
    return html`<div class="panel metric">
      <div class="label">${label}</div>
      <div class="value">
        ${text}${level && level !== 'ok' ? html`<span class="word ${level}">${LEVEL_WORD[level]}</span>` : nothing}
      </div>
      <div
        class="meter"
        role=${used === null ? nothing : 'meter'}
        aria-label=${used === null ? nothing : `${label} used`}
        aria-valuemin=${used === null ? nothing : '0'}
        aria-valuemax=${used === null ? nothing : '100'}
        aria-valuenow=${used === null ? nothing : Math.round(used)}
        aria-hidden=${used === null ? 'true' : nothing}
      >
        ${used === null ? nothing : html`<div class="fill ${level}" style="width:${Math.min(100, Math.max(0, used))}%"></div>`}
        ${thresholds.map((t) => html`<span class="tick" style="left:${t}%" aria-hidden="true"></span>`)}
      </div>
      ${staleNote(stale)}
    </div>`;
  }

  private metrics() {
    const t = this.telemetry;
    const sys = this.system;
    const cpu = t ? t.cpu_percent : null;
    const memPct = t && sys?.total_ram_gb ? (t.ram_gb / sys.total_ram_gb) * 100 : null;
    const diskUsed = t ? t.disk_percent : null;
    const net = this.network;
    const apps = (this.slow.services ?? []).filter(isAppService);
    const running = apps.filter((s) => s.status === 'running').length;
    const servicesPct = apps.length ? Math.round((running / apps.length) * 100) : null;
    const netText = !net ? '—' : !net.connected ? 'Offline' : net.latency_ms != null ? `${net.latency_ms} ms` : 'Online';
    return html`<div class="grid">
      ${this.meter('CPU', cpu, THRESHOLDS.cpu, cpu === null ? '—' : `${Math.round(cpu)} %`, this.staleSince('telemetry'))}
      ${this.meter(
        'Memory',
        memPct,
        THRESHOLDS.memory,
        t && sys ? `${t.ram_gb.toFixed(1)} of ${sys.total_ram_gb.toFixed(1)} GB · ${Math.round(memPct ?? 0)} %` : t ? `${t.ram_gb.toFixed(1)} GB` : '—',
        this.staleSince('telemetry', 'system'),
      )}
      ${this.meter(
        'Disk',
        diskUsed,
        THRESHOLDS.disk,
        sys ? `${Math.round(sys.disk_free_gb)} GB free` : diskUsed === null ? '—' : `${Math.round(diskUsed)} % used`,
        this.staleSince('telemetry', 'system'),
      )}
      <div class="panel metric">
        <div class="label">Network</div>
        <div class="value">${netText}</div>
        ${net?.latency_ms != null ? this.levelWord(latencyLevel(net.latency_ms)) : nothing} ${staleNote(this.staleSince('network'))}
      </div>
      <div class="panel metric">
        <div class="label">Services</div>
        <div class="value">${servicesPct === null ? '—' : `${servicesPct} %`}</div>
        <div class="muted">${apps.length ? `${running} of ${apps.length} running` : ''}</div>
        ${staleNote(this.staleSince('services'))}
      </div>
      <div class="panel metric">
        <div class="label">Uptime</div>
        <div class="value">${systemUptime(apps.filter((s) => s.status === 'running').map((s) => s.uptime))}</div>
        ${staleNote(this.staleSince('services'))}
      </div>
    </div>`;
  }

  private levelWord(level: Level) {
    const word = { ok: 'Good', warn: 'Slow', bad: 'Poor' }[level];
    return html`<span class="chip ${level}">${word}</span>`;
  }

  // A panel's value: loading until its first answer, an error with Try again when that
  // failed, else the value (or its empty text), marked when its last refresh failed.
  private panelState(
    key: string,
    empty: boolean,
    emptyText: string,
    body: () => TemplateResult,
    retry: () => unknown = () => this.loadSlow(),
    errorText = 'Could not load — the next refresh tries again.',
  ) {
    const value = key in this.lastGood;
    if (!value && !this.failedAt[key]) return html`<zx-state state="loading"></zx-state>`;
    if (!value) return html`<zx-state state="error" .message=${this.keyRefused ? KEY_REFUSED_TEXT : errorText} retry @retry=${retry}></zx-state>`;
    return html`${staleNote(this.staleSince(key))} ${empty ? html`<zx-state state="empty" .message=${emptyText}></zx-state>` : body()}`;
  }

  private menuItems(s: ServiceInfo): MenuItem[] {
    const busy = this.messages.busy(s.name);
    const native = !s.container_name || s.container_name.startsWith('PID:');
    const items: MenuItem[] = [
      { label: 'Restart', run: () => this.rowAction('restart', s), disabled: busy },
      { label: 'Stop', run: () => this.rowAction('stop', s), disabled: busy },
      { label: 'Start', run: () => this.rowAction('start', s), disabled: busy },
      { label: 'View logs', run: () => (this.viewing = s) },
      { label: 'Copy logs', run: () => this.rowAction('copy', s), disabled: busy },
      { label: 'Check update', run: () => navigate('/updates') },
    ];
    if (native && !s.infra) items.push({ label: 'Roll back', run: () => this.rowAction('rollback', s), disabled: busy });
    if (pidOf(s.container_name) !== null) items.push({ label: 'Kill process', run: () => this.rowAction('kill', s), disabled: busy });
    return items;
  }

  private servicesPanel() {
    const list = this.slow.services ?? [];
    return html`<section class="panel" aria-labelledby="svc-h">
      <h2 id="svc-h">Services</h2>
      ${this.panelState(
        'services',
        list.length === 0,
        'No services installed yet.',
        () => html`<table>
          ${serviceTableHead}
          <tbody>
            ${list.map((s) => {
              const msg = this.messages.get(s.name);
              const level = s.status === 'running' ? 'ok' : s.status === 'error' ? 'bad' : s.status === 'starting' ? 'warn' : '';
              return html`<tr>
                <td>
                  ${displayName(s.name)}${msg ? html`<span class="msg ${msg.kind}" role="status">${msg.text}</span>` : nothing}
                </td>
                <td><span class="chip ${level}">${statusLabel(s.status)}</span></td>
                <td>${s.uptime ?? '—'}</td>
                <td class="manage-cell">
                  <zx-menu label="Manage" accessible-name="Manage ${displayName(s.name)}" .items=${this.menuItems(s)}></zx-menu>
                </td>
              </tr>`;
            })}
          </tbody>
        </table>`,
      )}
    </section>`;
  }

  private backupsPanel() {
    const records = this.slow.backups ?? [];
    const last = records.find((r) => r.status === 'completed');
    return html`<section class="panel" aria-labelledby="bk-h">
      <div class="head">
        <h2 id="bk-h">Backups</h2>
        <div class="actions">
          <button class="primary" @click=${this.backUpNow} ?disabled=${!!this.backup.running}>
            ${this.backup.running ? 'Backing up…' : 'Back up now'}
          </button>
          <button @click=${() => navigate('/backups')}>Restore</button>
        </div>
      </div>
      ${this.backup.render()} ${changeNotices(this.changes)}
      ${this.panelState(
        'backups',
        records.length === 0,
        'No backups recorded yet.',
        () => html`<p>Last backup: <strong>${last ? relativeTime(last.created_at) : '—'}</strong></p>
          <ul class="plain">
            ${records.slice(0, 3).map(
              (r) => html`<li>
                <strong>${r.type === 'full' ? 'Full backup' : 'Partial backup'}</strong> ${backupStatusChip(r)} · ${backupSize(r)}
                ${backupError(r) ? html`<div class="msg error">${backupError(r)}</div>` : nothing}
                <div class="muted">
                  ${r.type === 'full' ? 'Full' : 'Partial'} · ${r.uploaded ? 'uploaded to cloud' : 'on this server only'} ·
                  ${relativeTime(r.created_at)}
                </div>
              </li>`,
            )}
          </ul>`,
      )}
      <p><button @click=${() => navigate('/backups')}>Open full backups page</button></p>
    </section>`;
  }

  private alertsPanel() {
    const alerts = this.slow.alerts ?? [];
    const open = alerts.filter(isOpen);
    const resolved = resolvedNewestFirst(alerts).slice(0, 3);
    return html`<section class="panel" aria-labelledby="al-h">
      <div class="head">
        <h2 id="al-h">Alerts</h2>
        <button @click=${() => navigate('/alerts')}>All alerts</button>
      </div>
      ${this.panelState(
        'alerts',
        open.length === 0 && resolved.length === 0,
        'Nothing needs your attention.',
        () => html`<ul class="plain">
            ${open.map(
              (a) => html`<li>
                <span class="chip ${a.severity === 'critical' ? 'bad' : a.severity === 'warning' ? 'warn' : ''}">${a.severity}</span>
                <strong>${a.title}</strong> <span class="muted">${categoryLabel(a.category)}</span>
                <div class="muted">${a.message}</div>
                <button @click=${() => this.ack(a)} aria-label="Ack ${a.title}">Ack</button>
              </li>`,
            )}
          </ul>
          ${resolved.length
            ? html`<h3 class="muted">Resolved</h3>
                <ul class="plain">
                  ${resolved.map((a) => html`<li>✓ ${a.title} <span class="muted">${categoryLabel(a.category)}</span></li>`)}
                </ul>`
            : nothing}`,
      )}
    </section>`;
  }

  private activity() {
    const items: TemplateResult[] = [];
    const backup = (this.slow.backups ?? []).find((r) => r.status === 'completed');
    if (backup)
      items.push(
        html`<li>✓ ${backup.uploaded ? 'Backup completed — uploaded to cloud' : 'Backup completed — kept on this server'}
          <span class="muted">${relativeTime(backup.created_at)}</span></li>`,
      );
    for (const a of (this.slow.alerts ?? []).slice(0, 3)) {
      const icon = a.resolved ? '✓' : a.severity === 'critical' || a.severity === 'warning' ? '⚠' : 'ℹ';
      items.push(html`<li><span aria-hidden="true">${icon}</span> ${a.title}${a.resolved ? ' (resolved)' : ''}</li>`);
    }
    return html`<section class="panel" aria-labelledby="act-h">
      <h2 id="act-h">Recent activity</h2>
      ${items.length ? html`<ul class="plain">${items.slice(0, 4)}</ul>` : html`<zx-state state="empty" message="No recent activity."></zx-state>`}
    </section>`;
  }

  private connectivity() {
    const n = this.network as NetworkStatus;
    return html`<section class="panel" aria-labelledby="net-h">
      <div class="head">
        <h2 id="net-h">Connectivity</h2>
        <button @click=${this.speedTest} ?disabled=${this.speedRunning}>${this.speedRunning ? 'Testing…' : 'Speed test'}</button>
      </div>
      ${this.panelState(
        'network',
        false,
        '',
        () => html`<dl>
            <dt>Internet</dt>
            <dd><span class="chip ${n.connected ? 'ok' : 'bad'}">${n.connected ? 'Connected' : 'Not connected'}</span></dd>
            <dt>Latency</dt>
            <dd>${n.latency_ms != null ? html`${n.latency_ms} ms ${this.levelWord(latencyLevel(n.latency_ms))}` : '—'}</dd>
            <dt>DICOM server</dt>
            <dd>
              ${n.gcp_reachable
                ? html`<span class="chip ok">Reachable</span> ${n.gcp_latency_ms != null ? `${n.gcp_latency_ms} ms` : ''}`
                : html`<span class="chip bad">Unreachable</span>`}
            </dd>
            ${n.download_mbps != null
              ? html`<dt>Download</dt>
                  <dd>${n.download_mbps.toFixed(1)} Mbps ${this.levelWord(downloadLevel(n.download_mbps))}</dd>`
              : nothing}
            ${n.upload_mbps != null
              ? html`<dt>Upload</dt>
                  <dd>${n.upload_mbps.toFixed(1)} Mbps ${this.levelWord(uploadLevel(n.upload_mbps))}</dd>`
              : nothing}
          </dl>`,
        () => this.checkNetwork(),
        'Could not check the network connection.',
      )}
    </section>`;
  }

  private liveAt() {
    const l = this.live;
    if (!l) return nothing;
    // Read field by field: a part missing from the answer shows as not set up.
    const hosts = l.hosts ?? {};
    const mdns = l.mdns ?? {};
    const urls: [string, string][] = [];
    if (hosts.hosts_configured && hosts.site_name) urls.push([`http://${hosts.site_name}`, 'from this server PC']);
    if (mdns.running && mdns.hostname) urls.push([`http://${mdns.hostname}`, 'from any client on this LAN']);
    if (hosts.lan_ip) urls.push([`http://${hosts.lan_ip}`, 'fallback if the domain name isn’t resolving']);
    return html`<section class="panel" aria-labelledby="live-h">
      <h2 id="live-h">Zelv is live at</h2>
      ${urls.slice(0, 3).map(
        ([url, note]) => html`<div class="url">
          <div><code>${url}</code> <span class="muted">${note}</span></div>
          <button @click=${() => this.copyUrl(url)} aria-label="Copy ${url}">${this.copied === url ? 'Copied' : 'Copy'}</button>
        </div>`,
      )}
      ${urls.length ? html`<p class="muted">Staff on this LAN can use any of these URLs.</p>` : nothing}
      ${!hosts.hosts_configured
        ? html`<p class="muted">Hostnames not configured on this server yet — run the "Configure local domain" step in Setup.</p>`
        : nothing}
      ${!mdns.running ? html`<p class="muted">mDNS responder not running — clients need to use the IP.</p>` : nothing}
    </section>`;
  }

  render() {
    void this.tick;
    return html`<div class="head"><h1>Dashboard</h1></div>
      ${this.view.note('the dashboard')} ${this.metrics()}
      <div class="cols">${this.servicesPanel()} ${this.alertsPanel()}</div>
      <div class="cols">${this.backupsPanel()} ${this.activity()}</div>
      <div class="cols">${this.connectivity()} ${this.liveAt()}</div>
      ${this.viewing
        ? html`<app-log-viewer-dialog
            .service=${this.viewing}
            .controlId=${controlId(this.viewing)}
            @close=${() => (this.viewing = null)}
          ></app-log-viewer-dialog>`
        : nothing}`;
  }
}
customElements.define('zx-dashboard-screen', DashboardScreen);
