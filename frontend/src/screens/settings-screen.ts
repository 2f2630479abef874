import { LitElement, css, html, nothing, type TemplateResult } from 'lit';
import { invokeLocal } from '../bridge/bridge';
import {
  configToSave,
  formErrors,
  formFromConfig,
  pullNotice,
  seedToast,
  type ConfigRecord,
  type DaemonFields,
  type FieldId,
  type SettingsForm,
  tlsSetupFailure,
} from '../rules/settings';
import { shortDateTime } from '../rules/display';
import type { SeedSection } from '../rules/seed-report';
import { connection, gateway, notifications } from '../services/app';
import { fieldError, fieldStyles, focusFirstInvalid, requiredMark } from './fields';
import { copyText, downloadText, screenStyles, seedReportTable } from './parts';

interface DaemonStatus {
  running: boolean;
  docker_connected: boolean;
  service_installed: boolean;
  service_enabled: boolean;
  service_pid: number | null;
}

interface SyncStatus {
  last_synced: string | null;
  pending_count: number;
}

interface TlsStatus {
  configured: boolean;
  cert_path: string | null;
  ca_download_url: string | null;
  problems?: string[];
}

interface TemplateUpdate {
  path: string;
  status: string;
}

interface Outcome {
  ok: boolean;
  text: string;
}

type DaemonCommand = 'install_daemon_service' | 'uninstall_daemon_service' | 'start_daemon' | 'stop_daemon' | 'restart_daemon';

// The server's configuration and the operations around it: cloud sync, the daemon's boot
// service and log, HTTPS, data seeding and the hospital's report templates.
export class SettingsScreen extends LitElement {
  static properties = {
    config: { state: true },
    loadError: { state: true },
    form: { state: true },
    editing: { state: true },
    errors: { state: true },
    saving: { state: true },
    lanCheck: { state: true },
    credentials: { state: true },
    sync: { state: true },
    syncing: { state: true },
    hospital: { state: true },
    daemon: { state: true },
    daemonFailed: { state: true },
    daemonBusy: { state: true },
    daemonError: { state: true },
    log: { state: true },
    logError: { state: true },
    logBusy: { state: true },
    tls: { state: true },
    tlsBusy: { state: true },
    tlsError: { state: true },
    seedDb: { state: true },
    seedTemplates: { state: true },
    seeding: { state: true },
    seedReport: { state: true },
    templateBusy: { state: true },
    templateUpdates: { state: true },
  };
  declare config: ConfigRecord | null;
  declare loadError: string;
  declare form: SettingsForm | null;
  declare editing: boolean;
  declare errors: Partial<Record<FieldId, string>>;
  declare saving: boolean;
  declare lanCheck: Outcome | null;
  declare credentials: { exists: boolean; path: string } | null;
  declare sync: SyncStatus | null;
  declare syncing: '' | 'push' | 'pull';
  declare hospital: { name: string; city: string } | null;
  declare daemon: DaemonStatus | null;
  declare daemonFailed: boolean;
  declare daemonBusy: DaemonCommand | '';
  declare daemonError: string;
  declare log: string | null;
  declare logError: string;
  declare logBusy: boolean;
  declare tls: TlsStatus | null;
  declare tlsBusy: string;
  declare tlsError: string;
  declare seedDb: boolean;
  declare seedTemplates: boolean;
  declare seeding: boolean;
  declare seedReport: SeedSection[] | null;
  declare templateBusy: string;
  declare templateUpdates: TemplateUpdate[] | null;

  static styles = [
    ...screenStyles,
    fieldStyles,
    css`
      form section + section {
        margin-top: 0;
      }
      .row {
        display: flex;
        flex-wrap: wrap;
        gap: 8px;
        align-items: center;
      }
      .row input {
        flex: 1 1 200px;
      }
      dl {
        display: grid;
        grid-template-columns: auto 1fr;
        gap: 4px 12px;
        margin: 8px 0 12px;
      }
      dt {
        color: var(--zx-muted);
      }
      dd {
        margin: 0;
        font-weight: 600;
        overflow-wrap: anywhere;
      }
      pre {
        max-height: 320px;
        overflow: auto;
        background: #0f1d29;
        color: #e6edf3;
        padding: 10px 12px;
        border-radius: 8px;
        font-size: 12px;
        white-space: pre-wrap;
        overflow-wrap: anywhere;
      }
      .note {
        padding: 10px 12px;
        border-radius: 8px;
        background: var(--zx-run-bg);
        color: var(--zx-run-ink);
      }
      .section-error {
        color: var(--zx-err-ink);
        font-weight: 600;
      }
      .path {
        overflow-wrap: anywhere;
      }
      details summary {
        cursor: pointer;
        font-weight: 600;
        margin: 10px 0 6px;
      }
      p {
        margin: 6px 0 10px;
      }
    `,
  ];

