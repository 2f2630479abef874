import { LitElement, css, html, nothing } from 'lit';
import { unreadBadge } from '../rules/badge';
import type { ShellConfig } from '../rules/config';
import type { RemoteHealth } from '../services/connection';
import './advanced-menu';
import './zelv-logo';
import { closeIcon, menuIcon, swapIcon } from './icons';
import { theme } from './theme';

export const NAV_ENTRIES = [
  { label: 'Dashboard', path: '/dashboard' },
  { label: 'Services', path: '/services' },
  { label: 'Logs', path: '/logs' },
  { label: 'Backups', path: '/backups' },
  { label: 'Alerts', path: '/alerts' },
  { label: 'Inbox', path: '/inbox' },
  { label: 'Performance', path: '/performance' },
  { label: 'Updates', path: '/updates' },
] as const;

export class TopBar extends LitElement {
  static properties = {
    hospitalCode: { attribute: false },
    config: { attribute: false },
    unlocked: { type: Boolean },
    navOpen: { type: Boolean },
    unread: { type: Number },
    currentPath: { attribute: false },
    remoteName: { attribute: false },
    health: { attribute: false },
  };
  declare hospitalCode: string;
  declare config: ShellConfig | null;
  declare unlocked: boolean;
  declare navOpen: boolean;
  declare unread: number;
  declare currentPath: string;
  declare remoteName: string | null;
  declare health: RemoteHealth | null;

  static styles = [
    theme,
    css`
      header {
        display: flex;
        flex-wrap: wrap;
        align-items: center;
        gap: 8px 14px;
        padding: 8px 16px;
        background: var(--zx-bar);
        color: var(--zx-bar-ink);
      }
      :focus-visible {
        outline-color: var(--zx-focus-on-dark);
      }
      .brand {
        display: flex;
        align-items: center;
        gap: 10px;
        min-width: 0;
      }
      .hospital {
        font-family: var(--zx-head-font);
        font-weight: 700;
        font-size: 17px;
        white-space: nowrap;
        overflow: hidden;
        text-overflow: ellipsis;
        max-width: 260px;
      }
      .red-dot {
        display: inline-block;
        width: 8px;
        height: 8px;
        border-radius: 50%;
        background: var(--zx-red);
        margin-left: 4px;
        vertical-align: 2px;
      }
      .middle {
        flex: 1 1 0;
        min-width: 0;
        display: flex;
        flex-wrap: wrap;
        align-items: center;
        gap: 6px;
      }
      nav ul {
        display: flex;
        flex-wrap: wrap;
        gap: 2px;
        list-style: none;
        margin: 0;
        padding: 0;
      }
      nav a {
        display: inline-flex;
        align-items: center;
        gap: 6px;
        padding: 6px 10px;
        border-radius: 6px;
        color: var(--zx-bar-ink);
        text-decoration: none;
        font-weight: 600;
        font-size: 14px;
      }
      nav a:hover {
        background: rgba(255, 255, 255, 0.12);
      }
      nav a[aria-current='page'] {
        background: rgba(255, 255, 255, 0.2);
        box-shadow: inset 0 -2px 0 #7fd6da;
      }
      .badge {
        background: var(--zx-red);
        color: #fff;
        border-radius: 10px;
        padding: 0 6px;
        font-size: 12px;
        line-height: 18px;
        font-weight: 700;
      }
      .end {
        display: flex;
        align-items: center;
        gap: 8px;
        margin-left: auto;
      }
      .chip {
        display: inline-flex;
        align-items: center;
        gap: 8px;
        max-width: 240px;
        border-radius: 16px;
        background: rgba(255, 255, 255, 0.1);
        border-color: rgba(255, 255, 255, 0.35);
        color: var(--zx-bar-ink);
        font-weight: 600;
        font-size: 14px;
        padding: 4px 12px;
      }
      .chip .name {
        white-space: nowrap;
        overflow: hidden;
        text-overflow: ellipsis;
      }
      .chip .state {
        font-weight: 500;
        color: #ffc9c9;
        white-space: nowrap;
      }
      .status-dot {
        flex: none;
        width: 10px;
        height: 10px;
        border-radius: 50%;
        background: var(--zx-grey);
        box-shadow: 0 0 0 2px rgba(255, 255, 255, 0.25);
      }
      .status-dot.up {
        background: #38c172;
      }
      .status-dot.down {
        background: #f25555;
      }
      .menu-button {
        display: inline-flex;
        align-items: center;
        justify-content: center;
        width: 36px;
        padding: 0;
        background: transparent;
        color: var(--zx-bar-ink);
        border-color: rgba(255, 255, 255, 0.35);
      }
      .menu-button svg {
        width: 20px;
        height: 20px;
      }
    `,
  ];

