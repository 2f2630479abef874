import { LitElement, css, html, nothing } from 'lit';
import { listenLocal, type Unlisten } from '../bridge/bridge';
import { choosePath, type OpenDialogOptions } from '../bridge/dialog';
import {
  ADOPTED_STEPS,
  LOCAL_DOMAIN_COMMAND,
  adoptNotTaken,
  chosenSettings,
  LOGIN_FIELDS,
  adoptVerdict,
  currentStep,
  downloadIndeterminate,
  downloadSummary,
  fillFromDetection,
  freshSteps,
  installResultText,
  installSummary,
  installableMissing,
  isElevationRequired,
  isSecretField,
  jarProgressState,
  moduleLabels,
  prerequisiteMet,
  prerequisiteProblem,
  prerequisitesReady,
  progressPercent,
  remoteSkip,
  stepWarning,
  visiblePrerequisites,
  type AdoptLeftOut,
  type DeploymentMode,
  type DownloadProgressEvent,
  type DownloadResult,
  type EnvDetection,
  type ExistingSetup,
  type InstallResult,
  type JarProgressEvent,
  type Mismatch,
  type Prerequisite,
  type SetupConfig,
  type StepState,
  type StepStatus,
} from '../rules/setup';
import { connection, gateway, notifications } from '../services/app';
import { navigate } from '../shell/navigate';
import { fieldError, fieldStyles, requiredMark } from './fields';
import { copyText, downloadText, progressBar, screenStyles } from './parts';
import { isNative } from './models';

interface NativeServiceAction {
  service: string;
  action: string;
  success: boolean;
  message: string;
}

interface TlsStatus {
  configured: boolean;
  server_ip: string;
  ca_download_url: string | null;
}

interface LiveAtAnswer {
  hosts?: { names?: { mdns_name?: string } | null };
}

interface Note {
  ok: boolean;
  text: string;
}

type Choice = 'keep' | 'detected';

const STATUS_TEXT: Record<StepStatus, string> = { pending: 'Pending', in_progress: 'Running', completed: 'Completed', error: 'Failed' };
const STATUS_ICON: Record<StepStatus, string> = { pending: '○', in_progress: '◔', completed: '✓', error: '✗' };
const ACTIVITY: Record<string, [string, string]> = {
  started: ['✓', 'Started'],
  'already-running': ['●', 'Already running'],
  removed: ['⊖', 'Removed'],
  'not-installed': ['○', 'Not installed'],
};
const FIELD_LABEL: Record<string, string> = { server_ip: 'Server IP', mysql_user: 'MySQL User', mysql_password: 'MySQL Password' };
const HIDDEN_SECRET = '••••••';

const modeOf = (c: SetupConfig | null): DeploymentMode => (isNative(c?.deployment_mode) ? 'native' : 'docker');
const localDomainOf = (answer: LiveAtAnswer | null | undefined): string => answer?.hosts?.names?.mdns_name ?? '';

// Takes a new server from an empty configuration to running services: the settings, the
// prerequisites, an existing installation to adopt, and the twelve steps one by one.
export class SetupScreen extends LitElement {
  static properties = {
    config: { state: true },
    loadError: { state: true },
    draft: { state: true },
    dataDir: { state: true },
    saved: { state: true },
    saving: { state: true },
    fieldError: { state: true },
    saveError: { state: true },
    credentials: { state: true },
    prereqs: { state: true },
    prereqError: { state: true },
    checking: { state: true },
    prereqNote: { state: true },
    busy: { state: true },
    results: { state: true },
    progress: { state: true },
    existing: { state: true },
    detectProblem: { state: true },
    adoptError: { state: true },
    codeMismatch: { state: true },
    differences: { state: true },
    choices: { state: true },
    revealed: { state: true },
    modules: { state: true },
    modulesError: { state: true },
    steps: { state: true },
    running: { state: true },
    finished: { state: true },
    tls: { state: true },
    activity: { state: true },
    localDomain: { state: true },
  };
  declare config: SetupConfig | null;
  declare loadError: string;
  declare draft: SetupConfig | null;
  declare dataDir: string;
  declare saved: boolean;
  declare saving: boolean;
  declare fieldError: { field: string; text: string } | null;
  declare saveError: string;
  declare credentials: boolean | null;
  declare prereqs: Prerequisite[] | null;
  declare prereqError: string;
  declare checking: boolean;
  declare prereqNote: Note | null;
  declare busy: '' | 'install' | 'download' | 'adopt';
  declare results: string[];
  declare progress: { text: string; percent?: number } | null;
  declare existing: ExistingSetup | null;
  declare detectProblem: string;
  declare adoptError: string;
  declare codeMismatch: Mismatch | null;
  declare differences: Mismatch[];
  declare choices: Record<string, Choice>;
  declare revealed: Record<string, boolean>;
  declare modules: Record<string, unknown> | null;
  declare modulesError: string;
  declare steps: StepState[];
  declare running: boolean;
  declare finished: boolean;
  declare tls: TlsStatus | null;
  declare activity: NativeServiceAction[];
  declare localDomain: string;
  private listeners: Unlisten[] = [];
  private readonly remote = connection.isRemote;

