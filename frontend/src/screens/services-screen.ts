import { LitElement, css, html, nothing } from 'lit';
import { gateway, notifications } from '../services/app';
import { listenLocal, type Unlisten } from '../bridge/bridge';
import { navigate } from '../shell/navigate';
import { displayName, formatMb, formatSize, statusLabel } from '../rules/display';
import { checkSummary, type CheckResult } from '../rules/updates';
import { RowMessages, screenStyles, serviceTableHead, type MenuItem } from './parts';
import { controlId, readAgain, runGuarded, runRowAction, type RowAction } from './service-actions';
import { isUnconfirmed } from '../gateway/remote-executor';
import { startPoll } from '../services/poll';
import { ServerView } from './server-view';
import { KeptChanges } from './backup-run';
import { isNative, type JarManifest, type ServiceInfo } from './models';
import './log-viewer-dialog';
import './build-tools-dialog';

type Phase = 'checking' | 'available' | 'up-to-date' | 'downloading' | 'staged' | 'applying' | 'done' | 'error';
interface Flow {
  phase: Phase;
  message: string;
  percent?: number;
  progress: 'active' | 'indeterminate' | 'complete' | 'fail';
  bytes?: string;
  hidden?: boolean;
}
interface JarProgress {
  service?: string;
  phase: string;
  downloaded: number;
  total: number;
  percent: number;
  message: string;
}
interface ProcessInfo {
  pid: number;
  name: string;
  label: string;
  cmd: string;
  cpu_pct: number | null;
  mem_mb: number;
  listening_ports: number[];
}

// A row that was started is read again every FOLLOW_EVERY_MS until it settles: while it is
// starting, for up to FOLLOW_STARTING_MS; while it still shows stopped, for FOLLOW_STOPPED_MS;
// once it runs, until FOLLOW_RUNNING_MS after its start, as a service that exits soon after
// its first healthy answer (a JVM that fails its start-up late) shows stopped again. The
// whole list is read again every READ_EVERY_MS besides.
const FOLLOW_EVERY_MS = 2_000;
const FOLLOW_STARTING_MS = 180_000;
const FOLLOW_STOPPED_MS = 10_000;
const FOLLOW_RUNNING_MS = 60_000;
const READ_EVERY_MS = 30_000;

export class ServicesScreen extends LitElement {
  static properties = {
    native: { state: true },
    services: { state: true },
    flows: { state: true },
    logsOf: { state: true },
    toolsOf: { state: true },
    startAll: { state: true },
    bulk: { state: true },
    tick: { state: true },
    devOpen: { state: true },
    processes: { state: true },
    scanning: { state: true },
  };
  declare native: boolean;
  declare services: ServiceInfo[] | null;
  declare flows: Record<string, Flow>;
  declare logsOf: ServiceInfo | null;
  declare toolsOf: ServiceInfo | null;
  declare startAll: { done: number; of: number } | null;
  declare bulk: string;
  declare tick: number;
  declare devOpen: boolean;
  declare processes: ProcessInfo[] | null;
  declare scanning: boolean;
  private readonly messages = new RowMessages(() => (this.tick = this.tick + 1));
  private readonly view = new ServerView(this, async () => {
    const [services] = await Promise.all([gateway.invokeSilent<ServiceInfo[]>('get_services'), this.starts.read()]);
    this.services = services ?? [];
  });
  // The last start or restart as the server keeps it: one cut off by a crash, still running, or failed.
  private readonly starts = new KeptChanges(this, ['start'], () => void this.load());
  private unlisten: Unlisten | null = null;
  private readonly followed = new Map<string, number>(); // row name → when it was started
  private followTimer: ReturnType<typeof setTimeout> | null = null;
  private stopReading: (() => void) | null = null;

  static styles = [
    ...screenStyles,
    css`
      td.actions-cell {
        white-space: nowrap;
        text-align: right;
      }
      td.actions-cell > * {
        margin-left: 4px;
      }
      .flow {
        font-size: 13px;
        margin-top: 4px;
        max-width: 280px;
      }
      .flow .bar {
        margin-top: 3px;
      }
      .flow button {
        padding: 2px 8px;
        min-height: 26px;
        font-size: 13px;
        margin: 3px 4px 0 0;
      }
      .note {
        color: var(--zx-err-ink);
        font-size: 13px;
      }
      details summary {
        cursor: pointer;
        font-weight: 700;
      }
    `,
  ];

