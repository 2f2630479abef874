// The records the screens receive from the core's commands.

export interface ServiceInfo {
  name: string;
  container_name: string;
  image: string;
  status: string;
  health: string | null;
  ports: string[];
  uptime: string | null;
  health_response_ms: number | null;
  detail: string | null;
  infra: boolean;
}

// One JAR of a native service, as its manifest records it.
export interface JarEntry {
  file: string;
  short_sha: string;
  built_at: string;
  java_version: string;
  size_mb: number;
  downloaded_at: string;
}

// A native service's builds: the one that runs, a downloaded one waiting to be installed,
// and those that ran before, newest first.
export interface JarManifest {
  service: string;
  active: JarEntry | null;
  pending: JarEntry | null;
  history: JarEntry[];
  updated_at: string;
}

// A process that holds a file open; `name` is empty when it has exited meanwhile.
export interface LockingProcess {
  pid: number;
  name: string;
}

export interface BackupRecord {
  id: string;
  type: 'full' | 'partial';
  status: 'completed' | 'failed' | 'in_progress';
  size_mb: number;
  created_at: string;
  uploaded: boolean;
  lan_copied: boolean;
  error?: string;
  size_bytes: number;
}

export interface BackupResult {
  success: boolean;
  backup_id: string;
  size_mb: number;
  size_bytes?: number; // exact; missing from an older daemon
  duration_seconds: number;
}

export interface NetworkStatus {
  connected: boolean;
  latency_ms: number | null;
  gcp_reachable: boolean;
  gcp_latency_ms: number | null;
  checked_at?: string;
  download_mbps?: number | null;
  upload_mbps?: number | null;
}

export interface SystemInfo {
  os: string;
  arch: string;
  hostname: string;
  cpu_cores: number;
  total_ram_gb: number;
  disk_free_gb: number;
}

export interface TelemetrySnapshot {
  timestamp: string;
  cpu_percent: number;
  ram_gb: number;
  disk_percent: number;
}

// `site_name` is the local name the local-domain setup step maps on this server.
export interface LiveAtStatus {
  hosts?: { lan_ip?: string | null; hosts_configured?: boolean; hosts_path?: string; site_name?: string };
  mdns?: { running?: boolean; hostname?: string | null; advertised_ip?: string | null };
  hospital_code?: string;
}

// The application services: neither infra rows nor the DICOM viewer bundle.
export const isAppService = (s: ServiceInfo): boolean => !s.infra && s.name !== 'brindle' && s.name !== 'zelv-brindle';

// The web bundles: natively they are pulled whole (`pull_single_jar`), and they have no
// versioned JAR to download (`download_service_jar` takes the module services only).
const WEB_BUNDLES: readonly string[] = ['zelv-ostrel', 'brindle'];
export const isWebBundle = (service: string): boolean => WEB_BUNDLES.includes(service);

// "get_deployment_mode" answers the mode's name; any spelling of "native" means native.
export const isNative = (mode: unknown): boolean => String(mode).toLowerCase() === 'native';