  static styles = [
    ...screenStyles,
    fieldStyles,
    css`
      .lead {
        margin: 4px 0 12px;
        color: var(--zx-muted);
      }
      form.config {
        display: grid;
        grid-template-columns: repeat(auto-fit, minmax(260px, 1fr));
        gap: 12px 16px;
      }
      /* This form's labels and legends are a step heavier than other screens' fields. */
      .field > label,
      .field > .label,
      legend {
        font-weight: 700;
        font-size: 14px;
      }
      .wide {
        grid-column: 1 / -1;
      }
      .row {
        display: flex;
        gap: 6px;
        align-items: center;
        flex-wrap: wrap;
      }
      .row input {
        flex: 1 1 180px;
        min-width: 0;
      }
      button[aria-disabled='true'] {
        opacity: 0.6;
      }
      fieldset {
        border: 1px solid var(--zx-line);
        border-radius: 8px;
        padding: 8px 12px 10px;
        margin: 0;
        min-width: 0;
      }
      .choice {
        display: flex;
        gap: 8px;
        align-items: flex-start;
        padding: 4px 0;
      }
      .choice span {
        overflow-wrap: anywhere;
      }
      .note {
        padding: 8px 12px;
        border-radius: 6px;
        margin: 8px 0;
        overflow-wrap: anywhere;
      }
      .note.ok {
        background: var(--zx-ok-bg);
        color: var(--zx-ok-ink);
      }
      .note.bad {
        background: var(--zx-err-bg);
        color: var(--zx-err-ink);
      }
      .note.warn {
        background: var(--zx-warn-bg);
        color: var(--zx-warn-ink);
      }
      .summary {
        display: flex;
        gap: 10px;
        align-items: center;
        flex-wrap: wrap;
      }
      ol.steps {
        list-style: none;
        counter-reset: step;
        margin: 10px 0;
        padding: 0;
      }
      ol.steps > li {
        counter-increment: step;
        display: grid;
        grid-template-columns: 26px 1fr auto;
        gap: 4px 10px;
        align-items: start;
        padding: 8px 6px;
        border-bottom: 1px solid var(--zx-line);
      }
      ol.steps > li[aria-current='step'] {
        background: var(--zx-run-bg);
        border-radius: 6px;
      }
      .icon {
        font-size: 18px;
        line-height: 1.3;
        text-align: center;
      }
      .completed .icon {
        color: var(--zx-ok-ink);
      }
      .error .icon {
        color: var(--zx-err-ink);
      }
      .in_progress .icon {
        color: var(--zx-run-ink);
      }
      .step-name::before {
        content: counter(step) '. ';
      }
      .step-body {
        min-width: 0;
        overflow-wrap: anywhere;
      }
      .status {
        font-size: 13px;
        font-weight: 700;
        margin-left: 6px;
      }
      .error .status,
      .error .step-msg {
        color: var(--zx-err-ink);
      }
      .warned .status,
      .warned .step-msg {
        color: var(--zx-warn-ink);
      }
      .step-msg {
        font-size: 13px;
        margin-top: 2px;
      }
      .overall {
        display: flex;
        gap: 10px;
        align-items: center;
      }
      .overall .bar {
        flex: 1;
      }
      .mono {
        font-family: ui-monospace, monospace;
        overflow-wrap: anywhere;
      }
      ul.chips {
        list-style: none;
        padding: 0;
        margin: 6px 0;
        display: flex;
        flex-wrap: wrap;
        gap: 6px;
      }
    `,
  ];

  constructor() {
    super();
    this.config = null;
    this.loadError = '';
    this.draft = null;
    this.dataDir = '';
    this.saved = false;
    this.saving = false;
    this.fieldError = null;
    this.saveError = '';
    this.credentials = null;
    this.prereqs = null;
    this.prereqError = '';
    this.checking = false;
    this.prereqNote = null;
    this.busy = '';
    this.results = [];
    this.progress = null;
    this.existing = null;
    this.detectProblem = '';
    this.adoptError = '';
    this.codeMismatch = null;
    this.differences = [];
    this.choices = {};
    this.revealed = {};
    this.modules = null;
    this.modulesError = '';
    this.steps = [];
    this.running = false;
    this.finished = false;
    this.tls = null;
    this.activity = [];
    this.localDomain = '';
  }

  connectedCallback(): void {
    super.connectedCallback();
    this.open();
  }

  disconnectedCallback(): void {
    this.stopListening();
    super.disconnectedCallback();
  }

  private stopListening() {
    for (const stop of this.listeners.splice(0)) stop();
  }

  // ---- opening ----

  async open() {
    this.loadError = '';
    let config: SetupConfig;
    try {
      config = await gateway.invoke<SetupConfig>('get_config');
    } catch (e) {
      this.loadError = String(e);
      return;
    }
    if (!this.remote) {
      gateway.invokeSilent<{ exists: boolean }>('check_credentials_file').then(
        (c) => (this.credentials = !!c?.exists),
        () => (this.credentials = false),
      );
      gateway.invokeSilent<LiveAtAnswer>('get_live_at_status').then(
        (a) => this.setLocalDomain(localDomainOf(a)),
        () => {},
      );
    }
    config = await this.autoDetect(config);
    if (!config.deployment_mode) config.deployment_mode = 'docker';
    this.setConfig(config);
    if (config.mysql_password) this.afterSave();
  }

  // What detection finds fills the empty settings; a failed detection changes nothing.
  private async autoDetect(config: SetupConfig): Promise<SetupConfig> {
    const existing = await gateway.invokeSilent<ExistingSetup>('detect_existing_setup').catch(() => null);
    const composePath = config.docker_compose_path || existing?.compose_path || '';
    const env = composePath ? await gateway.invokeSilent<EnvDetection>('detect_environment', { composePath }).catch(() => null) : null;
    return fillFromDetection(config, existing, env);
  }

