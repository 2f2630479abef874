import { seedTotals, type SeedSection } from './seed-report';

// The settings form: its fields read from a `get_config` answer, their checks, and the
// record Save sends back.

export type ConfigRecord = Record<string, unknown>;

export interface DaemonFields {
  port: string;
  apiKey: string;
  scheduleEnabled: boolean;
  backupTime: string;
  backupType: string;
  intervalHours: string;
  telemetryMinutes: string;
}

export interface SettingsForm {
  hospitalCode: string;
  serverIp: string;
  composePath: string;
  backupEnabled: boolean;
  telemetryEnabled: boolean;
  lanEnabled: boolean;
  lanPath: string;
  lanBinlog: boolean;
  mysqlHost: string;
  mysqlPort: string;
  mysqlUser: string;
  mysqlPassword: string;
  daemon: DaemonFields;
}

// The `daemon` table as zentrix.toml keeps it.
export interface DaemonTable {
  port: number;
  api_key: string;
  backup_schedule: { enabled: boolean; interval_hours: number; backup_type: string; backup_time: string | null };
  telemetry_interval_minutes: number;
}

// What the program runs with while no `daemon` table is stored.
const DAEMON_DEFAULTS: DaemonTable = {
  port: 9090,
  api_key: '',
  backup_schedule: { enabled: true, interval_hours: 24, backup_type: 'full', backup_time: '02:00' },
  telemetry_interval_minutes: 15,
};

const record = (v: unknown): ConfigRecord => (v && typeof v === 'object' && !Array.isArray(v) ? (v as ConfigRecord) : {});
const text = (v: unknown, fallback = ''): string => (typeof v === 'string' ? v : typeof v === 'number' ? String(v) : fallback);
const flag = (v: unknown, fallback = false): boolean => (typeof v === 'boolean' ? v : fallback);

export function formFromConfig(config: ConfigRecord): SettingsForm {
  const lan = record(config.lan);
  const daemon = config.daemon ? record(config.daemon) : (DAEMON_DEFAULTS as unknown as ConfigRecord);
  const schedule = record(daemon.backup_schedule);
  const d = DAEMON_DEFAULTS;
  return {
    hospitalCode: text(config.hospital_code),
    serverIp: text(config.server_ip),
    composePath: text(config.docker_compose_path),
    backupEnabled: flag(config.backup_enabled),
    telemetryEnabled: flag(config.telemetry_enabled),
    lanEnabled: flag(lan.enabled),
    lanPath: text(lan.path),
    lanBinlog: flag(lan.binlog_enabled),
    mysqlHost: text(config.mysql_host),
    mysqlPort: text(config.mysql_port),
    mysqlUser: text(config.mysql_user),
    mysqlPassword: text(config.mysql_password),
    daemon: {
      port: text(daemon.port, String(d.port)),
      apiKey: text(daemon.api_key),
      scheduleEnabled: flag(schedule.enabled, d.backup_schedule.enabled),
      backupTime: schedule.backup_time === null ? '' : text(schedule.backup_time, d.backup_schedule.backup_time ?? ''),
      backupType: text(schedule.backup_type, d.backup_schedule.backup_type),
      intervalHours: text(schedule.interval_hours, String(d.backup_schedule.interval_hours)),
      telemetryMinutes: text(daemon.telemetry_interval_minutes, String(d.telemetry_interval_minutes)),
    },
  };
}

// Field ids of the form, in the order the screen shows them.
export type FieldId = 'mysqlHost' | 'mysqlPort' | 'mysqlUser' | 'daemonPort' | 'backupTime' | 'intervalHours' | 'telemetryMinutes';

const whole = (v: string, min: number, max: number): boolean => /^\d+$/.test(v.trim()) && Number(v) >= min && Number(v) <= max;
const PORT = 'Enter a port from 1 to 65535.';

