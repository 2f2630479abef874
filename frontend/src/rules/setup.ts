// The setup wizard's decisions, apart from the page: which steps run in which order, what
// counts as done, and how detection, prerequisites and progress events read.

export type DeploymentMode = 'docker' | 'native';
export type StepStatus = 'pending' | 'in_progress' | 'completed' | 'error';
export type ProgressState = 'active' | 'indeterminate' | 'complete' | 'fail';

export interface StepDef {
  label: string;
  command: string;
}

export interface StepState extends StepDef {
  status: StepStatus;
  message: string;
  warned?: boolean; // completed, but part of it failed: the message says what
  percent?: number;
  progress?: ProgressState;
}

export const LOCAL_DOMAIN_COMMAND = 'setup_local_domain';
export const DAEMON_COMMAND = 'setup_install_daemon';

// The twelve steps; the i-th label runs the i-th command. Only steps 3 to 5 differ by mode.
// The native step that installs the services; other screens point to it by this name.
export const PULL_JARS_STEP = 'Pull JARs & JRE from cloud';

export function stepTable(mode: DeploymentMode, localDomain = ''): StepDef[] {
  const native = mode === 'native';
  return [
    { label: 'Check prerequisites', command: 'setup_check_prerequisites' },
    { label: 'Create MySQL databases', command: 'setup_create_databases' },
    native
      ? { label: 'Generate environment files', command: 'setup_generate_env_files' }
      : { label: 'Generate configuration files', command: 'setup_generate_config' },
    native ? { label: PULL_JARS_STEP, command: 'setup_pull_jars' } : { label: 'Pull Docker images', command: 'setup_pull_images' },
    native ? { label: 'Start native services', command: 'setup_start_native_services' } : { label: 'Start services', command: 'setup_start_services' },
    { label: 'Health check', command: 'setup_health_check' },
    { label: localDomain ? `Configure local domain (${localDomain})` : 'Configure local domain', command: LOCAL_DOMAIN_COMMAND },
    { label: 'Seed database & templates', command: 'setup_seed_database' },
    { label: 'Initialize roles & users', command: 'setup_init_auth' },
    { label: 'Configure backups', command: 'setup_configure_backups' },
    { label: 'Install daemon service', command: DAEMON_COMMAND },
    { label: 'Configure HTTPS (TLS)', command: 'setup_tls' },
  ];
}

// What failed while a step went on: the text a step answers in place of null (from the
// window), or the "warning" of the daemon's {"ok": true, …}; empty when nothing failed.
export function stepWarning(answer: unknown): string {
  if (typeof answer === 'string') return answer;
  const warning = (answer as { warning?: unknown } | null)?.warning;
  return typeof warning === 'string' ? warning : '';
}

export const freshSteps = (mode: DeploymentMode, localDomain = ''): StepState[] =>
  stepTable(mode, localDomain).map((s) => ({ ...s, status: 'pending', message: '' }));

// Steps that act on the machine the page runs on cannot run against a remote server:
// they are counted as done with this text instead of being called.
export function remoteSkip(command: string, remote: boolean): string | null {
  if (!remote) return null;
  if (command === DAEMON_COMMAND) return 'Skipped — daemon already running on the server';
  if (command === LOCAL_DOMAIN_COMMAND) return 'Skipped — run this step on the server itself';
  return null;
}

// Adopting a running installation skips what it already has: steps 1 to 6, 8 and 9.
export const ADOPTED_STEPS: readonly number[] = [0, 1, 2, 3, 4, 5, 7, 8];

export function progressPercent(steps: readonly StepState[]): number {
  if (steps.length === 0) return 0;
  return Math.round((steps.filter((s) => s.status === 'completed').length / steps.length) * 100);
}

// The step a screen reader announces as current: the running one, else the next to run.
export function currentStep(steps: readonly StepState[]): number {
  const running = steps.findIndex((s) => s.status === 'in_progress');
  return running >= 0 ? running : steps.findIndex((s) => s.status !== 'completed');
}

export interface JarProgressEvent {
  phase?: string;
  total?: number;
  percent?: number;
  message?: string;
}

export function jarProgressState(e: JarProgressEvent): ProgressState {
  if (e.phase === 'done') return 'complete';
  if (e.phase === 'error') return 'fail';
  if (e.phase === 'downloading' && !e.total) return 'indeterminate';
  return 'active';
}

// ---- enabled services ----