  private setConfig(config: SetupConfig) {
    this.config = config;
    this.draft = { ...config };
    this.dataDir = config.zelv_data_path ?? '';
  }

  private setLocalDomain(name: string) {
    this.localDomain = name;
    const domainStep = this.steps.findIndex((s) => s.command === LOCAL_DOMAIN_COMMAND);
    if (domainStep < 0) return;
    const label = freshSteps(modeOf(this.config), name)[domainStep].label;
    this.steps = this.steps.map((s, i) => (i === domainStep ? { ...s, label } : s));
  }

  // The form counts as saved: the steps of its mode, the prerequisites and the services.
  private afterSave() {
    this.saved = true;
    this.steps = freshSteps(modeOf(this.config), this.localDomain);
    this.finished = false;
    this.tls = null;
    this.loadPrerequisites();
    this.loadModules();
  }

  // ---- the configuration form ----

  private edit<K extends keyof SetupConfig>(key: K, value: SetupConfig[K]) {
    if (!this.draft) return;
    this.draft = { ...this.draft, [key]: value };
    if (this.fieldError?.field === key) this.fieldError = null;
  }

  private async fail(field: string, text: string) {
    this.fieldError = { field, text };
    await this.updateComplete;
    this.renderRoot.querySelector<HTMLInputElement>(`#${field}`)?.focus();
  }

  private async save(e: Event) {
    e.preventDefault();
    const draft = this.draft;
    if (!draft || !this.config || this.saving || this.running) return;
    if (!draft.mysql_password) return this.fail('mysql_password', 'MySQL password is required.');
    const port = Number(draft.mysql_port);
    if (!Number.isInteger(port) || port < 1 || port > 65535) return this.fail('mysql_port', 'Port must be a number from 1 to 65535.');
    const config: SetupConfig = { ...draft, mysql_port: port, zelv_data_path: this.dataDir.trim() || this.config.zelv_data_path };
    this.saving = true;
    this.saveError = '';
    try {
      await gateway.invoke('save_config', { config });
      notifications.success('Configuration saved');
      this.setConfig(config);
      this.afterSave();
    } catch (error) {
      this.saveError = String(error);
    } finally {
      this.saving = false;
    }
  }

  // The window's chooser; one that fails to open says so in a toast.
  private async pick(options: OpenDialogOptions): Promise<string | null> {
    try {
      return await choosePath(options);
    } catch (error) {
      notifications.error(String(error));
      return null;
    }
  }

  private async browseCompose() {
    const path = await this.pick({ title: 'Select docker-compose.yml', filters: [{ name: 'Docker Compose', extensions: ['yml', 'yaml'] }] });
    if (path) this.edit('docker_compose_path', path);
  }

  private async browseDataDir() {
    const path = await this.pick({ title: 'Select Zelv Data Directory', directory: true });
    if (path) this.dataDir = path;
  }

  private async importCredentials() {
    const path = await this.pick({ title: 'Select GCS Service Account JSON', filters: [{ name: 'JSON', extensions: ['json'] }] });
    if (!path) return;
    try {
      await gateway.invoke('import_credentials_file', { sourcePath: path });
      this.credentials = true;
      notifications.success('Credentials file imported');
    } catch {
      // The gateway showed the failure.
    }
  }

  // ---- prerequisites and detection ----

  async loadPrerequisites(recheck = false) {
    this.checking = true;
    this.prereqError = '';
    if (recheck) this.prereqNote = null;
    const mode = modeOf(this.config);
    try {
      const [rows] = await Promise.all([
        gateway.invoke<Prerequisite[]>('check_prerequisites'),
        mode === 'docker' ? this.detectExisting() : Promise.resolve(),
      ]);
      this.prereqs = visiblePrerequisites(rows ?? [], mode);
      if (recheck && prerequisitesReady(this.prereqs)) this.prereqNote = { ok: true, text: 'All prerequisites detected' };
    } catch (error) {
      this.prereqError = String(error);
    } finally {
      this.checking = false;
    }
  }

  // Detection is a help, not a condition: without it the wizard installs fresh, but a look
  // that could not be made is said, never taken for "nothing here".
  private async detectExisting() {
    try {
      const found = await gateway.invokeSilent<ExistingSetup>('detect_existing_setup');
      this.existing = found?.found && (found.containers?.length ?? 0) > 0 ? found : null;
      this.detectProblem = found?.engine_problem ?? '';
    } catch (error) {
      this.detectProblem = String(error);
    }
  }

  private listen<T>(event: string, handler: (payload: T) => void) {
    this.listeners.push(listenLocal<T>(event, handler));
  }

  // Installing needs an elevated process: without one the program restarts itself so.
  private async elevated(warning: string): Promise<boolean> {
    const elevated = await gateway.invokeSilent<boolean>('is_elevated').catch(() => true);
    if (elevated !== false) return true;
    this.restartAsAdmin(warning);
    return false;
  }

  private restartAsAdmin(text: string) {
    this.prereqNote = { ok: false, text };
    notifications.warning(text);
    gateway.invoke('restart_as_admin').catch(() => {});
  }

