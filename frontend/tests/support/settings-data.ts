// Answers of the settings, inbox and performance screens' commands on a set-up hospital
// server, and on a fresh one with nothing to show.
import type { MockAnswer } from '../../src/bridge/mock';
import { DEV_ANSWERS } from '../../src/bridge/mock';

const ago = (minutes: number) => new Date(Date.now() - minutes * 60_000).toISOString();

const CONFIG = {
  ...(DEV_ANSWERS.get_config.value as object),
  hospital_code: 'DEMO01',
  server_ip: '192.168.1.20',
  docker_compose_path: '/opt/zelv/docker-compose.yml',
  gcs_credentials_path: '/var/lib/zentrix/credentials.enc',
  backup_enabled: true,
  telemetry_enabled: true,
  mysql_host: '127.0.0.1',
  mysql_port: 3306,
  mysql_user: 'root',
  mysql_password: 'ward-db-pass',
  deployment_mode: 'native',
  lan: { enabled: true, path: '/mnt/nas/backups', binlog_enabled: false },
  daemon: {
    port: 9090,
    api_key: 'local-key-1',
    backup_schedule: { enabled: true, interval_hours: 24, backup_type: 'full', backup_time: '02:00' },
    telemetry_interval_minutes: 15,
  },
};

const memory = (min: number, max: number, gc = 'g1', extra: string[] = []) => ({
  min_mb: min,
  max_mb: max,
  metaspace_mb: 256,
  direct_mb: null,
  gc,
  extra_flags: extra,
});

const row = (service: string, tier: string, installed: boolean, min: number, max: number, measured: number | null, gc = 'g1') => ({
  service,
  tier,
  installed,
  memory: memory(min, max, gc),
  estimated_rss_mb: max + 280,
  measured_rss_mb: measured,
  jvm_args: [`-Xms${min}m`, `-Xmx${max}m`, '-XX:MaxMetaspaceSize=256m', gc === 'serial' ? '-XX:+UseSerialGC' : '-XX:+UseG1GC'],
});

export const PLAN = {
  total_ram_mb: 16384,
  reserves: { os_mb: 2048, zentrix_mb: 400, mysql_mb: 4204, other_mb: 600 },
  reserved_total_mb: 7252,
  jvm_budget_mb: 9132,
  allocated_mb: 3840,
  headroom_mb: 5292,
  fits: true,
  auto_tune: true,
  enabled: true,
  exit_on_oom: false,
  services: [
    row('zelv-pacs', 'heavy', true, 256, 1024, 1180),
    row('zelv-orv', 'heavy', true, 256, 1024, 860),
    row('zelv-pelvan', 'standard', true, 192, 768, null),
    row('zelv-auth', 'small', false, 64, 192, null, 'serial'),
  ],
  warnings: [],
};

export const MESSAGES = [
  {
    id: 'm1',
    message_type: 'sa_key',
    priority: 'high',
    subject: 'New service account key',
    body: 'Install the attached certificate.\n<b>not bold</b>',
    attachments: [{ filename: 'hospital-ca.crt', file_url: 'gs://zelv-inbox/m1/hospital-ca.crt', file_size: 1536, mime_type: null }],
    read: false,
    created_at: ago(20),
    created_by: 'support@zelv.example',
  },
  {
    id: 'm2',
    message_type: 'config_update',
    priority: 'normal',
    subject: 'Updated ward settings',
    body: 'Apply the settings below.',
    attachments: [
      { filename: 'wards.json', file_url: 'gs://zelv-inbox/m2/wards.json', file_size: 2_400_000, mime_type: 'application/json' },
      { filename: 'readme.txt', file_url: 'gs://zelv-inbox/m2/readme.txt', file_size: 300, mime_type: 'text/plain' },
    ],
    read: false,
    created_at: ago(200),
    created_by: null,
  },
  {
    id: 'm3',
    message_type: 'newsletter',
    priority: 'critical',
    subject: 'Maintenance window on Sunday',
    body: null,
    attachments: [],
    read: true,
    created_at: ago(3000),
    created_by: null,
  },
];

export const SETTINGS_DATA: Record<string, MockAnswer> = {
  get_config: { value: CONFIG },
  get_daemon_status: {
    value: {
      running: true,
      docker_connected: false,
      api_port: 9090,
      api_url: 'http://127.0.0.1:9090/api/health',
      service_installed: true,
      service_enabled: true,
      service_pid: 4321,
      service_detail: 'active',
      platform: 'systemd',
    },
  },
  get_sync_status: { value: { last_synced: ago(90), pending_count: 2 } },
  check_credentials_file: { value: { exists: true, path: '/var/lib/zentrix/credentials.enc' } },
  get_tls_status: {
    value: {
      configured: true,
      server_ip: '192.168.1.20',
      cert_path: '/var/lib/zentrix/certs/server.crt',
      key_path: '/var/lib/zentrix/certs/server.key',
      ca_download_url: 'http://192.168.1.20:81/zelv-ca.crt',
      client_setup_script_url: 'http://192.168.1.20:81/zelv-secure-setup.bat',
      checked_at: ago(0),
    },
  },
  save_config: { value: null },
  get_messages: { value: MESSAGES },
  mark_message_read: { value: null },
  download_attachment: { value: { success: true, file_path: '/var/lib/zentrix/inbox/hospital-ca.crt', error: null } },
  apply_config_file: { value: { success: true, message: 'Config file applied' } },
  install_certificate: { value: { success: true, message: 'Certificate installed' } },
  get_performance_plan: { value: PLAN },
  save_performance_config: { value: PLAN },
};

export const SETTINGS_EMPTY: Record<string, MockAnswer> = {
  ...SETTINGS_DATA,
  get_config: {
    value: { ...CONFIG, hospital_code: '', server_ip: '', docker_compose_path: '', mysql_password: '', deployment_mode: 'docker', lan: { enabled: false, path: '', binlog_enabled: false }, daemon: null },
  },
  get_daemon_status: { value: { running: false, docker_connected: false, service_installed: false, service_enabled: false, service_pid: null } },
  get_sync_status: { value: { last_synced: null, pending_count: 0 } },
  check_credentials_file: { value: { exists: false, path: '/var/lib/zentrix/credentials.enc' } },
  get_tls_status: { error: 'no certificate' },
  get_messages: { value: [] },
  get_performance_plan: {
    value: {
      ...PLAN,
      allocated_mb: 0,
      headroom_mb: 9132,
      services: PLAN.services.map((s) => ({ ...s, installed: false, measured_rss_mb: null })),
    },
  },
};
