// The few settings the shell itself acts on, read from a `get_config` answer.
export interface ShellConfig {
  hospitalCode: string;
  deploymentMode: 'docker' | 'native';
  productionMode: boolean;
  setupCompleted: boolean;
}

export function shellConfig(answer: unknown): ShellConfig {
  const c = (answer && typeof answer === 'object' ? answer : {}) as Record<string, unknown>;
  return {
    hospitalCode: typeof c.hospital_code === 'string' ? c.hospital_code.trim() : '',
    deploymentMode: c.deployment_mode === 'native' ? 'native' : 'docker',
    productionMode: c.production_mode === true,
    setupCompleted: c.setup_completed === true,
  };
}

export type AdvancedState = 'shown' | 'unlockable' | 'none';

export interface MenuEntry {
  label: string;
  path: string;
}

// Configuration screens show before setup is done, or once unlocked; never in production.
export function advancedState(config: ShellConfig | null, unlocked: boolean): AdvancedState {
  const production = config?.productionMode ?? false;
  const setupDone = config?.setupCompleted ?? false;
  if (production) return 'none';
  if (!setupDone || unlocked) return 'shown';
  return 'unlockable';
}

export function advancedEntries(config: ShellConfig | null): MenuEntry[] {
  const entries: MenuEntry[] = [
    { label: 'Settings', path: '/settings' },
    { label: 'Setup', path: '/setup' },
    { label: 'Software', path: '/software' },
    { label: 'Auth Config', path: '/auth-config' },
    { label: 'Compose', path: '/compose' },
    { label: 'Master data', path: '/master-data' },
    { label: 'Shell', path: '/remote-shell' },
  ];
  return config?.deploymentMode === 'native' ? entries.filter((e) => e.path !== '/compose') : entries;
}