  constructor() {
    super();
    this.native = false;
    this.services = null;
    this.flows = {};
    this.logsOf = null;
    this.toolsOf = null;
    this.startAll = null;
    this.bulk = '';
    this.tick = 0;
    this.devOpen = false;
    this.processes = null;
    this.scanning = false;
  }

  connectedCallback(): void {
    super.connectedCallback();
    this.unlisten = listenLocal<JarProgress>('jar-update-progress', (p) => this.onProgress(p));
    this.open();
    let opened = false; // the first read is open()'s
    this.stopReading = startPoll(() => {
      if (opened) return this.load();
      opened = true;
    }, READ_EVERY_MS);
  }

  disconnectedCallback(): void {
    this.unlisten?.();
    this.unlisten = null;
    this.stopReading?.();
    this.stopReading = null;
    if (this.followTimer !== null) clearTimeout(this.followTimer);
    this.followTimer = null;
    this.followed.clear();
    super.disconnectedCallback();
  }

  // Rows just started or restarted: the list is read again until each one runs, needs
  // attention, or has had its time.
  private follow(names: string[]) {
    const now = Date.now();
    for (const name of names) this.followed.set(name, now);
    this.nextFollow();
  }

  private nextFollow() {
    if (this.followTimer !== null || this.followed.size === 0 || !this.isConnected) return;
    this.followTimer = setTimeout(() => void this.followTick(), FOLLOW_EVERY_MS);
  }

  private async followTick() {
    await this.load();
    this.followTimer = null;
    const now = Date.now();
    for (const [name, since] of this.followed) {
      const status = this.services?.find((s) => s.name === name)?.status;
      const waiting =
        (status === 'starting' && now - since < FOLLOW_STARTING_MS) ||
        (status === 'stopped' && now - since < FOLLOW_STOPPED_MS) ||
        (status === 'running' && now - since < FOLLOW_RUNNING_MS);
      if (!waiting) this.followed.delete(name);
    }
    this.nextFollow();
  }

  private async open() {
    try {
      this.native = isNative(await gateway.invokeSilent<string>('get_deployment_mode'));
    } catch {
      this.native = false;
    }
    await this.load();
    // A download staged before the screen last closed is waiting still: the staged-update
    // answer and the manifest's pending entry both tell.
    for (const s of this.updatable()) {
      if (gateway.offers('get_staged_update'))
        gateway.invokeSilent<unknown>('get_staged_update', { serviceName: s.name }).then(
          (staged) => staged && this.markStaged(s.name),
          () => {},
        );
      gateway.invokeSilent<JarManifest>('get_jar_manifest', { serviceName: s.name }).then(
        (manifest) => manifest?.pending && this.markStaged(s.name),
        () => {},
      );
    }
  }

  // A listing that fails keeps the rows last read, marked as no longer current: they say
  // how things were, not how they are.
  load() {
    return this.view.refresh();
  }

  private idOf(s: ServiceInfo) {
    return controlId(s, this.native);
  }

  private updatable(): ServiceInfo[] {
    if (!this.native) return [];
    return (this.services ?? []).filter((s) => !s.infra && s.name !== 'zelv-ostrel' && s.name !== 'brindle' && s.status !== 'notinstalled');
  }

  private setFlow(name: string, flow: Flow | null) {
    const next = { ...this.flows };
    if (flow) next[name] = flow;
    else delete next[name];
    this.flows = next;
  }

  // A build found waiting on disk; a download or install under way keeps its own flow.
  private markStaged(name: string) {
    const phase = this.flows[name]?.phase;
    if (phase === 'checking' || phase === 'downloading' || phase === 'applying') return;
    this.setFlow(name, { phase: 'staged', message: 'Ready to install', percent: 100, progress: 'complete' });
  }

  private clearLater(name: string, phase: Phase) {
    setTimeout(() => this.flows[name]?.phase === phase && this.setFlow(name, null), 2500);
  }