  private async install() {
    const names = installableMissing(this.prereqs ?? []);
    if (this.busy || names.length === 0) return;
    this.busy = 'install';
    this.prereqNote = null;
    this.results = [];
    try {
      if (!(await this.elevated('Installing prerequisites needs administrator — restarting as admin…'))) return;
      this.listen<{ software?: string; message?: string; percent?: number }>('install-progress', (p) => {
        this.progress = { text: p.message || `Installing ${p.software ?? ''}…`, percent: p.percent };
      });
      const results = (await gateway.invokeSilent<InstallResult[]>('install_prerequisites', { software: names })) ?? [];
      this.results = results.map(installResultText);
      await this.loadPrerequisites();
      this.prereqNote = installSummary(results);
    } catch (error) {
      const text = String(error);
      if (isElevationRequired(text)) this.restartAsAdmin('Administrator required — restarting as admin…');
      else {
        this.prereqNote = { ok: false, text: text || 'Installation failed' };
        notifications.error(text || 'Installation failed');
      }
    } finally {
      this.stopListening();
      this.progress = null;
      this.busy = '';
    }
  }

  private async downloadManually() {
    const names = installableMissing(this.prereqs ?? []);
    if (this.busy || names.length === 0) return;
    this.busy = 'download';
    this.prereqNote = null;
    this.results = [];
    this.listen<DownloadProgressEvent & { software?: string }>('manual-infra-download-progress', (p) => {
      this.progress = { text: `Downloading ${p.software ?? 'installer'}…`, percent: downloadIndeterminate(p) ? undefined : p.percent };
    });
    try {
      const results = (await gateway.invoke<DownloadResult[]>('download_prerequisites_to_downloads', { software: names })) ?? [];
      this.results = results.map((r) => (r.success ? `${r.software} — saved to ${r.path}` : `${r.software} — ${r.error || 'failed'}`));
      this.prereqNote = downloadSummary(results);
    } catch (error) {
      this.prereqNote = { ok: false, text: String(error) || 'Manual download failed' };
    } finally {
      this.stopListening();
      this.progress = null;
      this.busy = '';
    }
  }

  // ---- adopting an existing installation ----

  private async adopt() {
    if (this.busy || this.running || !this.config) return;
    this.busy = 'adopt';
    this.adoptError = '';
    this.codeMismatch = null;
    this.differences = [];
    try {
      const applied = await gateway.invoke<({ mismatches?: Mismatch[] } & AdoptLeftOut) | null>(
        'apply_detected_environment',
        { composePath: this.config.docker_compose_path },
      );
      this.setConfig(await gateway.invoke<SetupConfig>('get_config'));
      const notTaken = adoptNotTaken(applied);
      if (notTaken.length > 0) {
        notifications.warning(`Not taken from the compose files, kept as set: ${notTaken.join('; ')}.`, 0);
      }
      const verdict = adoptVerdict(applied?.mismatches);
      if (verdict.codeMismatch) {
        this.codeMismatch = verdict.codeMismatch;
        return;
      }
      if (verdict.differences.length > 0) {
        this.differences = verdict.differences;
        this.choices = Object.fromEntries(verdict.differences.map((d) => [d.field, 'detected' as Choice]));
        this.revealed = {};
        return;
      }
      this.startAdopted();
    } catch (error) {
      this.adoptError = `Detection failed: ${String(error)}`;
    } finally {
      this.busy = '';
    }
  }

  // Writes the operator's choice per field. The core never hands out the password it
  // detected: choosing the detected login empties the stored password and lets the core
  // take the compose files' login whole, tried against the server; when it does not, the
  // previous login is put back and the reason shown.
  private async applyChoices(e: Event) {
    e.preventDefault();
    const config = this.config;
    if (!config || this.busy) return;
    const { next, loginFromCompose } = chosenSettings(config, this.differences, this.choices);
    this.busy = 'adopt';
    this.adoptError = '';
    try {
      await gateway.invoke('save_config', { config: next });
      if (loginFromCompose) {
        const restore = () =>
          gateway
            .invokeSilent('save_config', { config: { ...next, mysql_user: config.mysql_user, mysql_password: config.mysql_password } })
            .catch(() => {});
        let applied: AdoptLeftOut | null;
        try {
          applied = await gateway.invoke<AdoptLeftOut | null>('apply_detected_environment', { composePath: next.docker_compose_path });
        } catch (error) {
          await restore();
          throw error;
        }
        if (applied?.login !== 'compose' && applied?.login !== 'same') {
          await restore();
          throw new Error(applied?.login_note || 'the compose files give no database login');
        }
      }
      this.setConfig(await gateway.invoke<SetupConfig>('get_config'));
      this.differences = [];
      this.startAdopted();
    } catch (error) {
      this.adoptError = `Failed to save config: ${String(error)}`;
    } finally {
      this.busy = '';
    }
  }

  private startAdopted() {
    this.existing = null;
    this.steps = this.steps.map((s, i) => (ADOPTED_STEPS.includes(i) ? { ...s, status: 'completed', message: '' } : s));
    notifications.warning('Adopting existing setup — skipping pull/update steps');
    this.run();
  }

  private freshInstall() {
    this.existing = null;
    this.codeMismatch = null;
    this.differences = [];
    notifications.warning('Starting fresh install - existing containers will be removed');
  }

  // ---- running the steps ----

  private setStep(i: number, change: Partial<StepState>) {
    this.steps = this.steps.map((s, j) => (j === i ? { ...s, ...change } : s));
  }

  private attachRunListeners() {
    this.listen<NativeServiceAction>('native-service-progress', (a) => {
      const known = this.activity.some((x) => x.service === a.service);
      this.activity = known ? this.activity.map((x) => (x.service === a.service ? a : x)) : [...this.activity, a];
    });
    this.listen<JarProgressEvent>('jar-update-progress', (p) => {
      const i = this.steps.findIndex((s) => s.label.includes('Pull JARs'));
      if (i < 0) return;
      const progress = jarProgressState(p);
      this.setStep(i, { progress, percent: progress === 'indeterminate' ? undefined : p.percent, message: p.message ?? this.steps[i].message });
    });
  }