const MODULE_LABELS: readonly [string, string][] = [
  ['auth', 'Auth'],
  ['pelvan', 'Pelvan'],
  ['orv', 'ORV'],
  ['pacs', 'PACS'],
  ['jomble', 'Jomble (Pathology)'],
  ['comm', 'Comm'],
  ['realtime', 'Realtime'],
  ['tarvik', 'Tarvik (Medical)'],
  ['vendral', 'Vendral (HRMS)'],
  ['counter', 'Counter'],
  ['bridge', 'Bridge'],
  ['integration', 'Integration'],
  ['ostrel', 'Ostrel (Frontend)'],
  ['brindle', 'DICOM Viewer (brindle)'],
];

// The enabled modules' labels; all of them when the modules could not be read.
export function moduleLabels(modules: Record<string, unknown> | null): string[] {
  return MODULE_LABELS.filter(([key]) => modules === null || modules[key] === true).map(([, label]) => label);
}

// ---- prerequisites ----

export interface Prerequisite {
  name: string;
  installed: boolean;
  version: string | null;
  required_version: string | null;
  installable: boolean;
  // Docker and MySQL: false when it is installed and its engine or server does not answer.
  // Absent or null for the rows that do not say.
  running?: boolean | null;
  // What to do about a row that is not met, when the server knows (where MySQL was looked for).
  detail?: string | null;
}

const DOCKER_ROWS = new Set(['Docker', 'Docker Compose']);

export const visiblePrerequisites = (rows: readonly Prerequisite[], mode: DeploymentMode): Prerequisite[] =>
  mode === 'native' ? rows.filter((r) => !DOCKER_ROWS.has(r.name)) : [...rows];

// Installed and, where the row says so, running: a stopped Docker engine runs no step.
export const prerequisiteMet = (r: Prerequisite): boolean => r.installed && r.running !== false;

export const prerequisitesReady = (rows: readonly Prerequisite[]): boolean => rows.length > 0 && rows.every(prerequisiteMet);

// What a row that is not met says.
export const prerequisiteProblem = (r: Prerequisite): string =>
  r.installed
    ? (r.detail ?? 'Installed, not running — start it (systemctl start docker)')
    : r.required_version
      ? `Not installed (requires ${r.required_version}+)`
      : 'Not installed';

export const installableMissing = (rows: readonly Prerequisite[]): string[] => rows.filter((r) => !r.installed && r.installable).map((r) => r.name);

export interface InstallResult {
  software: string;
  success: boolean;
  version: string | null;
  error: string | null;
}

export const installResultText = (r: InstallResult): string =>
  r.success ? `${r.software} — Installed (${r.version || 'ok'})` : `${r.software} — ${r.error || 'failed'}`;

export function installSummary(results: readonly InstallResult[]): { ok: boolean; text: string } {
  const failed = results.filter((r) => !r.success).map((r) => r.software);
  return failed.length === 0
    ? { ok: true, text: 'All prerequisites installed successfully' }
    : { ok: false, text: `Failed to install: ${failed.join(', ')}` };
}

export interface DownloadResult {
  software: string;
  path: string;
  success: boolean;
  error: string | null;
}

export function downloadSummary(results: readonly DownloadResult[]): { ok: boolean; text: string } {
  const ok = results.filter((r) => r.success).length;
  if (results.length > 0 && ok === results.length) return { ok: true, text: `Downloaded ${ok} installer(s) to your Downloads folder` };
  if (ok > 0) return { ok: false, text: `Downloaded ${ok}/${results.length} installer(s); check errors below` };
  return { ok: false, text: 'Manual download failed' };
}

export interface DownloadProgressEvent {
  stage?: string;
  bytes_total?: number;
  percent?: number;
}

export const downloadIndeterminate = (e: DownloadProgressEvent): boolean => e.stage === 'start' || !e.bytes_total;

export const isElevationRequired = (error: string): boolean => error.includes('ELEVATION_REQUIRED');

// ---- detection ----

export interface SetupConfig {
  deployment_mode: string;
  docker_compose_path: string;
  mysql_host: string;
  mysql_port: number;
  mysql_user: string;
  mysql_password: string;
  server_ip: string;
  hospital_code: string;
  zelv_data_path: string | null;
  [key: string]: unknown;
}

export interface ExistingSetup {
  found?: boolean;
  containers?: unknown[];
  compose_path?: string | null;
  // Why the Docker Engine could not be asked: then nothing was looked for.
  engine_problem?: string | null;
}

export interface EnvDetection {
  hospital_info?: { code?: string; server_ip?: string } | null;
  database?: { username?: string; password?: string } | null;
}

// What the core shows in place of a secret it does not hand out.
export const MASKED_SECRET = '********';