  constructor() {
    super();
    this.config = null;
    this.loadError = '';
    this.form = null;
    this.editing = false;
    this.errors = {};
    this.saving = false;
    this.lanCheck = null;
    this.credentials = null;
    this.sync = null;
    this.syncing = '';
    this.hospital = null;
    this.daemon = null;
    this.daemonFailed = false;
    this.daemonBusy = '';
    this.daemonError = '';
    this.log = null;
    this.logError = '';
    this.logBusy = false;
    this.tls = null;
    this.tlsBusy = '';
    this.tlsError = '';
    this.seedDb = false;
    this.seedTemplates = false;
    this.seeding = false;
    this.seedReport = null;
    this.templateBusy = '';
    this.templateUpdates = null;
  }

  connectedCallback(): void {
    super.connectedCallback();
    void this.loadConfig();
    void this.loadDaemon();
    void this.loadSync();
    void this.loadCredentials();
    void this.loadTls();
  }

  // ---- loads -------------------------------------------------------------------------

  async loadConfig(): Promise<void> {
    try {
      const config = await gateway.invoke<ConfigRecord>('get_config');
      this.config = config && typeof config === 'object' ? config : {};
      if (!this.editing) this.form = formFromConfig(this.config);
      this.loadError = '';
    } catch (e) {
      this.loadError = String(e);
    }
  }

  private async loadDaemon(): Promise<void> {
    try {
      this.daemon = await gateway.invokeSilent<DaemonStatus>('get_daemon_status');
      this.daemonFailed = false;
    } catch {
      this.daemonFailed = this.daemon === null;
    }
  }

  private async loadSync(): Promise<void> {
    try {
      this.sync = await gateway.invokeSilent<SyncStatus>('get_sync_status');
    } catch {
      // Silent: the last status stays.
    }
  }

  private async loadCredentials(): Promise<void> {
    try {
      this.credentials = await gateway.invokeSilent<{ exists: boolean; path: string }>('check_credentials_file');
    } catch {
      // Silent: the row shows once the check answers.
    }
  }

  private async loadTls(): Promise<void> {
    try {
      this.tls = await gateway.invokeSilent<TlsStatus>('get_tls_status');
    } catch {
      this.tls = null; // not configured, as far as this screen can tell
    }
  }

  // ---- the configuration form ----------------------------------------------------------

  private edit(): void {
    if (!this.config) return;
    this.form = formFromConfig(this.config);
    this.errors = {};
    this.lanCheck = null;
    this.editing = true;
    void this.updateComplete.then(() => this.renderRoot.querySelector<HTMLInputElement>('#f-hospitalCode')?.focus());
  }

  private cancel(): void {
    this.editing = false;
    this.errors = {};
    this.lanCheck = null;
    if (this.config) this.form = formFromConfig(this.config);
  }

  private async save(event: Event): Promise<void> {
    event.preventDefault();
    if (!this.editing || !this.form || !this.config || this.saving) return;
    this.errors = formErrors(this.form);
    if (Object.keys(this.errors).length > 0) {
      await focusFirstInvalid(this);
      return;
    }
    this.saving = true;
    try {
      const saved = await gateway.invoke<{ notice?: string } | null>('save_config', { config: configToSave(this.form) });
      notifications.success('Settings saved');
      // A new daemon port or API key waits for the daemon's restart: say so.
      if (saved?.notice) notifications.warning(saved.notice);
      this.editing = false;
      await this.loadConfig();
    } catch {
      // The gateway showed the failure; the edits stay for another try.
    } finally {
      this.saving = false;
    }
  }

  private set<K extends keyof SettingsForm>(key: K, value: SettingsForm[K]): void {
    if (this.form) this.form = { ...this.form, [key]: value };
  }

  private setDaemon<K extends keyof DaemonFields>(key: K, value: DaemonFields[K]): void {
    if (this.form) this.form = { ...this.form, daemon: { ...this.form.daemon, [key]: value } };
  }