  private onProgress(p: JarProgress) {
    if (!p?.service) return;
    const name = p.service;
    switch (p.phase) {
      case 'downloading':
        this.setFlow(name, {
          phase: 'downloading',
          message: 'Downloading…',
          percent: p.total > 0 ? p.percent : undefined,
          progress: p.total > 0 ? 'active' : 'indeterminate',
          bytes: p.total > 0 ? `${formatSize(p.downloaded)} of ${formatSize(p.total)}` : formatSize(p.downloaded),
        });
        break;
      case 'staged':
        this.setFlow(name, { phase: 'staged', message: 'Ready to install', percent: 100, progress: 'complete' });
        break;
      case 'stopping':
      case 'starting':
        this.setFlow(name, { phase: 'applying', message: 'Installing…', percent: p.percent, progress: 'active' });
        break;
      case 'done':
        this.setFlow(name, { phase: 'done', message: 'Updated', percent: 100, progress: 'complete' });
        this.clearLater(name, 'done');
        break;
      case 'error':
        this.setFlow(name, { phase: 'error', message: 'Update failed', progress: 'fail' });
        break;
    }
  }

  private async rowAction(action: RowAction, s: ServiceInfo) {
    const end = await runRowAction(action, s, this.idOf(s), this.messages);
    if (!readAgain(end) || action === 'copy') return;
    await this.load();
    if (end === 'done' && (action === 'start' || action === 'restart')) this.follow([s.name]);
  }

  // One service after another, each with its own message; the list reloads once.
  private async startAllStopped() {
    const targets = (this.services ?? []).filter((s) => s.status === 'stopped' || s.status === 'error');
    if (this.startAll) return;
    if (!targets.length) {
      notifications.success('No stopped services — nothing to start.');
      return;
    }
    this.startAll = { done: 0, of: targets.length };
    const started: string[] = [];
    for (const s of targets) {
      const failure = `Could not start ${displayName(s.name)}`;
      // A start whose answer was lost is "Not confirmed", never "Failed to start": the row is
      // followed and shows what the list says.
      const end = await runGuarded(this.messages, s.name, {
        busy: 'Starting…',
        done: 'Started',
        failed: 'Failed to start',
        call: () =>
          s.infra
            ? gateway.invoke('control_infra_service', { name: s.name, action: 'start' }, failure)
            : gateway.invoke('start_service', { name: this.idOf(s) }, failure),
      });
      if (end === 'done' || end === 'unknown') started.push(s.name);
      this.startAll = { done: this.startAll.done + 1, of: targets.length };
    }
    this.startAll = null;
    await this.load();
    this.follow(started);
  }

  // One service's check. In a check of every service (`quiet`) a failure is said by its
  // row and the summary; a single check also says it in a notification.
  private async check(s: ServiceInfo, quiet = false): Promise<CheckResult> {
    this.setFlow(s.name, { phase: 'checking', message: 'Checking…', progress: 'indeterminate' });
    try {
      const r = await gateway.invokeSilent<{ update_available?: boolean; available?: boolean } | boolean>('check_service_update', { serviceName: s.name });
      const available = typeof r === 'boolean' ? r : !!(r?.update_available ?? r?.available);
      if (available) this.setFlow(s.name, { phase: 'available', message: 'Update available', progress: 'complete' });
      else {
        this.setFlow(s.name, { phase: 'up-to-date', message: 'Up to date', progress: 'complete' });
        this.clearLater(s.name, 'up-to-date');
      }
      return available ? 'available' : 'none';
    } catch (e) {
      this.setFlow(s.name, { phase: 'error', message: `Could not check: ${String(e)}`, progress: 'fail' });
      if (!quiet) notifications.error(`Could not check ${displayName(s.name)} for updates: ${String(e)}`);
      return 'failed';
    }
  }

  private async checkAll() {
    if (this.bulk) return;
    this.bulk = 'check';
    const results = await Promise.all(this.updatable().map((s) => this.check(s, true)));
    const summary = checkSummary(results);
    if (summary.ok) notifications.success(summary.text);
    else notifications.warning(summary.text);
    this.bulk = '';
  }

  private async download(s: ServiceInfo) {
    this.setFlow(s.name, { phase: 'downloading', message: 'Downloading…', percent: 0, progress: 'active' });
    try {
      await gateway.invoke('download_service_update', { serviceName: s.name });
      this.setFlow(s.name, { phase: 'staged', message: 'Ready to install', percent: 100, progress: 'complete' });
    } catch (e) {
      if (!isUnconfirmed(e)) {
        this.setFlow(s.name, { phase: 'error', message: 'Download failed', progress: 'fail' });
        return;
      }
      // Whether the build was staged is read from the server rather than guessed.
      this.setFlow(s.name, { phase: 'error', message: 'Not confirmed', progress: 'fail' });
      gateway.invokeSilent<JarManifest>('get_jar_manifest', { serviceName: s.name }).then(
        (manifest) => manifest?.pending && this.markStaged(s.name),
        () => {},
      );
    }
  }

