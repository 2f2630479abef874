// Answers of the setup wizard's commands on a new server whose settings are already saved,
// with every prerequisite in place and every step succeeding.
import type { MockAnswer } from '../../src/bridge/mock';

export const SETUP_CONFIG = {
  hospital_code: 'ZMC01',
  server_ip: '192.168.1.20',
  docker_compose_path: '/srv/zelv/docker-compose.yml',
  gcs_credentials_path: null,
  mysql_host: 'localhost',
  mysql_port: 3306,
  mysql_user: 'ops',
  mysql_password: 'rootpw',
  deployment_mode: 'docker',
  zelv_data_path: '/srv/zelv/data',
  setup_completed: false,
  production_mode: false,
  daemon: { port: 9090, api_key: '' },
};

const prereq = (name: string, installed: boolean, version: string | null, required: string | null = null) => ({
  name,
  installed,
  version,
  required_version: required,
  installable: !installed && name === 'MySQL',
});

export const PREREQUISITES = [prereq('Docker', true, '27.3.1'), prereq('Docker Compose', true, '2.29.7'), prereq('MySQL', true, '8.4.2')];
export const MYSQL_MISSING = [prereq('Docker', true, '27.3.1'), prereq('Docker Compose', true, '2.29.7'), prereq('MySQL', false, null, '8.0')];
// The Docker program is there, its engine does not answer.
export const DOCKER_STOPPED = [
  { ...prereq('Docker', true, null), running: false },
  prereq('Docker Compose', true, '2.29.7'),
  prereq('MySQL', true, '8.4.2'),
];

export const DOCKER_STEPS = [
  'setup_check_prerequisites',
  'setup_create_databases',
  'setup_generate_config',
  'setup_pull_images',
  'setup_start_services',
  'setup_health_check',
  'setup_local_domain',
  'setup_seed_database',
  'setup_init_auth',
  'setup_configure_backups',
  'setup_install_daemon',
  'setup_tls',
];
export const NATIVE_STEPS = ['setup_generate_env_files', 'setup_pull_jars', 'setup_start_native_services'];

export const config = (over: Record<string, unknown> = {}): MockAnswer => ({ value: { ...SETUP_CONFIG, ...over } });

export const FOUND_CONTAINERS: MockAnswer = {
  value: {
    found: true,
    containers: [
      { name: 'zelv-orv', image: 'zelv/orv:1.4', status: 'running' },
      { name: 'zelv-pacs', image: 'zelv/pacs:2.0', status: 'running' },
    ],
    compose_path: '/srv/zelv/docker-compose.yml',
    databases: [],
  },
};

export const SETUP_ANSWERS: Record<string, MockAnswer> = {
  get_config: config(),
  save_config: { value: null },
  check_credentials_file: { value: { exists: true, path: '/etc/zelv-zentrix/credentials.enc' } },
  detect_existing_setup: { value: { found: false, containers: [], compose_path: null, databases: [] } },
  detect_environment: { error: 'No env files found' },
  // The whole answer, as the core gives it: Finish opens the dashboard, which reads all of it.
  get_live_at_status: {
    value: {
      hosts: {
        names: { code: 'zmc01', mdns_name: 'zmc01.zelv.local', router_name: 'zmc01.zelv' },
        site_name: 'zelv.local',
        lan_ip: '192.168.1.20',
        hosts_configured: false,
        hosts_path: '/etc/hosts',
      },
      mdns: { running: false, hostname: null, advertised_ip: null },
      hospital_code: 'ZMC01',
    },
  },
  check_prerequisites: { value: PREREQUISITES },
  get_service_modules: { value: { auth: true, orv: true, pacs: true, jomble: false, ostrel: true } },
  mark_setup_completed: { value: null },
  get_tls_status: { value: { configured: true, server_ip: '192.168.1.20', ca_download_url: 'http://192.168.1.20/ca.crt' } },
  setup_reset: { value: 'Deleted docker-compose.yml and 3 env files' },
  ...Object.fromEntries([...DOCKER_STEPS, ...NATIVE_STEPS].map((c) => [c, { value: null }])),
};
