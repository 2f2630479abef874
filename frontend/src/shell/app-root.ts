import { LitElement, css, html, nothing } from 'lit';
import { invokeLocal } from '../bridge/bridge';
import type { CommandActivity } from '../rules/banner';
import { shellConfig, type ShellConfig } from '../rules/config';
import { connection, gateway, notifications } from '../services/app';
import { CommandBanner } from '../services/command-banner';
import { startPoll } from '../services/poll';
import type { RemoteHealth } from '../services/connection';
import type { ClockStatus } from './banners';
import { Guards } from './guards';
import { DEFAULT_PATH, routeFor, type RouteDef } from './routes';
import './banners';
import './toasts';
import './top-bar';
import './zx-state';

const BASE_TITLE = 'Zelv Zentrix';

// The frame of every screen: top bar, banners, the routed screen, toasts, and the
// background polls that keep this server's cloud link alive while the GUI is open.
export class AppRoot extends LitElement {
  static properties = {
    config: { state: true },
    navOpen: { state: true },
    unlocked: { state: true },
    unread: { state: true },
    elevated: { state: true },
    clock: { state: true },
    adminBusy: { state: true },
    clockBusy: { state: true },
    health: { state: true },
    path: { state: true },
    screen: { state: true },
    screenError: { state: true },
    banner: { state: true },
  };
  declare config: ShellConfig | null;
  declare navOpen: boolean;
  declare unlocked: boolean;
  declare unread: number;
  declare elevated: boolean;
  declare clock: ClockStatus | null;
  declare adminBusy: boolean;
  declare clockBusy: boolean;
  declare health: RemoteHealth | null;
  declare path: string;
  declare screen: HTMLElement | null;
  declare screenError: string;
  declare banner: CommandBanner['view'];

  // The page's services, reachable from the root element for the screens' tests.
  readonly connection = connection;
  readonly notifications = notifications;
  readonly gateway = gateway;

  private readonly guards = new Guards({
    isRemote: () => connection.isRemote,
    loadConfig: () => invokeLocal('get_config'),
    loadRemoteConfig: () => gateway.remote.execute('get_config'),
  });
  private readonly commandBanner = new CommandBanner(() => (this.banner = this.commandBanner.view));
  private stops: (() => void)[] = [];
  private navToken = 0;
  private connectionToken = 0;
  private localChecked = false;
  private screenRoute: RouteDef | null = null;

  static styles = css`
    :host {
      display: flex;
      flex-direction: column;
      min-height: 100vh;
    }
    main {
      flex: 1;
      padding: 20px 24px 96px;
      min-width: 0;
    }
    main.full {
      padding: 0;
    }
    main:focus {
      outline: none;
    }
  `;

  constructor() {
    super();
    this.config = null;
    this.navOpen = false;
    this.unlocked = false;
    this.unread = 0;
    this.elevated = true;
    this.clock = null;
    this.adminBusy = false;
    this.clockBusy = false;
    this.health = connection.health;
    this.path = '';
    this.screen = null;
    this.screenError = '';
    this.banner = null;
  }

  connectedCallback(): void {
    super.connectedCallback();
    document.addEventListener('click', this.onLinkClick);
    window.addEventListener('popstate', this.onPopState);
    window.addEventListener('zx-navigate', this.onNavigateEvent as EventListener);
    this.stops.push(
      connection.onChange(() => this.onConnectionChange()),
      connection.onHealth(() => (this.health = connection.health)),
    );
    this.start();
    void this.route(location.pathname);
  }

  disconnectedCallback(): void {
    document.removeEventListener('click', this.onLinkClick);
    window.removeEventListener('popstate', this.onPopState);
    window.removeEventListener('zx-navigate', this.onNavigateEvent as EventListener);
    for (const stop of this.stops.splice(0)) stop();
    this.commandBanner.stop();
    super.disconnectedCallback();
  }

  private start(): void {
    void this.loadConfig();
    this.stops.push(
      startPoll(async () => {
        if (connection.isRemote) {
          this.unread = 0;
          return;
        }
        const count = await invokeLocal<number>('get_unread_count');
        this.unread = typeof count === 'number' ? count : 0;
      }, 60_000),
      startPoll(() => connection.refreshHealth(), 30_000),
    );
    this.localChecks();
    this.stops.push(
      startPoll(async () => {
        const list = await invokeLocal<CommandActivity[]>('get_command_activity');
        if (Array.isArray(list)) this.commandBanner.update(list);
      }, 4_000),
      startPoll(() => (connection.isRemote ? undefined : invokeLocal('process_pending_commands')), 6_000),
      startPoll(() => (connection.isRemote ? undefined : invokeLocal('send_status_heartbeat')), 60_000),
    );
  }

  // Elevation and the clock are asked once, the first time the page manages this machine.
  private localChecks(): void {
    if (this.localChecked || connection.isRemote) return;
    this.localChecked = true;
    invokeLocal<boolean>('is_elevated').then(
      (elevated) => (this.elevated = elevated !== false),
      () => (this.elevated = true),
    );
    invokeLocal<ClockStatus>('check_system_clock').then(
      (clock) => (this.clock = clock),
      () => {},
    );
  }

