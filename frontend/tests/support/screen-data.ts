// Answers of the screens' commands on a busy hospital server, and the same server empty.
import type { MockAnswer } from '../../src/bridge/mock';

const svc = (name: string, container: string, status: string, uptime: string | null, infra = false) => ({
  name,
  container_name: container,
  image: '',
  status,
  health: null,
  ports: [],
  uptime,
  health_response_ms: null,
  detail: null,
  infra,
});

const ago = (minutes: number) => new Date(Date.now() - minutes * 60_000).toISOString();

export const DOCKER_SERVICES = [
  svc('orv', 'zelv-orv-2', 'running', '2d 3h 4m 5s'),
  svc('pacs', 'zelv_pacs_1', 'stopped', null),
  svc('ris', 'zelv-ris', 'error', null),
  svc('Database', '', 'running', null, true),
];

export const NATIVE_SERVICES = [
  svc('zelv-orv', 'PID:4242', 'running', '5h 2m 1s'),
  svc('zelv-pelvan', 'PID:5151', 'running', '1h 0m 0s'),
  svc('zelv-ostrel', '', 'stopped', null),
  svc('brindle', '', 'running', '3h'),
  svc('Database', '', 'running', null, true),
  svc('File Server', '', 'running', null, true),
];

export const ALERTS = [
  {
    id: 'a1',
    severity: 'critical',
    category: 'disk_space',
    title: 'Disk almost full',
    message: 'C: has 2.1 GB free <b>not bold</b>',
    acknowledged: false,
    created_at: ago(30),
    acknowledged_at: null,
    resolved: false,
    resolved_at: null,
  },
  {
    id: 'a2',
    severity: 'warning',
    category: 'service_restart',
    title: 'ORV restarted',
    message: 'The watchdog restarted ORV.',
    acknowledged: false,
    created_at: ago(90),
    acknowledged_at: null,
    resolved: false,
    resolved_at: null,
  },
  {
    id: 'a3',
    severity: 'info',
    category: 'service_recovered',
    title: 'PACS recovered',
    message: 'PACS answers again.',
    acknowledged: true,
    created_at: ago(600),
    acknowledged_at: ago(500),
    resolved: true,
    resolved_at: ago(400),
  },
];

export const BACKUPS = [
  { id: 'b3', type: 'full', status: 'completed', size_mb: 812, created_at: ago(120), uploaded: true, lan_copied: true, size_bytes: 851_443_712 },
  { id: 'b2', type: 'partial', status: 'failed', size_mb: 0, created_at: ago(1500), uploaded: false, lan_copied: false, error: 'mysqldump exited with 2', size_bytes: 0 },
  { id: 'b1', type: 'partial', status: 'completed', size_mb: 95, created_at: ago(3000), uploaded: false, lan_copied: true, size_bytes: 99_614_720 },
];

export const LOG_TEXT = [
  '2026-12-15 10:00:00,001 INFO  Started ORV in 12.3 s',
  '2026-12-15 10:00:01,002 WARNING Slow query took 2300 ms',
  '2026-12-15 10:00:02.003 ERROR Request failed',
  'java.lang.IllegalStateException: connection closed',
  '\tat com.zelv.orv.Db.query(Db.java:42)',
  '2026-12-15 10:00:03 DEBUG pool size 10',
].join('\n');