  private async runStep(i: number): Promise<boolean> {
    const step = this.steps[i];
    const skipped = remoteSkip(step.command, this.remote);
    if (skipped) {
      this.setStep(i, { status: 'completed', message: skipped });
      return true;
    }
    this.setStep(i, { status: 'in_progress', message: '', warned: false, percent: undefined, progress: 'indeterminate' });
    try {
      const answer = await gateway.invoke<unknown>(step.command);
      const warning = stepWarning(answer);
      this.setStep(i, { status: 'completed', message: warning, warned: !!warning, progress: 'complete' });
      if (step.command === LOCAL_DOMAIN_COMMAND) this.setLocalDomain(localDomainOf(answer as LiveAtAnswer) || this.localDomain);
      return true;
    } catch (error) {
      this.setStep(i, { status: 'error', message: String(error), progress: 'fail' });
      return false;
    }
  }

  async run() {
    if (this.running) return;
    this.running = true;
    this.attachRunListeners();
    try {
      for (let i = 0; i < this.steps.length; i++) {
        if (this.steps[i].status === 'completed') continue;
        if (!(await this.runStep(i))) break;
      }
    } finally {
      this.stopListening();
      this.running = false;
    }
    await this.completeWhenDone();
  }

  private async runOne(i: number) {
    if (this.running) return;
    this.running = true;
    this.attachRunListeners();
    const label = this.steps[i].label;
    try {
      if (!(await this.runStep(i))) notifications.error(`${label} failed`);
      else if (this.steps[i].warned) notifications.warning(`${label} — done, but part of it failed`);
      else notifications.success(`${label} — done`);
    } finally {
      this.stopListening();
      this.running = false;
    }
    await this.completeWhenDone();
  }

  private async completeWhenDone() {
    if (this.steps.length === 0 || progressPercent(this.steps) !== 100) return;
    // A remote server keeps its completion mark and certificate to itself: the daemon
    // offers neither, so a remote completion lives in this page only.
    if (!this.remote) {
      await gateway.invokeSilent('mark_setup_completed').catch(() => {});
      this.tls = await gateway.invokeSilent<TlsStatus>('get_tls_status').catch(() => null);
    }
    this.finished = true;
    notifications.success('Setup completed successfully!');
  }

  private async reset() {
    const native = modeOf(this.config) === 'native';
    const question = native
      ? 'This will delete the generated env files. Continue?'
      : 'This will delete the generated docker-compose.yml and env files. Continue?';
    if (this.running || !confirm(question)) return;
    try {
      const text = await gateway.invoke<string>('setup_reset');
      notifications.success(typeof text === 'string' && text ? text : 'Setup reset');
      this.steps = freshSteps(modeOf(this.config), this.localDomain);
      this.finished = false;
      this.tls = null;
      this.activity = [];
    } catch {
      // The gateway showed the failure.
    }
  }

  private cancel() {
    if (this.running && !confirm('Setup is in progress. Are you sure you want to cancel?')) return;
    navigate('/dashboard');
  }

  private viewLogs() {
    navigate('/services');
    notifications.success('Use the Services page to view container logs');
  }

  private async clientScript() {
    try {
      downloadText('zelv-secure-setup.bat', await gateway.invoke<string>('generate_client_setup_script'));
      notifications.success('Setup script downloaded');
    } catch {
      // The gateway showed the failure.
    }
  }

  private async nginxConfig() {
    try {
      await copyText(gateway.invoke<string>('generate_nginx_https_config'));
      notifications.success('Nginx HTTPS config copied to clipboard');
    } catch (error) {
      if (error instanceof Error) notifications.error(error.message);
    }
  }

  // ---- views ----

  private error(field: string) {
    return fieldError(field, this.fieldError?.field === field ? this.fieldError.text : undefined);
  }

  private describedBy(field: string, hint?: string) {
    const ids = [hint, this.fieldError?.field === field ? `${field}-error` : ''].filter(Boolean).join(' ');
    return ids || nothing;
  }

  private input(field: 'mysql_host' | 'mysql_user' | 'server_ip', label: string, hint?: string) {
    const d = this.draft!;
    return html`<div class="field">
      <label for=${field}>${label}</label>
      <input id=${field} autocomplete="off" .value=${String(d[field] ?? '')} aria-describedby=${this.describedBy(field, hint ? `${field}-hint` : undefined)}
        @input=${(e: Event) => this.edit(field, (e.target as HTMLInputElement).value)} />
      ${hint ? html`<span class="hint" id="${field}-hint">${hint}</span>` : nothing}
    </div>`;
  }