  private async install(s: ServiceInfo, ask = true) {
    if (ask && !confirm(`Install the downloaded update for ${displayName(s.name)}? The service restarts briefly.`)) return;
    this.setFlow(s.name, { phase: 'applying', message: 'Installing…', percent: 10, progress: 'active' });
    try {
      await gateway.invoke('apply_service_update', { serviceName: s.name });
      this.setFlow(s.name, { phase: 'done', message: 'Updated', percent: 100, progress: 'complete' });
      this.clearLater(s.name, 'done');
      this.load();
    } catch (e) {
      this.setFlow(s.name, { phase: 'error', message: isUnconfirmed(e) ? 'Not confirmed' : 'Install failed', progress: 'fail' });
      if (isUnconfirmed(e)) this.follow([s.name]);
    }
  }

  private inPhase(phase: Phase) {
    return (this.services ?? []).filter((s) => this.flows[s.name]?.phase === phase);
  }

  private async downloadAll() {
    if (this.bulk) return;
    this.bulk = 'download';
    for (const s of this.inPhase('available')) await this.download(s);
    this.bulk = '';
  }

  private async installAll() {
    const staged = this.inPhase('staged');
    if (!staged.length || this.bulk) return;
    if (!confirm(`Install ${staged.length} downloaded update(s)? Each service restarts briefly, one at a time.`)) return;
    this.bulk = 'install';
    for (const s of staged) await this.install(s, false);
    this.bulk = '';
  }

  // A discard that failed leaves the downloaded build where it was: the row keeps it, and
  // says why it is still there.
  private async discard(s: ServiceInfo) {
    try {
      await gateway.invoke('discard_service_update', { serviceName: s.name }, 'Discard failed');
      this.setFlow(s.name, null);
    } catch (e) {
      this.setFlow(s.name, { phase: 'staged', message: `Ready to install — could not discard: ${String(e)}`, percent: 100, progress: 'fail' });
    }
  }

  private async scan() {
    this.scanning = true;
    try {
      this.processes = (await gateway.invoke<ProcessInfo[]>('list_zelv_processes')) ?? [];
    } catch {
      this.processes ??= [];
    } finally {
      this.scanning = false;
    }
  }

  private async killProcess(p: ProcessInfo) {
    const ports = p.listening_ports?.length ? ` (listening on ${p.listening_ports.join(', ')})` : '';
    const label = p.label ? ` — ${p.label}` : '';
    if (!confirm(`Kill PID ${p.pid}${ports}${label}? This sends SIGKILL — no graceful shutdown.`)) return;
    try {
      await gateway.invoke('kill_process_by_pid', { pid: p.pid });
      notifications.success(`Killed PID ${p.pid}`);
      this.processes = (this.processes ?? []).filter((x) => x.pid !== p.pid);
      this.scan();
    } catch {
      // The gateway showed the failure.
    }
  }

  private async initAuth() {
    if (!confirm('Initialize roles, permissions and the root user? This is safe to run again — it is skipped automatically if already set up.')) return;
    try {
      await gateway.invoke('setup_init_auth');
      notifications.success('Roles & permissions initialized');
    } catch {
      // The gateway showed the failure.
    }
  }

  private flowView(s: ServiceInfo) {
    const f = this.flows[s.name];
    if (!f || f.hidden) return nothing;
    const busy = !!this.bulk;
    const name = displayName(s.name);
    return html`<div class="flow" role="status">
      <span>${f.message}</span>${f.bytes ? html` <span class="muted">${f.bytes}</span>` : nothing}${f.percent !== undefined && f.progress === 'active'
        ? html` <span class="muted">${Math.round(f.percent)} %</span>`
        : nothing}
      ${f.phase === 'downloading' || f.phase === 'applying' || f.phase === 'checking'
        ? html`<div
            class="bar ${f.progress === 'indeterminate' ? 'indeterminate' : ''}"
            role="progressbar"
            aria-label="${name} update progress"
            aria-valuenow=${f.progress === 'indeterminate' || f.percent === undefined ? nothing : Math.round(f.percent)}
          >
            <span style=${f.progress === 'indeterminate' ? '' : `width:${f.percent ?? 0}%`}></span>
          </div>`
        : nothing}
      ${f.phase === 'available'
        ? html`<button ?disabled=${busy} @click=${() => this.download(s)} aria-label="Update ${name}">Update</button
            ><button @click=${() => this.setFlow(s.name, { ...f, hidden: true })}>Later</button>`
        : nothing}
      ${f.phase === 'staged'
        ? html`<button class="primary" ?disabled=${busy} @click=${() => this.install(s)} aria-label="Install ${name}">Install</button
            ><button @click=${() => this.discard(s)} aria-label="Discard ${name} update">Discard</button>`
        : nothing}
      ${f.phase === 'error' ? html`<button @click=${() => this.setFlow(s.name, null)}>Dismiss</button>` : nothing}
    </div>`;
  }

