// The one table from command name to daemon API route, for remote mode. Each row says
// where each argument goes: a path segment, the query, or the JSON body.

export type Method = 'GET' | 'POST' | 'PUT';

export interface RemoteRoute {
  method: Method;
  path: string; // `:name` segments are filled from `pathArgs`
  pathArgs?: Record<string, string>; // placeholder → argument key
  query?: readonly string[]; // argument keys, sent under the same name
  wholeBody?: string; // this argument is the body itself
  body?: Record<string, string>; // argument key → body key
  bodyOf?: (args: Record<string, unknown>) => unknown; // the body, made from the arguments
  // Turns the daemon's answer into what the command answers locally.
  result?: (answer: unknown) => unknown;
  // How long the answer may take; QUICK_MS unless the route runs work that takes long.
  limitMs?: number;
}

// A read or a small change answers within seconds; a minute leaves room for a busy server.
export const QUICK_MS = 60_000;
// A check that asks the cloud for each service, a service start that waits for its health.
export const SLOW_MS = 10 * 60_000;
// A backup, a restore, an image or JAR pull, a setup step: hours on a large hospital. While
// it runs the page keeps asking whether the daemon answers (RemoteExecutor's watch).
export const LONG_MS = 6 * 60 * 60_000;

// GET /api/alerts answers the stored documents as they are, every field a Firestore typed
// value; the command answers `Alert` records. Same defaults as the core's conversion.
export function alertFromDocument(doc: unknown): Record<string, unknown> {
  const d = (doc && typeof doc === 'object' ? doc : {}) as { id?: unknown; fields?: Record<string, unknown> };
  const fields = d.fields && typeof d.fields === 'object' ? d.fields : {};
  const typed = (name: string, kind: string): unknown => {
    const value = fields[name];
    return value && typeof value === 'object' ? (value as Record<string, unknown>)[kind] : undefined;
  };
  const text = (name: string, fallback: string): string => {
    const v = typed(name, 'stringValue');
    return typeof v === 'string' ? v : fallback;
  };
  const flag = (name: string): boolean => typed(name, 'booleanValue') === true;
  const time = (name: string): string | null => {
    const v = typed(name, 'timestampValue');
    return typeof v === 'string' ? v : null;
  };
  return {
    id: typeof d.id === 'string' ? d.id : '',
    severity: text('severity', 'info'),
    category: text('category', 'general'),
    title: text('title', ''),
    message: text('message', ''),
    acknowledged: flag('acknowledged'),
    created_at: time('created_at') ?? '',
    acknowledged_at: time('acknowledged_at'),
    resolved: flag('resolved'),
    resolved_at: time('resolved_at'),
  };
}

const post = (path: string, extra: Partial<RemoteRoute> = {}): RemoteRoute => ({ method: 'POST', path, ...extra });
const get = (path: string, extra: Partial<RemoteRoute> = {}): RemoteRoute => ({ method: 'GET', path, ...extra });
const slow = { limitMs: SLOW_MS };
const long = { limitMs: LONG_MS };