export const DATA: Record<string, MockAnswer> = {
  get_system_info: { value: { os: 'Debian 12', arch: 'x86_64', hostname: 'his-server', cpu_cores: 8, total_ram_gb: 31.26171875, disk_free_gb: 120.4 } },
  get_telemetry_snapshot: { value: { timestamp: ago(0), cpu_percent: 72.4, ram_gb: 28.1, disk_percent: 64, services: {} } },
  get_services: { value: DOCKER_SERVICES },
  get_daemon_status: { value: { running: true } },
  get_backup_history: { value: BACKUPS },
  get_change_outcomes: { value: [] },
  get_alerts: { value: ALERTS },
  get_live_at_status: {
    value: {
      hosts: { lan_ip: '192.168.1.20', hosts_configured: true, hosts_path: '/etc/hosts', site_name: 'ward.local', names: null },
      mdns: { running: true, hostname: 'demo01.zelv.local', advertised_ip: '192.168.1.20' },
      hospital_code: 'DEMO01',
    },
  },
  check_network: { value: { connected: true, latency_ms: 140, gcp_reachable: true, gcp_latency_ms: 60, checked_at: ago(0) } },
  run_speed_test: {
    value: { connected: true, latency_ms: 40, gcp_reachable: true, gcp_latency_ms: 50, download_mbps: 48.2, upload_mbps: 1.5 },
  },
  get_deployment_mode: { value: 'docker' },
  get_staged_update: { value: null },
  start_service: { value: null },
  stop_service: { value: null },
  restart_service: { value: null },
  control_infra_service: { value: null },
  kill_process_by_pid: { value: 4242 },
  get_container_logs: { value: LOG_TEXT },
  get_infra_log: { value: 'mysqld ready for connections' },
  start_backup: { value: { success: true, backup_id: 'b4', size_mb: 800, duration_seconds: 42 } },
  restore_backup: { value: null },
  acknowledge_alert: { value: null },
  get_binlog_status: {
    value: { lan_enabled: true, lan_last_shipped_file: 'binlog.000042', lan_total_shipped: 42, lan_last_error: null, files_pending: 2, current_master_file: null, current_master_position: null },
  },
  ship_binlogs_lan: { value: { files_shipped: 2 } },
  get_log_sources: {
    value: [
      { name: 'Zelv Zentrix', path: '/var/lib/zentrix/logs', source_type: 'zentrix', kind: 'directory' },
      { name: 'orv', path: 'container:zelv-orv-2', source_type: 'container', kind: 'container' },
    ],
  },
  list_log_files: {
    value: [
      { name: 'zentrix.log', path: '/var/lib/zentrix/logs/zentrix.log', size_bytes: 1_572_864, modified_at: '2026-12-15 10:00:00' },
      { name: 'daemon.log', path: '/var/lib/zentrix/logs/daemon.log', size_bytes: 900, modified_at: '2026-12-15 09:00:00' },
    ],
  },
  read_log_file: { value: { path: '/var/lib/zentrix/logs/zentrix.log', content: LOG_TEXT, total_lines: 806, offset: 800, lines_returned: 6 } },
  tail_log_start: { value: 'stream-1' },
  tail_log_stop: { value: null },
  check_zentrix_update: {
    value: { current_version: '0.12.11', latest_version: '0.13.0', update_available: true, release_date: '2026-12-01', release_notes: 'Faster backups.', download_size_mb: 48.5 },
  },
  check_service_updates: {
    value: [
      { service: 'orv', current_version: '1.4.0', latest_version: '1.5.0', update_available: true, release_date: '2026-12-02', changelog: 'Fixes the <script> report.', size_mb: 80 },
      { service: 'pacs', current_version: '2.0.0', latest_version: '2.0.0', update_available: false, release_date: '', changelog: '', size_mb: 0 },
    ],
  },
  get_update_history: {
    value: [
      { service: 'orv', previous_image: 'registry.example/zelv/orv:1.3.0', new_image: 'registry.example/zelv/orv:1.4.0', success: true, rolled_back: false, timestamp: ago(5000), duration_seconds: 40, message: 'ok' },
    ],
  },
  list_zelv_processes: { value: [] },
};

export const EMPTY: Record<string, MockAnswer> = {
  ...DATA,
  get_services: { value: [] },
  get_backup_history: { value: [] },
  get_change_outcomes: { value: [] },
  get_alerts: { value: [] },
  get_binlog_status: { value: { lan_enabled: false, lan_total_shipped: 0, files_pending: 0 } },
  get_log_sources: { value: [] },
  check_service_updates: { value: [] },
  check_zentrix_update: {
    value: { current_version: '0.12.11', latest_version: '0.12.11', update_available: false, release_date: '', release_notes: '', download_size_mb: null },
  },
  get_update_history: { value: [] },
  get_live_at_status: { error: 'no names' },
};