  private textField(
    id: string,
    label: string,
    value: string,
    onInput: (v: string) => void,
    opts: { type?: string; required?: boolean; hint?: string; placeholder?: string; error?: string; numeric?: boolean } = {},
  ): TemplateResult {
    const described = [opts.hint ? `f-${id}-hint` : '', opts.error ? `f-${id}-error` : ''].filter(Boolean).join(' ');
    return html`<div class="field">
      <label for="f-${id}">${label}${opts.required ? requiredMark : nothing}</label>
      <input
        id="f-${id}"
        type=${opts.type ?? 'text'}
        .value=${value}
        ?readonly=${!this.editing}
        ?required=${opts.required}
        inputmode=${opts.numeric ? 'numeric' : nothing}
        placeholder=${opts.placeholder ?? nothing}
        autocomplete="off"
        spellcheck="false"
        aria-invalid=${opts.error ? 'true' : 'false'}
        aria-describedby=${described || nothing}
        @input=${(e: Event) => onInput((e.target as HTMLInputElement).value)}
      />
      ${opts.hint ? html`<span class="hint" id="f-${id}-hint">${opts.hint}</span>` : nothing} ${fieldError(`f-${id}`, opts.error)}
    </div>`;
  }

  private checkField(id: string, label: string, value: boolean, onChange: (v: boolean) => void, hint?: string): TemplateResult {
    return html`<div class="field">
      <label class="check"
        ><input
          id="f-${id}"
          type="checkbox"
          .checked=${value}
          ?disabled=${!this.editing}
          aria-describedby=${hint ? `f-${id}-hint` : nothing}
          @change=${(e: Event) => onChange((e.target as HTMLInputElement).checked)}
        />${label}</label
      >
      ${hint ? html`<span class="hint" id="f-${id}-hint">${hint}</span>` : nothing}
    </div>`;
  }

  private async browseCredentials(): Promise<void> {
    let chosen: unknown;
    try {
      chosen = await invokeLocal('plugin:dialog|open', {
        options: { title: 'Select GCS Service Account JSON', filters: [{ name: 'JSON', extensions: ['json'] }] },
      });
    } catch (e) {
      notifications.error(String(e));
      return;
    }
    const sourcePath = Array.isArray(chosen) ? chosen[0] : chosen;
    if (typeof sourcePath !== 'string' || !sourcePath) return;
    try {
      await gateway.invoke('import_credentials_file', { sourcePath });
      notifications.success('Credentials file updated');
      void this.loadCredentials();
    } catch {
      // The gateway showed the failure.
    }
  }

  private async validateLan(): Promise<void> {
    if (!this.form) return;
    this.lanCheck = null;
    try {
      await gateway.invoke('validate_lan_path', { path: this.form.lanPath.trim() });
      this.lanCheck = { ok: true, text: 'Path is writable' };
    } catch (e) {
      this.lanCheck = { ok: false, text: String(e) };
    }
  }

  private credentialsRow() {
    const c = this.credentials;
    if (!c) return nothing;
    return html`<div class="field">
      <span class="label" id="cred-label">Service account credentials</span>
      <div class="row" role="group" aria-labelledby="cred-label">
        ${c.exists ? html`<span class="path">${c.path}</span>` : html`<span class="muted">No credentials file found</span>`}
        <button type="button" @click=${this.browseCredentials}>${c.exists ? 'Replace' : 'Browse'}</button>
      </div>
    </div>`;
  }