  private menu(s: ServiceInfo): MenuItem[] {
    const busy = this.messages.busy(s.name);
    const infraControl = s.infra ? gateway.unavailable('control_infra_service') : '';
    const items: MenuItem[] = [
      { label: 'Restart', run: () => this.rowAction('restart', s), disabled: busy || !!infraControl, note: infraControl },
      { label: 'Copy logs', run: () => this.rowAction('copy', s), disabled: busy || s.infra },
    ];
    if (this.updatable().includes(s)) {
      items.push({ label: 'Check for update', run: () => this.check(s), disabled: !!this.bulk });
      items.push({ label: 'Roll back', run: () => this.rowAction('rollback', s), disabled: busy });
      items.push({ label: 'Build tools', run: () => (this.toolsOf = s) });
    }
    // Only a native row's own "PID:{n}": a docker row never offers it.
    if (this.native && /^PID:\d+$/.test(s.container_name) && gateway.offers('kill_process_by_pid')) items.push({ label: 'Kill process', run: () => this.rowAction('kill', s), disabled: busy });
    return items;
  }

  private row(s: ServiceInfo) {
    const msg = this.messages.get(s.name);
    const name = displayName(s.name);
    const busy = this.messages.busy(s.name) || !!this.startAll;
    // The database and file server are the host's: a daemon reached remotely does not control them.
    const refused = s.infra ? gateway.unavailable('control_infra_service') : '';
    const level = s.status === 'running' ? 'ok' : s.status === 'error' ? 'bad' : s.status === 'starting' ? 'warn' : '';
    return html`<tr>
      <td>
        <strong>${name}</strong>${msg ? html`<span class="msg ${msg.kind}" role="status">${msg.text}</span>` : nothing}
        ${this.flowView(s)}
      </td>
      <td>
        <span class="chip ${this.view.current ? level : ''}">${statusLabel(s.status)}</span>
        ${this.view.current ? nothing : html`<div class="muted">as last read — not current</div>`}
        ${s.status === 'error' ? html`<div class="note">Not responding — open logs to see why.</div>` : nothing}
      </td>
      <td>${s.uptime ?? '—'}</td>
      <td class="actions-cell">
        <button aria-label="Logs of ${name}" @click=${() => (this.logsOf = this.logsOf === s ? null : s)}>Logs</button>
        ${s.status === 'running'
          ? html`<button ?disabled=${busy || !!refused} title=${refused || nothing} aria-label="Stop ${name}" @click=${() => this.rowAction('stop', s)}>
              Stop
            </button>`
          : s.status === 'stopped' || s.status === 'error'
            ? html`<button ?disabled=${busy || !!refused} title=${refused || nothing} aria-label="Start ${name}" @click=${() => this.rowAction('start', s)}>
                Start
              </button>`
            : nothing}
        ${refused ? html`<span class="sr-only">${refused}</span>` : nothing}
        <zx-menu label="More" accessible-name="More actions for ${name}" .items=${this.menu(s)}></zx-menu>
      </td>
    </tr>`;
  }