  constructor() {
    super();
    this.hospitalCode = '';
    this.config = null;
    this.unlocked = false;
    this.navOpen = false;
    this.unread = 0;
    this.currentPath = '';
    this.remoteName = null;
    this.health = null;
  }

  // Set when the menu is opened from the keyboard: focus goes to its first link once shown.
  private focusMenu = false;

  private toggleNav(event: MouseEvent): void {
    // A click from Enter or Space carries no pointer detail.
    this.focusMenu = !this.navOpen && event.detail === 0;
    this.emit('toggle-nav');
  }

  protected updated(changed: Map<string, unknown>): void {
    if (!changed.has('navOpen') || !this.focusMenu) return;
    this.focusMenu = false;
    if (this.navOpen) this.renderRoot.querySelector<HTMLElement>('#main-nav a')?.focus();
  }

  private emit(name: string): void {
    this.dispatchEvent(new CustomEvent(name, { bubbles: true, composed: true }));
  }

  private renderChip() {
    const remote = this.remoteName !== null;
    const state = !remote ? 'local' : this.health === null ? 'checking' : this.health.reachable ? 'up' : 'down';
    const stateText = { local: 'this machine', checking: 'checking', up: 'reachable', down: 'unreachable' }[state];
    return html`<button
      class="chip"
      title=${remote
        ? 'Connected to a remote daemon — click to manage'
        : 'Managing this machine — click to connect to a remote server'}
      @click=${() => this.emit('open-connect')}
    >
      <span class="status-dot ${state}" aria-hidden="true"></span>
      <span class="name">${remote ? this.remoteName : 'Local'}</span>
      ${state === 'down' ? html`<span class="state">unreachable</span>` : html`<span class="sr-only">(${stateText})</span>`}
      ${swapIcon}
    </button>`;
  }

  render() {
    const badge = unreadBadge(this.unread);
    return html`<header>
      <div class="brand">
        <zelv-logo></zelv-logo>
        <span class="hospital">${this.hospitalCode || 'Zelv Zentrix'}<span class="red-dot" aria-hidden="true"></span></span>
      </div>
      <div class="middle">
        ${this.navOpen
          ? html`<nav id="main-nav" aria-label="Main">
                <ul>
                  ${NAV_ENTRIES.map(
                    (entry) =>
                      html`<li>
                        <a href=${entry.path} aria-current=${entry.path === this.currentPath ? 'page' : nothing}
                          >${entry.label}${entry.path === '/inbox' && badge
                            ? html`<span class="badge"
                                ><span aria-hidden="true">${badge}</span><span class="sr-only">${badge} unread</span></span
                              >`
                            : nothing}</a
                        >
                      </li>`,
                  )}
                </ul>
              </nav>
              <zx-advanced-menu .config=${this.config} .unlocked=${this.unlocked} .currentPath=${this.currentPath}></zx-advanced-menu>`
          : nothing}
      </div>
      <div class="end">
        ${this.renderChip()}
        <button
          class="menu-button"
          title=${this.navOpen ? 'Hide menu' : 'Show menu'}
          aria-label=${this.navOpen ? 'Hide menu' : 'Show menu'}
          aria-expanded=${this.navOpen ? 'true' : 'false'}
          aria-controls=${this.navOpen ? 'main-nav' : nothing}
          @click=${this.toggleNav}
        >
          ${this.navOpen ? closeIcon : menuIcon}
        </button>
      </div>
    </header>`;
  }
}
customElements.define('zx-top-bar', TopBar);