  private configForm() {
    if (this.loadError && !this.config) {
      return html`<zx-state state="error" .message=${this.loadError} retry @retry=${() => this.loadConfig()}></zx-state>`;
    }
    const f = this.form;
    if (!f || !this.config) return html`<zx-state state="loading" message="Loading settings…"></zx-state>`;
    const e = this.errors;
    const mode = this.config.deployment_mode === 'native' ? 'Native (JAR)' : 'Docker';
    return html`<form id="settings-form" @submit=${this.save} novalidate aria-label="Configuration">
      <section class="panel" aria-labelledby="s-general">
        <h2 id="s-general">General</h2>
        <div class="fields">
          ${this.textField('hospitalCode', 'Hospital Code', f.hospitalCode, (v) => this.set('hospitalCode', v))}
          <div class="field">
            <span class="label">Mode:</span>
            <span>${mode}</span>
          </div>
          ${this.textField('serverIp', 'Server IP', f.serverIp, (v) => this.set('serverIp', v))}
          ${this.textField('composePath', 'Docker Compose Path', f.composePath, (v) => this.set('composePath', v))}
          ${this.credentialsRow()}
        </div>
      </section>

      <section class="panel" aria-labelledby="s-cloud">
        <h2 id="s-cloud">Cloud</h2>
        <div class="fields">
          ${this.checkField('backupEnabled', 'Enable Cloud Backups', f.backupEnabled, (v) => this.set('backupEnabled', v), 'Automatically upload backups to Google Cloud Storage')}
          ${this.checkField('telemetryEnabled', 'Enable Telemetry', f.telemetryEnabled, (v) => this.set('telemetryEnabled', v), 'Send health metrics and status updates to cloud dashboard')}
        </div>
      </section>

      <section class="panel" aria-labelledby="s-lan">
        <h2 id="s-lan">LAN Backup</h2>
        <p class="muted">Copy backups to network share (NFS/SMB)</p>
        <div class="fields">
          ${this.checkField('lanEnabled', 'Enable LAN Backup', f.lanEnabled, (v) => this.set('lanEnabled', v))}
          <div class="field">
            <label for="f-lanPath">LAN Path</label>
            <div class="row">
              <input
                id="f-lanPath"
                .value=${f.lanPath}
                ?readonly=${!this.editing}
                placeholder="/mnt/nas/backups or /media/backup-share"
                autocomplete="off"
                spellcheck="false"
                aria-describedby="lan-check"
                @input=${(ev: Event) => {
                  this.set('lanPath', (ev.target as HTMLInputElement).value);
                  this.lanCheck = null;
                }}
              />
              <button type="button" ?disabled=${!f.lanPath.trim()} @click=${this.validateLan}>Validate</button>
            </div>
            <span id="lan-check" aria-live="polite"
              >${this.lanCheck ? html`<span class="${this.lanCheck.ok ? 'chip ok' : 'field-error'}">${this.lanCheck.text}</span>` : nothing}</span
            >
          </div>
          ${this.checkField('lanBinlog', 'Enable LAN Binlog Shipping', f.lanBinlog, (v) => this.set('lanBinlog', v))}
        </div>
      </section>

      <section class="panel" aria-labelledby="s-db">
        <h2 id="s-db">Database</h2>
        <div class="fields">
          ${this.textField('mysqlHost', 'MySQL Host', f.mysqlHost, (v) => this.set('mysqlHost', v), { required: true, error: e.mysqlHost })}
          ${this.textField('mysqlPort', 'MySQL Port', f.mysqlPort, (v) => this.set('mysqlPort', v), { required: true, numeric: true, error: e.mysqlPort })}
          ${this.textField('mysqlUser', 'MySQL User', f.mysqlUser, (v) => this.set('mysqlUser', v), { required: true, error: e.mysqlUser })}
          ${this.textField('mysqlPassword', 'MySQL Password', f.mysqlPassword, (v) => this.set('mysqlPassword', v), { type: 'password' })}
        </div>
      </section>

      <section class="panel" aria-labelledby="s-daemon">
        <h2 id="s-daemon">Daemon</h2>
        <div class="fields">
          ${this.textField('daemonPort', 'API Port', f.daemon.port, (v) => this.setDaemon('port', v), { required: true, numeric: true, error: e.daemonPort })}
          ${this.textField('apiKey', 'API Key', f.daemon.apiKey, (v) => this.setDaemon('apiKey', v), { type: 'password' })}
          ${this.checkField('scheduleEnabled', 'Scheduled Backups', f.daemon.scheduleEnabled, (v) => this.setDaemon('scheduleEnabled', v))}
          ${this.textField('backupTime', 'Backup Time (HH:MM)', f.daemon.backupTime, (v) => this.setDaemon('backupTime', v), {
            hint: 'Daily at this time (24h format). Leave empty for interval-based.',
            placeholder: '02:00',
            error: e.backupTime,
          })}
          <div class="field">
            <label for="f-backupType">Backup Type</label>
            <select
              id="f-backupType"
              ?disabled=${!this.editing}
              @change=${(ev: Event) => this.setDaemon('backupType', (ev.target as HTMLSelectElement).value)}
            >
              ${['full', 'partial'].map(
                (t) => html`<option value=${t} ?selected=${f.daemon.backupType === t}>${t === 'full' ? 'Full' : 'Partial'}</option>`,
              )}
            </select>
          </div>
          ${this.textField('intervalHours', 'Fallback Interval (hours)', f.daemon.intervalHours, (v) => this.setDaemon('intervalHours', v), {
            required: true,
            numeric: true,
            hint: 'Used if backup time is not set',
            error: e.intervalHours,
          })}
          ${this.textField('telemetryMinutes', 'Telemetry Interval (minutes)', f.daemon.telemetryMinutes, (v) => this.setDaemon('telemetryMinutes', v), {
            required: true,
            numeric: true,
            hint: '15 (0 = disabled)',
            error: e.telemetryMinutes,
          })}
        </div>
      </section>
    </form>`;
  }