// Fills what the configuration leaves empty from what detection found. The database
// password comes back masked from detection: it is never taken, or the mask would stand
// in the form as if it were the password.
export function fillFromDetection(config: SetupConfig, existing: ExistingSetup | null, env: EnvDetection | null): SetupConfig {
  const next = { ...config };
  if (!next.docker_compose_path && existing?.compose_path) next.docker_compose_path = existing.compose_path;
  const info = env?.hospital_info;
  if (info?.server_ip && !next.server_ip) next.server_ip = info.server_ip;
  if (info?.code && !next.hospital_code) next.hospital_code = info.code;
  // The database login is one fact: both halves from detection, or neither. A login the
  // configuration already chose (another user, or the same user with a password) stays.
  const db = env?.database;
  const replaceable =
    !next.mysql_user || next.mysql_user === 'root' || (next.mysql_user === db?.username && !next.mysql_password);
  if (db?.username && db.password && db.password !== MASKED_SECRET && replaceable) {
    next.mysql_user = db.username;
    next.mysql_password = db.password;
  }
  return next;
}

export interface Mismatch {
  field: string;
  config_value: string;
  detected_value: string;
}

export interface AdoptVerdict {
  codeMismatch: Mismatch | null;
  differences: Mismatch[];
}

const CHOOSABLE = new Set(['server_ip', 'mysql_user', 'mysql_password']);

export function adoptVerdict(mismatches: readonly Mismatch[] | undefined): AdoptVerdict {
  const list = mismatches ?? [];
  return {
    codeMismatch: list.find((m) => m.field === 'hospital_code') ?? null,
    differences: list.filter((m) => CHOOSABLE.has(m.field)),
  };
}

// What adoption did not take from the compose files, one sentence each: the operator must
// know that these settings were left as they were rather than read from the deployment.
export interface AdoptLeftOut {
  refused?: readonly string[];
  left_out?: readonly string[];
  differing?: readonly { key: string; services: readonly string[] }[];
  undecided?: readonly { key: string; why: string }[];
  // Where the database login now comes from, user and password together: 'compose',
  // 'settings' (the compose files' login was not taken; login_note says why) or 'same'.
  login?: string;
  login_note?: string;
}

export function adoptNotTaken(applied: AdoptLeftOut | null | undefined): string[] {
  if (!applied) return [];
  return [
    ...(applied.login === 'settings' && applied.login_note ? [applied.login_note] : []),
    ...(applied.refused ?? []).map((key) => `${key}: not a value the settings take`),
    ...(applied.left_out ?? []).map((key) => `${key}: names a variable that is not set`),
    ...(applied.differing ?? []).map((d) => `${d.key}: the services ${d.services.join(' and ')} give different values`),
    ...(applied.undecided ?? []).map((u) => `${u.key}: could not be decided (${u.why})`),
  ];
}

export const LOGIN_FIELDS: readonly string[] = ['mysql_user', 'mysql_password'];

// The settings the operator's choices write: the database login is one fact, so choosing
// the detected value of either half takes the detected user and leaves the password to the
// core, which fills it from the compose files only with that user and once it logs in.
export function chosenSettings(
  config: SetupConfig,
  differences: readonly Mismatch[],
  choices: Readonly<Record<string, string>>,
): { next: SetupConfig; loginFromCompose: boolean } {
  const next: SetupConfig = { ...config };
  for (const d of differences) {
    if (choices[d.field] === 'detected' && !isSecretField(d.field) && !LOGIN_FIELDS.includes(d.field)) next[d.field] = d.detected_value;
  }
  const loginFromCompose = differences.some((d) => LOGIN_FIELDS.includes(d.field) && choices[d.field] === 'detected');
  if (loginFromCompose) {
    const user = differences.find((d) => d.field === 'mysql_user');
    if (user) next.mysql_user = user.detected_value;
    next.mysql_password = '';
  }
  return { next, loginFromCompose };
}

export const isSecretField = (field: string): boolean => field.includes('password') || field.includes('api_key');

// ---- software screen ----

export interface SoftwareItem {
  id: string;
  label: string;
  description: string;
  badge?: string;
}

// The programs offered. The C++ runtime that MySQL needs comes with a Linux system, so
// there is nothing to offer for it.
export const SOFTWARE_ITEMS: readonly SoftwareItem[] = [
  {
    id: 'mysql-workbench',
    label: 'MySQL Workbench',
    description: 'Official MySQL GUI client for schema browsing, ad-hoc queries and DBA support tasks. Optional — nothing on the box depends on it.',
  },
];

const firstWord = (label: string) => label.split(/\s+/)[0];

// The install answers one row per program it looked at: the item's own row decides.
export function resultForItem(item: SoftwareItem, results: readonly InstallResult[]): InstallResult | undefined {
  return results.find((r) => r.software.includes(firstWord(item.label))) ?? results.at(-1);
}