export const REMOTE_ROUTES: Readonly<Record<string, RemoteRoute>> = {
  get_services: get('/api/services'),
  start_service: post('/api/services/:name/start', { ...slow, pathArgs: { name: 'name' } }),
  stop_service: post('/api/services/:name/stop', { ...slow, pathArgs: { name: 'name' } }),
  restart_service: post('/api/services/:name/restart', { ...slow, pathArgs: { name: 'name' } }),
  get_container_logs: get('/api/services/:name/logs', {
    pathArgs: { name: 'containerName' },
    query: ['tail', 'since', 'until'],
    result: (answer) => {
      const logs = (answer as { logs?: unknown } | null)?.logs;
      return typeof logs === 'string' ? logs : '';
    },
  }),
  get_telemetry_snapshot: get('/api/system'),
  get_config: get('/api/config'),
  save_config: { method: 'PUT', path: '/api/config', wholeBody: 'config' },
  get_performance_plan: get('/api/performance'),
  save_performance_config: { method: 'PUT', path: '/api/performance', wholeBody: 'performance' },
  pull_settings: post('/api/pull', slow),
  // The daemon's backup request names the kind `type`.
  start_backup: post('/api/backup', { ...long, body: { type: 'type' } }),
  get_backup_history: get('/api/backup/list'),
  get_change_outcomes: get('/api/changes'),
  restore_backup: post('/api/restore', { ...long, body: { backupId: 'backup_id', allowPartial: 'allow_partial' } }),
  restore_pitr: post('/api/restore/pitr', {
    ...long,
    body: { backupId: 'backup_id', stopDatetime: 'stop_datetime', allowPartial: 'allow_partial' },
  }),
  ship_binlogs_lan: post('/api/lan/binlog/ship', long),
  check_service_updates: get('/api/updates/check', slow),
  update_docker_service: post('/api/updates/:service', { ...long, pathArgs: { service: 'serviceName' }, body: { newTag: 'tag' } }),
  rollback_docker_service: post('/api/rollback/:service', { ...long, pathArgs: { service: 'serviceName' } }),
  pull_jars: post('/api/jars/pull', { ...long, body: { services: 'services' } }),
  check_jar_updates: get('/api/jars/updates', slow),
  update_native_service: post('/api/jars/update/:service', { ...long, pathArgs: { service: 'serviceName' } }),
  rollback_native_service: post('/api/jars/rollback/:service', { ...slow, pathArgs: { service: 'serviceName' } }),
  rollback_native_service_to: post('/api/jars/rollback/:service', { ...slow, pathArgs: { service: 'serviceName' }, body: { file: 'file' } }),
  apply_service_update: post('/api/jars/apply/:service', { ...long, pathArgs: { service: 'serviceName' } }),
  force_free_and_restart: post('/api/jars/force-restart/:service', { ...slow, pathArgs: { service: 'serviceName' } }),
  check_service_update: get('/api/jars/updates/:service', { ...slow, pathArgs: { service: 'serviceName' } }),
  download_service_update: post('/api/jars/download/:service', { ...long, pathArgs: { service: 'serviceName' } }),
  discard_service_update: post('/api/jars/discard/:service', { pathArgs: { service: 'serviceName' } }),
  get_jar_manifest: get('/api/jars/manifest/:service', { pathArgs: { service: 'serviceName' } }),
  list_locking_processes: get('/api/jars/holders/:service', { pathArgs: { service: 'serviceName' } }),
  // One service's pull is the pull of a list of one; its row is the command's answer.
  pull_single_jar: post('/api/jars/pull', {
    ...long,
    bodyOf: (args) => ({ services: [args.serviceName] }),
    result: (answer) => (answer as { results?: unknown[] } | null)?.results?.[0] ?? null,
  }),
  get_update_history: get('/api/updates/history'),
  execute_shell_command: post('/api/exec', { ...slow, body: { command: 'command' } }),
  get_shell_audit_log: get('/api/exec/history'),
  get_allowed_shell_commands: get('/api/exec/allowed'),
  get_alerts: get('/api/alerts', {
    result: (answer) => (Array.isArray(answer) ? answer.map(alertFromDocument) : []),
  }),
  acknowledge_alert: post('/api/alerts/:id/ack', { pathArgs: { id: 'alertId' } }),
  check_network: get('/api/network', slow),
  run_speed_test: post('/api/network/speedtest', long),
  get_log_sources: get('/api/logs/sources'),
  list_log_files: get('/api/logs/files', { query: ['path'] }),
  read_log_file: get('/api/logs/file', { query: ['path', 'tail', 'offset', 'limit'] }),
  seed_data: post('/api/seed', { ...long, body: { db: 'db', templates: 'templates' } }),
  setup_check_prerequisites: post('/api/setup/prerequisites/check', slow),
  setup_create_databases: post('/api/setup/databases', slow),
  setup_generate_config: post('/api/setup/compose', slow),
  setup_pull_images: post('/api/setup/images', long),
  setup_start_services: post('/api/setup/services/start', long),
  setup_generate_env_files: post('/api/setup/env-files', slow),
  setup_pull_jars: post('/api/setup/jars', long),
  setup_start_native_services: post('/api/setup/native-services/start', long),
  setup_seed_database: post('/api/setup/seed-database', long),
  setup_init_auth: post('/api/setup/init-auth', slow),
  setup_health_check: post('/api/setup/health-check', slow),
  setup_configure_backups: post('/api/setup/backups', slow),
  setup_tls: post('/api/setup/tls', slow),
  setup_reset: post('/api/setup/reset', slow),
  detect_existing_setup: get('/api/detect', slow),
  check_prerequisites: get('/api/prerequisites', slow),
  get_deployment_mode: get('/api/deployment-mode'),
  get_service_modules: get('/api/modules'),
  finalise_templates: post('/api/templates/finalise', long),
  check_template_updates: get('/api/templates/updates', slow),
  apply_template_updates: post('/api/templates/apply', long),
};