  // ---- cloud sync ------------------------------------------------------------------------

  private async pushToCloud(): Promise<void> {
    this.syncing = 'push';
    try {
      await gateway.invoke('sync_config_to_cloud');
      notifications.success('Config synced to cloud');
      void this.loadSync();
    } catch {
      // The gateway showed the failure.
    } finally {
      this.syncing = '';
    }
  }

  private async pullFromCloud(): Promise<void> {
    this.syncing = 'pull';
    try {
      const r = await gateway.invoke<{ hospital_info?: { name?: string; city?: string | null } }>('pull_settings');
      this.hospital = { name: r?.hospital_info?.name ?? '', city: r?.hospital_info?.city ?? '' };
      notifications.success(pullNotice(connection.isRemote, this.hospital.name));
    } catch {
      // The gateway showed the failure.
    } finally {
      this.syncing = '';
    }
  }

  private syncPanel() {
    const s = this.sync;
    return html`<section class="panel" aria-labelledby="s-sync">
      <h2 id="s-sync">Cloud Sync</h2>
      <p class="muted">Push config to cloud / Pull settings from cloud</p>
      ${s
        ? html`<p>
            Last Synced: <strong>${s.last_synced ? shortDateTime(s.last_synced) : 'Never'}</strong> ·
            <strong>${s.pending_count}</strong> pending changes
          </p>`
        : nothing}
      <div class="actions">
        <button @click=${this.pushToCloud} ?disabled=${!!this.syncing || !gateway.offers('sync_config_to_cloud')} title=${gateway.unavailable('sync_config_to_cloud') || nothing}>
          ${this.syncing === 'push' ? 'Syncing…' : 'Sync to Cloud'}
        </button>
        <button @click=${this.pullFromCloud} ?disabled=${!!this.syncing}>${this.syncing === 'pull' ? 'Pulling…' : 'Pull from Cloud'}</button>
      </div>
      ${gateway.offers('sync_config_to_cloud') ? nothing : html`<p class="muted">${gateway.unavailable('sync_config_to_cloud')}</p>`}
      ${this.hospital
        ? html`<dl>
            <dt>Hospital:</dt>
            <dd>${this.hospital.name}</dd>
            <dt>City:</dt>
            <dd>${this.hospital.city || '—'}</dd>
          </dl>`
        : nothing}
    </section>`;
  }

  // ---- the daemon's boot service ------------------------------------------------------------

  private async daemonAction(command: DaemonCommand): Promise<void> {
    if (this.daemonBusy) return;
    if (command === 'uninstall_daemon_service' && !confirm('Uninstall the daemon service? Backups, telemetry, and watchdog will stop.')) return;
    this.daemonBusy = command;
    this.daemonError = '';
    try {
      const text = await gateway.invoke<string>(command);
      if (typeof text === 'string' && text) notifications.success(text);
    } catch (e) {
      this.daemonError = String(e);
    } finally {
      this.daemonBusy = '';
      void this.loadDaemon();
    }
  }

