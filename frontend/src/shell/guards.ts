import { shellConfig, type ShellConfig } from '../rules/config';
import type { RouteDef } from './routes';

export interface GuardDeps {
  isRemote: () => boolean;
  loadConfig: () => Promise<unknown>; // this machine's get_config
  loadRemoteConfig: () => Promise<unknown>; // the active remote server's get_config
}

// The two navigation guards. Their memory (setup seen completed) lasts until the
// connection changes.
export class Guards {
  private setupSeen = false;

  constructor(private readonly deps: GuardDeps) {}

  clear(): void {
    this.setupSeen = false;
  }

  private async config(remote = false): Promise<ShellConfig | null> {
    try {
      return shellConfig(await (remote ? this.deps.loadRemoteConfig() : this.deps.loadConfig()));
    } catch {
      return null; // a failing call lets the navigation through
    }
  }

  // The path to go to instead, or null to let the navigation through.
  async check(route: RouteDef): Promise<string | null> {
    if (route.setupGuard && route.path !== '/setup' && !this.setupSeen && !this.deps.isRemote()) {
      const config = await this.config();
      if (config && !config.setupCompleted) return '/setup';
      if (config) this.setupSeen = true;
    }
    if (route.productionGuard && !this.deps.isRemote()) {
      const config = await this.config();
      if (config?.productionMode) return '/dashboard';
      if (config && route.path === '/compose' && config.deploymentMode === 'native') return '/dashboard';
    }
    // A remote session passes the production lock, but a native server has no compose
    // deployment to edit, whichever machine it is.
    if (route.path === '/compose' && this.deps.isRemote()) {
      const config = await this.config(true);
      if (config?.deploymentMode === 'native') return '/dashboard';
    }
    return null;
  }
}