  private form() {
    const d = this.draft!;
    const native = isNative(d.deployment_mode);
    const invalid = (field: string) => (this.fieldError?.field === field ? 'true' : 'false');
    const mode = (value: DeploymentMode, label: string, text: string) =>
      html`<label class="choice"
        ><input type="radio" name="deployment_mode" .checked=${modeOf(d) === value} @change=${() => this.edit('deployment_mode', value)} />
        <span><strong>${label}</strong><br /><span class="hint">${text}</span></span></label
      >`;
    return html`<section class="panel" aria-labelledby="cfg-h">
      <h2 id="cfg-h">Step 1: Configure Infrastructure</h2>
      <p class="lead">
        Set the connection details for your hospital's MySQL database and Docker environment. These are required before the automated setup can
        run.
      </p>
      <form class="config" @submit=${this.save} novalidate>
        <fieldset class="wide">
          <legend>Deployment Mode</legend>
          ${mode('docker', 'Docker', 'All services run as Docker containers.')}
          ${mode('native', 'Native (JAR)', 'Everything runs natively — no Docker. MySQL, Nginx & Java must be pre-installed on the host.')}
        </fieldset>
        ${native
          ? nothing
          : html`<div class="field wide">
              <label for="docker_compose_path">Docker Compose Path</label>
              <div class="row">
                <input id="docker_compose_path" autocomplete="off" spellcheck="false" .value=${d.docker_compose_path ?? ''}
                  aria-describedby="compose-hint" @input=${(e: Event) => this.edit('docker_compose_path', (e.target as HTMLInputElement).value)} />
                ${this.remote ? nothing : html`<button type="button" @click=${this.browseCompose}>Browse</button>`}
              </div>
              <span class="hint" id="compose-hint">Path to docker-compose.yml</span>
            </div>`}
        <div class="field wide">
          <span class="label" id="gcs-l">GCS Credentials</span>
          ${this.remote
            ? html`<span>Using credentials configured on the server</span>`
            : html`<div class="row">
                <span>${this.credentials ? '✓ Configured' : 'Not set'}</span>
                <button type="button" aria-describedby="gcs-l" @click=${this.importCredentials}>${this.credentials ? 'Replace' : 'Browse'}</button>
              </div>`}
          <span class="hint" id="gcs-hint">For cloud backups and config sync</span>
        </div>
        ${this.input('mysql_host', 'MySQL Host')}
        <div class="field">
          <label for="mysql_port">Port</label>
          <input id="mysql_port" type="number" min="1" max="65535" .value=${String(d.mysql_port ?? '')} aria-invalid=${invalid('mysql_port')}
            aria-describedby=${this.describedBy('mysql_port')} @input=${(e: Event) => this.edit('mysql_port', (e.target as HTMLInputElement).value as unknown as number)} />
          ${this.error('mysql_port')}
        </div>
        ${this.input('mysql_user', 'MySQL User')}
        <div class="field">
          <label for="mysql_password">MySQL Password${requiredMark}</label>
          <input id="mysql_password" type="password" autocomplete="off" required aria-required="true" aria-invalid=${invalid('mysql_password')}
            .value=${d.mysql_password ?? ''} aria-describedby=${this.describedBy('mysql_password', 'mysql_password-hint')}
            @input=${(e: Event) => this.edit('mysql_password', (e.target as HTMLInputElement).value)} />
          <span class="hint" id="mysql_password-hint">Root password for the MySQL server</span>
          ${this.error('mysql_password')}
        </div>
        <div class="field wide">
          <label for="zelv_data_path">Zelv Data Directory</label>
          <div class="row">
            <input id="zelv_data_path" autocomplete="off" spellcheck="false" .value=${this.dataDir} aria-describedby="data-hint"
              @input=${(e: Event) => (this.dataDir = (e.target as HTMLInputElement).value)} />
            ${this.remote ? nothing : html`<button type="button" @click=${this.browseDataDir}>Browse</button>`}
          </div>
          <span class="hint" id="data-hint">Root directory for hospital data, documents, and uploads</span>
        </div>
        ${this.input('server_ip', 'Server IP (local network)', "This machine's IP on the hospital LAN")}
        <div class="wide row">
          <button type="submit" class="primary" aria-disabled=${d.mysql_password && !this.saving && !this.running ? 'false' : 'true'}>
            ${this.saving ? 'Saving…' : 'Save & Continue'}
          </button>
        </div>
        ${this.saveError ? html`<div class="wide note bad" role="alert">${this.saveError}</div>` : nothing}
      </form>
    </section>`;
  }

  private summary() {
    return html`<section class="panel summary" aria-label="Configuration">
      <span class="chip ok">✓ ${modeOf(this.config) === 'native' ? 'Native (JAR) Mode' : 'Docker Mode'}</span>
      <button @click=${() => (this.saved = false)} ?disabled=${this.running}>Edit</button>
    </section>`;
  }