  private daemonPanel() {
    let body;
    if (connection.isRemote) {
      body = html`<p class="note">Daemon lifecycle (install / start / stop) is managed on the server itself, not from a remote session.</p>`;
    } else {
      const d = this.daemon;
      const buttons: [DaemonCommand, string, string][] = [
        ['install_daemon_service', 'Install Service', 'Installing…'],
        ['uninstall_daemon_service', 'Uninstall', 'Uninstalling…'],
        ['start_daemon', 'Start', 'Starting…'],
        ['stop_daemon', 'Stop', 'Stopping…'],
        ['restart_daemon', 'Restart', 'Restarting…'],
      ];
      body = html`${d
          ? html`<dl>
              <dt>Status</dt>
              <dd><span class="chip ${d.running ? 'ok' : 'bad'}">${d.running ? 'Running' : 'Stopped'}</span></dd>
              <dt>PID</dt>
              <dd>${d.service_pid ?? '—'}</dd>
              <dt>Docker:</dt>
              <dd>${d.docker_connected ? 'Connected' : 'Not connected'}</dd>
              <dt>Auto-start on boot:</dt>
              <dd>${d.service_enabled ? 'Yes' : 'No'}</dd>
              <dt>Service</dt>
              <dd>${d.service_installed ? 'Installed' : 'Not Installed'}</dd>
            </dl>`
          : this.daemonFailed
            ? html`<p class="muted">The daemon's status could not be read.</p>`
            : html`<zx-state state="loading"></zx-state>`}
        <div class="actions">
          ${buttons.map(
            ([command, label, busy]) =>
              html`<button class=${command === 'uninstall_daemon_service' ? 'danger' : ''} ?disabled=${!!this.daemonBusy} @click=${() => this.daemonAction(command)}>
                ${this.daemonBusy === command ? busy : label}
              </button>`,
          )}
        </div>
        ${this.daemonError ? html`<p class="section-error" role="alert">${this.daemonError}</p>` : nothing}`;
    }
    return html`<section class="panel" aria-labelledby="s-service">
      <h2 id="s-service">Daemon service</h2>
      ${body}
    </section>`;
  }

  private async loadLog(): Promise<void> {
    this.logBusy = true;
    try {
      const text = await gateway.invokeSilent<string>('read_daemon_log', { lines: 100 });
      this.log = typeof text === 'string' ? text : '';
      this.logError = '';
      await this.updateComplete;
      const pre = this.renderRoot.querySelector('pre');
      if (pre) pre.scrollTop = pre.scrollHeight;
    } catch (e) {
      this.logError = `Failed to load daemon log: ${String(e)}`;
    } finally {
      this.logBusy = false;
    }
  }

  private logPanel() {
    return html`<section class="panel" aria-labelledby="s-log">
      <div class="head">
        <div>
          <h2 id="s-log">Daemon Log</h2>
          <span class="muted">Last 100 lines of daemon.log</span>
        </div>
        <button @click=${this.loadLog} ?disabled=${this.logBusy}>${this.logBusy ? 'Loading…' : 'Load Log'}</button>
      </div>
      ${this.logError ? html`<p class="section-error" role="alert">${this.logError}</p>` : nothing}
      ${this.log !== null
        ? this.log
          ? html`<pre tabindex="0" aria-label="Daemon log">${this.log}</pre>`
          : html`<zx-state state="empty" message="The daemon log is empty."></zx-state>`
        : nothing}
    </section>`;
  }

  // ---- HTTPS ---------------------------------------------------------------------------------

  private async tlsAction(key: string, work: () => Promise<void>): Promise<void> {
    if (this.tlsBusy) return;
    this.tlsBusy = key;
    try {
      await work();
    } catch {
      // The gateway showed the failure.
    } finally {
      this.tlsBusy = '';
    }
  }

  // "Configured" only when the step made the certificate; otherwise its failure, in the panel.
  private setupTls() {
    return this.tlsAction('setup', async () => {
      this.tlsError = '';
      let answer: unknown;
      try {
        answer = await gateway.invoke('setup_tls');
      } catch (e) {
        this.tlsError = `HTTPS was not set up: ${String(e)}`;
        await this.loadTls();
        return;
      }
      await this.loadTls();
      const failure = tlsSetupFailure(answer, gateway.offers('get_tls_status') ? !!this.tls?.configured : null);
      if (failure) {
        this.tlsError = `HTTPS was not set up: ${failure}`;
        notifications.error(this.tlsError);
        return;
      }
      notifications.success('HTTPS configured. Restart Nginx to apply.');
    });
  }

  private clientScript() {
    return this.tlsAction('script', async () => {
      const script = await gateway.invoke<string>('generate_client_setup_script');
      downloadText('zelv-secure-setup.bat', String(script ?? ''));
      notifications.success('Client setup script downloaded');
    });
  }

  private nginxConfig() {
    if (this.tlsBusy) return;
    // The clipboard write starts inside the click; the text follows.
    const text = gateway.invoke<string>('generate_nginx_https_config').then((t) => String(t ?? ''));
    return this.tlsAction('nginx', async () => {
      await copyText(text);
      notifications.success('Nginx HTTPS config copied to clipboard');
    });
  }

  private tlsPanel() {
    const t = this.tls;
    return html`<section class="panel" aria-labelledby="s-tls">
      <h2 id="s-tls">HTTPS / TLS</h2>
      <p class="muted">Secure connection for voice calls & screen share</p>
      ${t?.configured
        ? html`<p>
              ${t.problems?.length
                ? html`<span class="chip bad">HTTPS configured, with problems</span>`
                : html`<span class="chip ok">HTTPS configured</span>`}
            </p>
            <dl>
              <dt>CA:</dt>
              <dd class="path">${t.ca_download_url ?? '—'}</dd>
              <dt>Cert:</dt>
              <dd class="path">${t.cert_path ?? '—'}</dd>
            </dl>`
        : gateway.offers('get_tls_status')
          ? html`<p><span class="chip warn">HTTPS not configured</span></p>`
          : html`<p class="muted">${gateway.unavailable('get_tls_status')}</p>`}
      ${(t?.problems ?? []).map((p) => html`<p class="section-error" role="alert">${p}</p>`)}
      <div class="actions">
        ${t?.configured && !t.problems?.length
          ? nothing
          : html`<button class="primary" ?disabled=${!!this.tlsBusy} @click=${this.setupTls}>${this.tlsBusy === 'setup' ? 'Setting up…' : 'Setup HTTPS'}</button>`}
        ${([
          ['generate_client_setup_script', 'Client Setup Script', this.clientScript],
          ['generate_nginx_https_config', 'Nginx Config', this.nginxConfig],
        ] as const).map(([command, label, run]) => {
          const refused = gateway.unavailable(command);
          return html`<button ?disabled=${!!this.tlsBusy || !!refused} title=${refused || nothing} @click=${run}>${label}</button>`;
        })}
      </div>
      ${this.tlsError ? html`<p class="section-error" role="alert">${this.tlsError}</p>` : nothing}
    </section>`;
  }

  // ---- data seeding ----------------------------------------------------------------------------

  private async seed(db: boolean, templates: boolean): Promise<void> {
    if (this.seeding) return;
    this.seeding = true;
    try {
      const report = await gateway.invoke<{ sections?: SeedSection[] }>('seed_data', { db, templates }, 'Seeding failed');
      this.seedReport = report?.sections ?? [];
      const toast = seedToast(this.seedReport);
      if (toast.ok) notifications.success(toast.text);
      else notifications.warning(toast.text);
    } catch {
      // The gateway showed the failure.
    } finally {
      this.seeding = false;
    }
  }

  private seedPanel() {
    return html`<section class="panel" aria-labelledby="s-seed">
      <h2 id="s-seed">Data Seeding</h2>
      <p class="muted">Populate fresh-install defaults (idempotent — never overwrites existing values)</p>
      <p>Run once after the services have started for the first time, so their database tables exist.</p>
      <div class="actions">
        <button class="primary" ?disabled=${this.seeding} @click=${() => this.seed(true, true)}>Seed All</button>
      </div>
      <details>
        <summary>Advanced — seed individually</summary>
        <div class="fields">
          <label class="check"
            ><input type="checkbox" .checked=${this.seedDb} @change=${(e: Event) => (this.seedDb = (e.target as HTMLInputElement).checked)} />Databases
            (config, ref data, document master)</label
          >
          <label class="check"
            ><input
              type="checkbox"
              .checked=${this.seedTemplates}
              @change=${(e: Event) => (this.seedTemplates = (e.target as HTMLInputElement).checked)}
            />Report Templates</label
          >
        </div>
        <p>
          <button ?disabled=${this.seeding || (!this.seedDb && !this.seedTemplates)} @click=${() => this.seed(this.seedDb, this.seedTemplates)}>
            Seed Selected
          </button>
        </p>
      </details>
      ${this.seeding
        ? html`<div role="status" aria-live="polite">
            <p>Seeding…</p>
            <div class="bar indeterminate" role="progressbar" aria-label="Seeding progress"><span></span></div>
          </div>`
        : nothing}
      ${this.seedReport ? this.seedTable(this.seedReport) : nothing}
    </section>`;
  }

  private seedTable(sections: SeedSection[]) {
    if (sections.length === 0) return html`<p class="muted">Nothing was seeded.</p>`;
    return seedReportTable(sections);
  }

  // ---- report templates ---------------------------------------------------------------------

  private async templateAction(key: string, work: () => Promise<void>): Promise<void> {
    if (this.templateBusy) return;
    this.templateBusy = key;
    try {
      await work();
    } catch {
      // The gateway showed the failure.
    } finally {
      this.templateBusy = '';
    }
  }

  private finalise() {
    if (!confirm("Upload the local templates to this hospital's cloud folder? This publishes them as the hospital's source of truth.")) return;
    return this.templateAction('finalise', async () => {
      const r = await gateway.invoke<{ uploaded: number; errors: string[] }>('finalise_templates', {}, 'Finalise failed');
      const errors = r?.errors?.length ?? 0;
      if (errors) notifications.warning(`Finalised ${r?.uploaded ?? 0} file(s) with ${errors} error(s)`);
      else notifications.success(`Finalised ${r?.uploaded ?? 0} template(s) to the cloud`);
    });
  }

  private checkTemplates() {
    return this.templateAction('check', async () => {
      const list = await gateway.invoke<TemplateUpdate[]>('check_template_updates', {}, 'Update check failed');
      this.templateUpdates = Array.isArray(list) ? list : [];
    });
  }

  private applyTemplates() {
    const n = this.templateUpdates?.length ?? 0;
    if (n === 0) return;
    if (!confirm(`Overwrite ${n} local template file(s) with the cloud version? Local edits to these files will be lost.`)) return;
    return this.templateAction('apply', async () => {
      const r = await gateway.invoke<{ applied: number; errors: string[] }>('apply_template_updates', {}, 'Apply failed');
      const errors = r?.errors?.length ?? 0;
      if (errors) notifications.warning(`Applied ${r?.applied ?? 0} file(s) with ${errors} error(s)`);
      else notifications.success(`Applied ${r?.applied ?? 0} template update(s)`);
      this.templateUpdates = null;
    });
  }

  private templatesPanel() {
    const updates = this.templateUpdates;
    return html`<section class="panel" aria-labelledby="s-templates">
      <h2 id="s-templates">Hospital templates</h2>
      <p class="muted">
        Finalise uploads the local templates to this hospital's cloud folder. Master jrxml stays generic — per-hospital values come from config.
      </p>
      <div class="actions">
        <button ?disabled=${!!this.templateBusy} @click=${this.finalise}>${this.templateBusy === 'finalise' ? 'Finalising…' : 'Finalise Templates'}</button>
        <button ?disabled=${!!this.templateBusy} @click=${this.checkTemplates}>${this.templateBusy === 'check' ? 'Checking…' : 'Check for Updates'}</button>
        <button class="danger" ?disabled=${!!this.templateBusy || !updates?.length} @click=${this.applyTemplates}>
          ${this.templateBusy === 'apply' ? 'Applying…' : 'Apply (overwrite local)'}
        </button>
      </div>
      <div aria-live="polite">
        ${updates
          ? updates.length === 0
            ? html`<p><span class="chip ok">Templates are up to date</span></p>`
            : html`<p><strong>${updates.length} update(s) available</strong></p>
                <ul class="plain">
                  ${updates.map((u) => html`<li><span class="chip ${u.status === 'new' ? 'ok' : 'warn'}">${u.status}</span> <span class="path">${u.path}</span></li>`)}
                </ul>`
          : nothing}
      </div>
    </section>`;
  }

  render() {
    const ready = !!this.config && !!this.form;
    return html`<div class="head">
        <h1>Settings</h1>
        <div class="actions">
          ${this.editing
            ? html`<button type="button" @click=${this.cancel} ?disabled=${this.saving}>Cancel</button>
                <button type="submit" form="settings-form" class="primary" ?disabled=${this.saving}>${this.saving ? 'Saving…' : 'Save'}</button>`
            : html`<button type="button" class="primary" ?disabled=${!ready} @click=${this.edit}>Edit</button>`}
        </div>
      </div>
      ${this.configForm()} ${this.syncPanel()} ${this.daemonPanel()} ${this.logPanel()} ${this.tlsPanel()} ${this.seedPanel()}
      ${this.templatesPanel()}`;
  }
}
customElements.define('zx-settings-screen', SettingsScreen);
