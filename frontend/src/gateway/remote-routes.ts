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
  // Turns the daemon's answer into what the command answers locally.
  result?: (answer: unknown) => unknown;
}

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

export const REMOTE_ROUTES: Readonly<Record<string, RemoteRoute>> = {
  get_services: get('/api/services'),
  start_service: post('/api/services/:name/start', { pathArgs: { name: 'name' } }),
  stop_service: post('/api/services/:name/stop', { pathArgs: { name: 'name' } }),
  restart_service: post('/api/services/:name/restart', { pathArgs: { name: 'name' } }),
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
  pull_settings: post('/api/pull'),
  // The daemon's backup request names the kind `type`.
  start_backup: post('/api/backup', { body: { type: 'type' } }),
  get_backup_history: get('/api/backup/list'),
  restore_backup: post('/api/restore', { body: { backupId: 'backup_id', allowPartial: 'allow_partial' } }),
  restore_pitr: post('/api/restore/pitr', {
    body: { backupId: 'backup_id', stopDatetime: 'stop_datetime', allowPartial: 'allow_partial' },
  }),
  ship_binlogs_lan: post('/api/lan/binlog/ship'),
  check_service_updates: get('/api/updates/check'),
  update_docker_service: post('/api/updates/:service', { pathArgs: { service: 'serviceName' }, body: { newTag: 'tag' } }),
  rollback_docker_service: post('/api/rollback/:service', { pathArgs: { service: 'serviceName' } }),
  pull_jars: post('/api/jars/pull', { body: { services: 'services' } }),
  check_jar_updates: get('/api/jars/updates'),
  update_native_service: post('/api/jars/update/:service', { pathArgs: { service: 'serviceName' } }),
  rollback_native_service: post('/api/jars/rollback/:service', { pathArgs: { service: 'serviceName' } }),
  execute_shell_command: post('/api/exec', { body: { command: 'command' } }),
  get_shell_audit_log: get('/api/exec/history'),
  get_allowed_shell_commands: get('/api/exec/allowed'),
  get_alerts: get('/api/alerts', {
    result: (answer) => (Array.isArray(answer) ? answer.map(alertFromDocument) : []),
  }),
  acknowledge_alert: post('/api/alerts/:id/ack', { pathArgs: { id: 'alertId' } }),
  check_network: get('/api/network'),
  run_speed_test: post('/api/network/speedtest'),
  get_log_sources: get('/api/logs/sources'),
  list_log_files: get('/api/logs/files', { query: ['path'] }),
  read_log_file: get('/api/logs/file', { query: ['path', 'tail', 'offset', 'limit'] }),
  seed_data: post('/api/seed', { body: { db: 'db', templates: 'templates' } }),
  setup_check_prerequisites: post('/api/setup/prerequisites/check'),
  setup_create_databases: post('/api/setup/databases'),
  setup_generate_config: post('/api/setup/compose'),
  setup_pull_images: post('/api/setup/images'),
  setup_start_services: post('/api/setup/services/start'),
  setup_generate_env_files: post('/api/setup/env-files'),
  setup_pull_jars: post('/api/setup/jars'),
  setup_start_native_services: post('/api/setup/native-services/start'),
  setup_seed_database: post('/api/setup/seed-database'),
  setup_init_auth: post('/api/setup/init-auth'),
  setup_health_check: post('/api/setup/health-check'),
  setup_configure_backups: post('/api/setup/backups'),
  setup_tls: post('/api/setup/tls'),
  setup_reset: post('/api/setup/reset'),
  detect_existing_setup: get('/api/detect'),
  check_prerequisites: get('/api/prerequisites'),
  get_deployment_mode: get('/api/deployment-mode'),
  get_service_modules: get('/api/modules'),
  finalise_templates: post('/api/templates/finalise'),
  check_template_updates: get('/api/templates/updates'),
  apply_template_updates: post('/api/templates/apply'),
};