  private async loadConfig(): Promise<void> {
    const token = this.connectionToken;
    try {
      const answer = connection.isRemote ? await gateway.remote.execute('get_config') : await invokeLocal('get_config');
      if (token !== this.connectionToken) return;
      this.config = shellConfig(answer);
      document.title = this.config.hospitalCode ? `${BASE_TITLE} — ${this.config.hospitalCode}` : BASE_TITLE;
    } catch {
      // The shell works without it: guards and menus fall back as their rules say.
    }
  }

  private onConnectionChange(): void {
    this.connectionToken++;
    this.guards.clear();
    this.config = null;
    document.title = BASE_TITLE;
    if (connection.isRemote) this.unread = 0;
    void this.loadConfig();
    void connection.refreshHealth();
    this.localChecks();
    // The screen shows the other server's data now: build it again.
    if (this.screenRoute) this.screen = document.createElement(this.screenRoute.tag);
  }

  private onPopState = () => void this.route(location.pathname);
  private onNavigateEvent = (event: CustomEvent<string>) => this.go(event.detail);

  private onLinkClick = (event: MouseEvent) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.ctrlKey || event.shiftKey || event.altKey) {
      return;
    }
    const anchor = event.composedPath().find((n): n is HTMLAnchorElement => n instanceof HTMLAnchorElement);
    if (!anchor || anchor.target || anchor.hasAttribute('download')) return;
    const url = new URL(anchor.href, location.href);
    if (url.origin !== location.origin) return;
    event.preventDefault();
    this.go(url.pathname);
  };

  private go(path: string): void {
    if (path !== location.pathname) history.pushState(null, '', path);
    void this.route(path);
  }

  private async route(pathname: string): Promise<void> {
    const token = ++this.navToken;
    let route = routeFor(pathname) ?? routeFor(DEFAULT_PATH)!;
    const visited = new Set<string>();
    for (;;) {
      visited.add(route.path);
      const redirect = await this.guards.check(route);
      if (token !== this.navToken) return;
      if (!redirect) break;
      const next = routeFor(redirect) ?? routeFor(DEFAULT_PATH)!;
      // Guards that send each other back and forth (production mode before setup is
      // complete) stop where the circle closes: the production lock has had its say.
      if (visited.has(next.path)) break;
      route = next;
    }
    if (route.path !== location.pathname) history.replaceState(null, '', route.path);
    this.path = route.path;
    if (this.screenRoute === route && this.screen) return;
    this.screenRoute = route;
    this.screen = null;
    this.screenError = '';
    try {
      await route.load();
    } catch (error) {
      if (token === this.navToken) this.screenError = `Could not load the ${route.title} screen: ${String(error)}`;
      return;
    }
    if (token !== this.navToken) return;
    this.screen = document.createElement(route.tag);
  }

  private async restartAsAdmin(): Promise<void> {
    this.adminBusy = true;
    try {
      await gateway.invoke('restart_as_admin');
    } catch {
      this.adminBusy = false;
    }
  }

  private async recheckClock(): Promise<void> {
    this.clockBusy = true;
    try {
      this.clock = await gateway.invoke<ClockStatus>('check_system_clock');
    } catch {
      // The toast says why; the banner keeps the previous reading.
    } finally {
      this.clockBusy = false;
    }
  }

  private renderScreen() {
    if (this.screenError) return html`<zx-state state="error" .message=${this.screenError}></zx-state>`;
    return this.screen ?? html`<zx-state state="loading"></zx-state>`;
  }

  render() {
    const onConnect = this.path === '/connect';
    const remote = connection.isRemote;
    return html`${onConnect
        ? nothing
        : html`<zx-top-bar
              .hospitalCode=${this.config?.hospitalCode ?? ''}
              .config=${this.config}
              .unlocked=${this.unlocked}
              .navOpen=${this.navOpen}
              .unread=${this.unread}
              .currentPath=${this.path}
              .remoteName=${remote ? (connection.activeServer?.name ?? '') : null}
              .health=${this.health}
              @toggle-nav=${() => (this.navOpen = !this.navOpen)}
              @open-connect=${() => this.go('/connect')}
              @unlock=${() => (this.unlocked = true)}
              @lock=${() => (this.unlocked = false)}
            ></zx-top-bar>
            <zx-banners
              .showAdmin=${!remote && !this.elevated}
              .adminBusy=${this.adminBusy}
              .clock=${remote ? null : this.clock}
              .clockBusy=${this.clockBusy}
              .command=${this.banner}
              @restart-admin=${this.restartAsAdmin}
              @recheck-clock=${this.recheckClock}
            ></zx-banners>`}
      <main id="content" class=${onConnect ? 'full' : ''} tabindex="-1">${this.renderScreen()}</main>
      <zx-toasts></zx-toasts>`;
  }
}
customElements.define('app-root', AppRoot);
