// Path → screen. Each screen's script is fetched when its route is first visited.
export interface RouteDef {
  path: string;
  tag: string;
  title: string;
  setupGuard: boolean;
  productionGuard: boolean;
  load: () => Promise<unknown>;
}

const screen = (
  path: string,
  tag: string,
  title: string,
  load: () => Promise<unknown>,
  guards: { setup?: boolean; production?: boolean } = { setup: true },
): RouteDef => ({ path, tag, title, load, setupGuard: !!guards.setup, productionGuard: !!guards.production });

const config = { setup: true, production: true };

export const ROUTES: readonly RouteDef[] = [
  screen('/connect', 'zx-connect-screen', 'Connect', () => import('../screens/connect-screen'), {}),
  screen('/dashboard', 'zx-dashboard-screen', 'Dashboard', () => import('../screens/dashboard-screen')),
  screen('/services', 'zx-services-screen', 'Services', () => import('../screens/services-screen')),
  screen('/logs', 'zx-logs-screen', 'Logs', () => import('../screens/logs-screen')),
  screen('/backups', 'zx-backups-screen', 'Backups', () => import('../screens/backups-screen')),
  screen('/alerts', 'zx-alerts-screen', 'Alerts', () => import('../screens/alerts-screen')),
  screen('/inbox', 'zx-inbox-screen', 'Inbox', () => import('../screens/inbox-screen')),
  screen('/performance', 'zx-performance-screen', 'Performance', () => import('../screens/performance-screen')),
  screen('/updates', 'zx-updates-screen', 'Updates', () => import('../screens/updates-screen')),
  screen('/software', 'zx-software-screen', 'Software', () => import('../screens/software-screen')),
  screen('/remote-shell', 'zx-remote-shell-screen', 'Shell', () => import('../screens/remote-shell-screen'), config),
  screen('/settings', 'zx-settings-screen', 'Settings', () => import('../screens/settings-screen'), config),
  screen('/setup', 'zx-setup-screen', 'Setup', () => import('../screens/setup-screen'), config),
  screen('/auth-config', 'zx-auth-config-screen', 'Auth Config', () => import('../screens/auth-config-screen'), config),
  screen('/compose', 'zx-compose-screen', 'Compose', () => import('../screens/compose-screen'), config),
  screen('/master-data', 'zx-master-data-screen', 'Master data', () => import('../screens/master-data-screen'), config),
];

export const DEFAULT_PATH = '/dashboard';

// The route of a location path; the empty path and unknown paths lead to the dashboard.
export function routeFor(pathname: string): RouteDef | null {
  const path = pathname === '/index.html' ? '/' : pathname.replace(/\/+$/, '') || '/';
  return ROUTES.find((r) => r.path === path) ?? null;
}
