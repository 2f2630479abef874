import { displayName } from './display';

// The compose editor's template variables: the placeholders the operator fills before the
// values are written into the compose file and the env files.

export interface TemplateVariable {
  key: string;
  label: string;
  initial: string;
  secret?: boolean;
}

const tag = (service: string, name: string): TemplateVariable => ({ key: `${service}_tag`, label: `${name} Tag`, initial: 'latest' });

export const TEMPLATE_VARIABLES: readonly TemplateVariable[] = [
  { key: 'hospital_code', label: 'Hospital Code', initial: '' },
  { key: 'hospital_name', label: 'Hospital Name', initial: '' },
  { key: 'hospital_line2', label: 'Address Line 2', initial: '' },
  { key: 'hospital_line3', label: 'Address Line 3', initial: '' },
  { key: 'hospital_reg_no', label: 'Registration No.', initial: '' },
  // No logo address is known to this program: the operator gives the hospital's own.
  { key: 'hospital_logo_url', label: 'Logo URL', initial: '' },
  { key: 'barcode_prefix_inventory', label: 'Inventory Prefix', initial: '' },
  { key: 'barcode_prefix_ppin', label: 'PPIN Prefix', initial: '' },
  { key: 'barcode_prefix_pathology', label: 'Pathology Prefix', initial: '' },
  { key: 'employee_prefix', label: 'Employee Prefix', initial: 'EMP' },
  { key: 'barcode_prefix_sale', label: 'Sale Invoice Prefix', initial: '2526S' },
  { key: 'barcode_prefix_return', label: 'Return Invoice Prefix', initial: '2526R' },
  { key: 'server_ip', label: 'Server IP', initial: '' },
  { key: 'mysql_password', label: 'MySQL Password', initial: '', secret: true },
  tag('auth', 'Auth'),
  tag('pelvan', 'Pelvan'),
  tag('orv', 'ORV'),
  tag('pacs', 'PACS'),
  tag('jomble', 'Jomble'),
  tag('comm', 'Comm'),
  tag('realtime', 'Realtime'),
  tag('tarvik', 'Tarvik'),
  tag('bridge', 'Bridge'),
  tag('integration', 'Integration'),
  tag('ostrel', 'Ostrel'),
];

export type Variables = Record<string, string>;

export const initialVariables = (): Variables => Object.fromEntries(TEMPLATE_VARIABLES.map((v) => [v.key, v.initial]));

// What the server's settings already know: its code, address and database password.
export function variablesFromConfig(vars: Variables, config: unknown): Variables {
  const c = (config && typeof config === 'object' ? config : {}) as Record<string, unknown>;
  const next = { ...vars };
  for (const key of ['hospital_code', 'server_ip', 'mysql_password']) {
    if (typeof c[key] === 'string') next[key] = c[key];
  }
  return next;
}

// The barcode prefixes of a fresh hospital: inventory and PPIN from its code, the rest
// back to their defaults.
export function populateDefaults(vars: Variables): Variables {
  const code = (vars.hospital_code ?? '').trim();
  const prefix = code ? code.slice(0, 3).toUpperCase() : 'XXX';
  const initial = initialVariables();
  const next: Variables = { ...vars, barcode_prefix_inventory: prefix, barcode_prefix_ppin: prefix };
  for (const key of ['barcode_prefix_pathology', 'employee_prefix', 'barcode_prefix_sale', 'barcode_prefix_return']) {
    next[key] = initial[key];
  }
  return next;
}

const MODULE_LABELS: Record<string, string> = {
  auth: 'Auth',
  pelvan: 'Pelvan (Backend)',
  orv: 'ORV',
  pacs: 'PACS (Radiology)',
  jomble: 'Pathology (Jomble)',
  comm: 'Communication (Comm)',
  realtime: 'Realtime',
  tarvik: 'Pharmacy (Tarvik)',
  bridge: 'Bridge',
  integration: 'Integration',
  ostrel: 'Ostrel (Frontend)',
  brindle: 'DICOM Viewer (brindle)',
};

export const moduleLabel = (key: string): string => MODULE_LABELS[key] ?? displayName(key);

export type Modules = Record<string, boolean>;

export const enabledModules = (modules: Modules): string[] => Object.keys(modules).filter((k) => modules[k] === true);

// The line under the editor: where the compose text came from and what was fetched.
export function composeStatus(fragmentsDownloaded: number, enabled: number, envDownloaded: number): string {
  const assembled =
    fragmentsDownloaded > 0
      ? `Downloaded ${fragmentsDownloaded} fragments, assembled from ${enabled} services`
      : `Assembled from ${enabled} service fragments`;
  return envDownloaded > 0 ? `${assembled} | ${envDownloaded} env files downloaded` : assembled;
}