// Every field whose value the program would refuse or misread, with what to enter.
export function formErrors(form: SettingsForm): Partial<Record<FieldId, string>> {
  const errors: Partial<Record<FieldId, string>> = {};
  if (!form.mysqlHost.trim()) errors.mysqlHost = 'Enter the MySQL host.';
  if (!whole(form.mysqlPort, 1, 65535)) errors.mysqlPort = PORT;
  if (!form.mysqlUser.trim()) errors.mysqlUser = 'Enter the MySQL user.';
  const d = form.daemon;
  if (!whole(d.port, 1, 65535)) errors.daemonPort = PORT;
  if (d.backupTime.trim() && !/^([01]?\d|2[0-3]):[0-5]\d$/.test(d.backupTime.trim())) {
    errors.backupTime = 'Enter the time as HH:MM (24h), or leave it empty.';
  }
  if (!whole(d.intervalHours, 1, 4294967295)) errors.intervalHours = 'Enter a whole number of hours, 1 or more.';
  if (!whole(d.telemetryMinutes, 0, 4294967295)) errors.telemetryMinutes = 'Enter a whole number of minutes (0 = disabled).';
  return errors;
}

// An empty backup time means "no fixed time": the schedule falls back to its interval.
export function daemonTable(d: DaemonFields): DaemonTable {
  const time = d.backupTime.trim();
  return {
    port: Number(d.port.trim()),
    api_key: d.apiKey,
    backup_schedule: {
      enabled: d.scheduleEnabled,
      interval_hours: Number(d.intervalHours.trim()),
      backup_type: d.backupType,
      backup_time: time === '' ? null : time,
    },
    telemetry_interval_minutes: Number(d.telemetryMinutes.trim()),
  };
}

// The record Save sends: the form's own fields only. The core reads it over the stored
// record, so settings this form does not show (setup state, the memory plan, folders)
// keep what another writer stored meanwhile. Secrets go back as they were read unless
// retyped (a remote daemon reads its mask as "keep the stored one").
export function configToSave(form: SettingsForm): ConfigRecord {
  return {
    hospital_code: form.hospitalCode.trim(),
    server_ip: form.serverIp.trim(),
    docker_compose_path: form.composePath.trim(),
    backup_enabled: form.backupEnabled,
    telemetry_enabled: form.telemetryEnabled,
    lan: { enabled: form.lanEnabled, path: form.lanPath.trim(), binlog_enabled: form.lanBinlog },
    mysql_host: form.mysqlHost.trim(),
    mysql_port: Number(form.mysqlPort.trim()),
    mysql_user: form.mysqlUser.trim(),
    mysql_password: form.mysqlPassword,
    daemon: daemonTable(form.daemon),
  };
}

// The toast after a seeding run: its totals over every section.
export function seedToast(sections: SeedSection[]): { ok: boolean; text: string } {
  const { created, errors } = seedTotals({ sections });
  return errors > 0
    ? { ok: false, text: `Seeding finished with ${errors} error(s) — see details below` }
    : { ok: true, text: `Seeding complete — ${created} value(s) created` };
}

// Why the HTTPS step made nothing, from what it answered and the status read after it;
// empty when it did its work. A step that answered without failing may still have made
// nothing: the status read after it says so (`configured` null: the status could not be read).
export function tlsSetupFailure(answer: unknown, configured: boolean | null): string {
  if (answer && typeof answer === 'object') {
    const a = answer as { success?: unknown; ok?: unknown; message?: unknown; error?: unknown };
    if (a.success === false || a.ok === false) {
      const why = typeof a.message === 'string' && a.message ? a.message : typeof a.error === 'string' ? a.error : '';
      return why || 'the step reported a failure.';
    }
  }
  if (configured === false) return 'no certificate was made.';
  return '';
}

// What "Pull from Cloud" did, said once it is done. On the server the program also takes
// the record's deployment mode, server IP and data folder into its settings; the daemon's
// route a remote page uses only reads the record.
export function pullNotice(remote: boolean, hospitalName: string): string {
  const name = hospitalName ? ` (${hospitalName})` : '';
  return remote
    ? `Read the hospital details from the cloud record${name}. The server's settings were not changed: pull on the server itself to take the cloud's deployment mode, server IP and data folder.`
    : `Pulled from the cloud record${name}: its deployment mode, server IP and data folder are in the settings where they were valid.`;
}