// What the page offers that the daemon cannot do for a page used remotely, in the words of
// the control that sends it: the refusal says what the person tried, never a command's name.
export const LOCAL_ONLY: Readonly<Record<string, string>> = {
  get_system_info: 'Reading the system information',
  get_daemon_status: "Reading the daemon's status",
  get_live_at_status: 'Reading where Zelv is live',
  check_system_clock: 'Checking the system clock',
  is_elevated: 'Checking administrator rights',
  restart_as_admin: 'Restart as Admin',
  get_staged_update: 'Reading the downloaded update',
  control_infra_service: 'Starting, stopping or restarting the database or file server',
  get_infra_log: 'Logs of the database or file server',
  kill_process_by_pid: 'Kill process',
  list_zelv_processes: 'Port tools',
  check_zentrix_update: 'Checking for a new Zelv Zentrix',
  download_zentrix_update: 'Downloading Zelv Zentrix',
  download_and_install_zentrix_update: 'Installing Zelv Zentrix',
  download_service_jar: 'Downloading a JAR',
  get_binlog_status: 'Reading the binary log status',
  tail_log_start: 'Following a log',
  tail_log_stop: 'Following a log',
  get_messages: 'The inbox',
  mark_message_read: 'Mark as read',
  download_attachment: 'Downloading an attachment',
  get_sync_status: 'Reading the cloud sync status',
  sync_config_to_cloud: 'Sync to Cloud',
  validate_lan_path: 'Validate',
  read_daemon_log: 'Load Log',
  check_credentials_file: 'Reading the credentials file',
  import_credentials_file: 'Importing a credentials file',
  get_tls_status: 'Reading the HTTPS status',
  generate_client_setup_script: 'Client Setup Script',
  generate_nginx_https_config: 'Nginx Config',
  detect_environment: 'Detecting this environment',
  apply_detected_environment: 'Using the detected settings',
  mark_setup_completed: 'Completing the setup',
  install_prerequisites: 'Installing prerequisites',
  download_prerequisites_to_downloads: 'Downloading installers',
  seed_master_data: 'Seeding the master data',
  auth_config_list: 'The auth configuration',
  auth_config_update: 'Saving the auth configuration',
  auth_config_delete: 'Deleting an auth configuration entry',
  auth_config_refresh: 'Reloading the auth configuration',
  get_compose_content: 'The compose file',
  download_compose_template: 'Downloading the compose template',
  substitute_compose_variables: 'Filling in the compose variables',
  save_compose_content: 'Saving the compose file',
  upload_compose_to_cloud: 'Uploading the compose file',
  assemble_compose_file: 'Assembling the compose file',
  download_env_templates: 'Downloading the env templates',
  get_env_files: 'The env files',
  save_env_file: 'Saving an env file',
  upload_env_files_to_cloud: 'Uploading the env files',
};

export const REMOTE_SUFFIX = 'is not available when the page is used remotely';

// The refusal of a control the daemon cannot serve.
export function notAvailableText(name: string): string {
  return `${LOCAL_ONLY[name] ?? 'This action'} ${REMOTE_SUFFIX}.`;
}