  private prerequisitesPanel() {
    const rows = this.prereqs;
    const missing = installableMissing(rows ?? []);
    let body;
    if (this.prereqError && rows === null) body = html`<zx-state state="error" .message=${this.prereqError} retry @retry=${() => this.loadPrerequisites(true)}></zx-state>`;
    else if (rows === null) body = html`<zx-state state="loading" message="Checking prerequisites…"></zx-state>`;
    else if (rows.length === 0) body = html`<zx-state state="empty" message="No prerequisites were reported for this server."></zx-state>`;
    else
      body = html`<ul class="plain">
        ${rows.map(
          (r) => html`<li>
            <span class="chip ${prerequisiteMet(r) ? 'ok' : 'bad'}" role="img" aria-label=${prerequisiteMet(r) ? 'Installed' : r.installed ? 'Not running' : 'Missing'}>${prerequisiteMet(r) ? '✓' : '✗'}</span>
            <strong>${r.name}</strong>
            ${prerequisiteMet(r)
              ? html`<span class="muted">${r.version ? `Version ${r.version}` : ''}</span>`
              : html`<span class="msg error">${prerequisiteProblem(r)}</span>`}
          </li>`,
        )}
      </ul>`;
    return html`<section class="panel" aria-labelledby="pre-h">
      <div class="head">
        <h2 id="pre-h">Prerequisites</h2>
        <button @click=${() => this.loadPrerequisites(true)} ?disabled=${this.checking || !!this.busy}>${this.checking ? 'Checking...' : 'Re-check'}</button>
      </div>
      ${body}
      ${missing.length > 0
        ? html`<div class="actions" style="margin-top:10px">
            <button class="primary" @click=${this.install} ?disabled=${!!this.busy}>
              ${this.busy === 'install' ? 'Installing…' : `Install ${missing.join(' & ')}`}
            </button>
            <button @click=${this.downloadManually} ?disabled=${!!this.busy} aria-describedby="manual-hint">
              ${this.busy === 'download' ? 'Downloading…' : 'Install Manually'}
            </button>
            <span class="hint" id="manual-hint">Automated install, or download to Downloads folder.</span>
          </div>`
        : nothing}
      <div aria-live="polite">
        ${this.progress ? html`<p>${this.progress.text}</p>${progressBar('Prerequisite progress', this.progress.percent)}` : nothing}
        ${this.results.length ? html`<ul class="plain">${this.results.map((r) => html`<li>${r}</li>`)}</ul>` : nothing}
        ${this.prereqNote ? html`<div class="note ${this.prereqNote.ok ? 'ok' : 'bad'}">${this.prereqNote.text}</div>` : nothing}
      </div>
    </section>`;
  }

  private existingPanel() {
    if (modeOf(this.config) !== 'docker') return nothing;
    if (!this.existing && this.detectProblem)
      return html`<section class="panel" aria-labelledby="ex-h">
        <h2 id="ex-h">Existing Zelv Setup Unknown</h2>
        <p class="note bad">Could not look for an existing Zelv setup: ${this.detectProblem}</p>
      </section>`;
    if (!this.existing) return nothing;
    const n = this.existing.containers?.length ?? 0;
    return html`<section class="panel" aria-labelledby="ex-h">
      <h2 id="ex-h">Existing Zelv Setup Detected</h2>
      <p>Found ${n} containers</p>
      <div class="actions">
        <button class="primary" @click=${this.adopt} ?disabled=${!!this.busy || this.running}>${this.busy === 'adopt' ? 'Adopting…' : 'Adopt Existing'}</button>
        <button @click=${this.freshInstall} ?disabled=${!!this.busy || this.running}>Fresh Install</button>
      </div>
      ${this.adoptError ? html`<div class="note bad" role="alert">${this.adoptError}</div>` : nothing}
    </section>`;
  }

  private shown(field: string, value: string) {
    return isSecretField(field) && !this.revealed[field] ? HIDDEN_SECRET : value;
  }

  private mismatchPanels() {
    const m = this.codeMismatch;
    if (m)
      return html`<section class="panel" role="alert" aria-labelledby="mm-h">
        <h2 id="mm-h">Hospital Code Mismatch</h2>
        <p class="note bad">
          The configured hospital code <strong>${m.config_value}</strong> differs from the detected code <strong>${m.detected_value}</strong>. The
          codes must match before the existing setup can be adopted: correct the hospital code, then try again.
        </p>
      </section>`;
    if (this.differences.length === 0) return nothing;
    return html`<section class="panel" aria-labelledby="diff-h">
      <h2 id="diff-h">Config values differ from detected environment</h2>
      <form @submit=${this.applyChoices}>
        ${this.differences.map((d) => {
          const label = FIELD_LABEL[d.field] ?? d.field;
          // The login's halves are chosen together.
          const fields = LOGIN_FIELDS.includes(d.field) ? LOGIN_FIELDS : [d.field];
          const pick = (choice: Choice) =>
            (this.choices = { ...this.choices, ...Object.fromEntries(fields.map((f) => [f, choice])) });
          return html`<fieldset>
            <legend>${label}</legend>
            <label class="choice"><input type="radio" name=${d.field} .checked=${this.choices[d.field] === 'keep'} @change=${() => pick('keep')} />
              <span>Keep: <span class="mono">${this.shown(d.field, d.config_value)}</span></span></label>
            <label class="choice"><input type="radio" name=${d.field} .checked=${this.choices[d.field] === 'detected'} @change=${() => pick('detected')} />
              <span>Use detected: <span class="mono">${this.shown(d.field, d.detected_value)}</span></span></label>
            ${isSecretField(d.field)
              ? html`<button type="button" aria-pressed=${this.revealed[d.field] ? 'true' : 'false'} aria-label="Show ${label} values"
                  @click=${() => (this.revealed = { ...this.revealed, [d.field]: !this.revealed[d.field] })}>${this.revealed[d.field] ? 'Hide' : 'Show'}</button>`
              : nothing}
          </fieldset>`;
        })}
        <div class="actions" style="margin-top:10px">
          <button type="submit" class="primary" ?disabled=${!!this.busy}>Apply & Continue</button>
        </div>
      </form>
      ${this.adoptError ? html`<div class="note bad" role="alert">${this.adoptError}</div>` : nothing}
    </section>`;
  }