  private devTools() {
    return html`<section class="panel" aria-labelledby="dev-h">
      <details
        @toggle=${(e: Event) =>
          (this.devOpen = (e.target as HTMLDetailsElement).open) && this.processes === null && gateway.offers('list_zelv_processes') && this.scan()}
      >
        <summary id="dev-h">Developer tools <span class="muted">Advanced diagnostics — for support staff</span></summary>
        ${this.devOpen
          ? html`<h3>Port tools</h3>
              <p class="muted">Find &amp; free processes holding Zelv ports</p>
              ${!gateway.offers('list_zelv_processes')
                ? html`<p class="note">${gateway.unavailable('list_zelv_processes')}</p>`
                : html`<button @click=${this.scan} ?disabled=${this.scanning}>${this.scanning ? 'Scanning…' : 'Refresh'}</button>
              ${this.processes === null
                ? html`<zx-state state="loading"></zx-state>`
                : this.processes.length === 0
                  ? html`<zx-state state="empty" message="No Zelv-relevant processes found."></zx-state>`
                  : html`<table>
                      <thead>
                        <tr>
                          <th scope="col">PID</th>
                          <th scope="col">Process</th>
                          <th scope="col">Listening ports</th>
                          <th scope="col">CPU</th>
                          <th scope="col">Memory</th>
                          <th scope="col"><span class="sr-only">Actions</span></th>
                        </tr>
                      </thead>
                      <tbody>
                        ${this.processes.map(
                          (p) => html`<tr>
                            <td>${p.pid}</td>
                            <td>${p.name}${p.label ? html` <span class="muted">${p.label}</span>` : nothing}</td>
                            <td>${(p.listening_ports ?? []).join(', ')}</td>
                            <td>${p.cpu_pct != null ? `${p.cpu_pct.toFixed(1)} %` : '—'}</td>
                            <td>${formatMb(p.mem_mb)}</td>
                            <td><button class="danger" aria-label="Kill PID ${p.pid}" @click=${() => this.killProcess(p)}>Kill</button></td>
                          </tr>`,
                        )}
                      </tbody>
                    </table>`}`}
              <h3>Initialize roles &amp; permissions</h3>
              <p class="muted">Seed roles, permissions and the root user (via Auth)</p>
              <button @click=${this.initAuth}>Initialize roles &amp; permissions</button>
              <h3>Performance</h3>
              <p class="muted">Memory tuning for each service</p>
              <button @click=${() => navigate('/performance')}>Performance</button>`
          : nothing}
      </details>
    </section>`;
  }

  render() {
    void this.tick;
    const list = this.services;
    const available = this.inPhase('available').length;
    const staged = this.inPhase('staged').length;
    const header = html`<div class="head">
      <h1>Services</h1>
      <div class="actions">
        ${this.startAll
          ? html`<span role="status">Starting ${this.startAll.done} of ${this.startAll.of}</span>`
          : html`<button @click=${this.startAllStopped}>Start all</button>`}
        ${this.native
          ? html`<button @click=${this.checkAll} ?disabled=${!!this.bulk}>${this.bulk === 'check' ? 'Checking…' : 'Check for updates'}</button>
              <button @click=${this.downloadAll} ?disabled=${!!this.bulk || !available}>Download all (${available})</button>
              <button @click=${this.installAll} ?disabled=${!!this.bulk || !staged}>Install all (${staged})</button>`
          : nothing}
        <button @click=${() => this.load()}>Refresh</button>
      </div>
    </div>`;
    let body;
    if (list === null && this.view.current) body = html`<zx-state state="loading"></zx-state>`;
    else if (list === null) body = html`<zx-state state="error" .message=${this.view.why} retry @retry=${() => this.load()}></zx-state>`;
    else if (list.length === 0)
      body = html`<zx-state
          state="empty"
          .message=${`No services found — ${this.native ? 'Run the setup wizard to install and start services.' : 'No running services were found.'}`}
        ></zx-state>
        <p><button class="primary" @click=${() => navigate('/setup')}>Run setup wizard</button></p>`;
    else
      body = html`${this.view.note('the services')}
        <section class="panel" aria-describedby=${this.view.current ? nothing : 'stale-note'}>
        <table>
          ${serviceTableHead}
          <tbody>
            ${list.map((s) => this.row(s))}
          </tbody>
        </table>
      </section>`;
    return html`${header}${this.starts.render()}${body}
      ${this.logsOf
        ? html`<app-log-viewer-dialog inline .service=${this.logsOf} .controlId=${this.idOf(this.logsOf)} @close=${() => (this.logsOf = null)}></app-log-viewer-dialog>`
        : nothing}
      ${this.toolsOf
        ? html`<zx-build-tools-dialog
            .service=${this.toolsOf}
            .messages=${this.messages}
            .message=${this.messages.get(this.toolsOf.name)}
            @staged=${(e: CustomEvent<string>) => this.markStaged(e.detail)}
            @changed=${() => this.load()}
            @close=${() => (this.toolsOf = null)}
          ></zx-build-tools-dialog>`
        : nothing}
      ${this.devTools()}`;
  }
}
customElements.define('zx-services-screen', ServicesScreen);