  private servicesPanel() {
    const native = modeOf(this.config) === 'native';
    const mysqlOnHost = (this.prereqs ?? []).some((r) => r.name === 'MySQL' && r.installed);
    let body;
    if (this.modules === null && !this.modulesError) body = html`<zx-state state="loading"></zx-state>`;
    else {
      const labels = moduleLabels(this.modulesError ? null : this.modules);
      body = html`${this.modulesError
          ? html`<p class="note warn" role="status">Could not read the hospital's modules (${this.modulesError}); all services are listed.</p>`
          : nothing}
        ${labels.length === 0
          ? html`<zx-state state="empty" message="No services are enabled for this hospital."></zx-state>`
          : html`<ul class="chips">${labels.map((l) => html`<li class="chip">${l}</li>`)}</ul>`}`;
    }
    return html`<section class="panel" aria-labelledby="mod-h">
      <h2 id="mod-h">Enabled Services</h2>
      ${body}
      ${native
        ? html`<p class="muted">Native mode — all services run as host processes, no Docker</p>`
        : mysqlOnHost
          ? html`<p class="muted">MySQL detected on host — Docker container will be skipped</p>`
          : nothing}
    </section>`;
  }

  private async loadModules() {
    this.modules = null;
    this.modulesError = '';
    try {
      this.modules = (await gateway.invokeSilent<Record<string, unknown>>('get_service_modules')) ?? {};
    } catch (error) {
      this.modulesError = String(error);
    }
  }

  private stepsPanel() {
    const percent = progressPercent(this.steps);
    const current = currentStep(this.steps);
    const ready = prerequisitesReady(this.prereqs ?? []);
    return html`<section class="panel" aria-labelledby="steps-h">
      <div class="head">
        <h2 id="steps-h">Setup Steps</h2>
        <div class="actions">
          <button class="primary" @click=${() => this.run()} ?disabled=${!ready || this.running || this.finished}>
            ${this.running ? 'Running…' : 'Start Setup'}
          </button>
          <button class="danger" @click=${this.reset} ?disabled=${this.running}>Reset Setup</button>
          <button @click=${this.viewLogs}>View Logs</button>
          <button @click=${this.cancel}>Cancel</button>
          ${this.finished ? html`<button class="primary" @click=${() => navigate('/dashboard')}>Finish</button>` : nothing}
        </div>
      </div>
      <div class="overall">
        ${progressBar('Setup progress', percent)}
        <strong>${percent}% Complete</strong>
      </div>
      <ol class="steps">
        ${this.steps.map(
          (s, i) => html`<li class="${s.status} ${s.warned ? 'warned' : ''}" aria-current=${i === current ? 'step' : nothing}>
            <span class="icon" aria-hidden="true">${STATUS_ICON[s.status]}</span>
            <div class="step-body">
              <span class="step-name">${s.label}</span><span class="status">${s.warned ? 'Completed with failures' : STATUS_TEXT[s.status]}</span>
              ${s.status === 'in_progress'
                ? html`<div role="status">
                    ${s.message ? html`<div class="step-msg">${s.message}</div>` : nothing}
                    ${s.percent !== undefined && s.progress === 'active' ? html`<span class="muted">${Math.round(s.percent)} %</span>` : nothing}
                    ${progressBar(`${s.label} progress`, s.progress === 'indeterminate' ? undefined : s.percent)}
                  </div>`
                : s.message
                  ? html`<div class="step-msg">${s.message}</div>`
                  : nothing}
            </div>
            <button title="Run only this step (re-run individually if it failed)" aria-label="Run ${s.label}" ?disabled=${this.running}
              @click=${() => this.runOne(i)}>Run</button>
          </li>`,
        )}
      </ol>
    </section>`;
  }

  private activityPanel() {
    if (modeOf(this.config) !== 'native' && this.activity.length === 0) return nothing;
    return html`<section class="panel" aria-labelledby="act-h">
      <h2 id="act-h">Service Activity</h2>
      <ul class="plain" aria-live="polite">
        ${this.activity.length === 0
          ? html`<li class="muted">No service activity yet</li>`
          : this.activity.map((a) => {
              const [icon, word] = ACTIVITY[a.action] ?? ['✗', 'Failed'];
              return html`<li>
                <span aria-hidden="true">${icon}</span> <strong>${a.service}</strong> <span class="chip">${word}</span>
                <span class="muted">${a.message}</span>
              </li>`;
            })}
      </ul>
    </section>`;
  }

  private tlsPanel() {
    const t = this.tls;
    if (!this.finished || !t?.configured) return nothing;
    return html`<section class="panel" aria-labelledby="tls-h">
      <h2 id="tls-h">HTTPS Configured</h2>
      <p>HTTPS is ready. Client machines need a one-time certificate install.</p>
      <div class="actions">
        <button @click=${this.clientScript}>Download Client Setup Script (.bat)</button>
        <button @click=${this.nginxConfig}>Copy Nginx Config</button>
      </div>
      <p>CA Download: <span class="mono">${t.ca_download_url ?? ''}</span></p>
      <p>HTTPS URL: <span class="mono">https://${this.config?.server_ip || t.server_ip}</span></p>
    </section>`;
  }

  render() {
    const head = html`<div class="head"><h1>ZELV ZENTRIX - Setup</h1></div>`;
    if (this.loadError) return html`${head}<zx-state state="error" .message=${this.loadError} retry @retry=${() => this.open()}></zx-state>`;
    if (!this.config || !this.draft) return html`${head}<zx-state state="loading" message="Reading the configuration…"></zx-state>`;
    if (!this.saved) return html`${head}${this.form()}`;
    return html`${head}${this.summary()} ${this.prerequisitesPanel()} ${this.existingPanel()} ${this.mismatchPanels()} ${this.servicesPanel()}
    ${this.stepsPanel()} ${this.activityPanel()} ${this.tlsPanel()}`;
  }
}
customElements.define('zx-setup-screen', SetupScreen);
