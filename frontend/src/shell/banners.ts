import { LitElement, css, html, nothing } from 'lit';
import type { BannerView } from '../rules/banner';
import { alertIcon, checkIcon, clockIcon, shieldIcon } from './icons';
import { theme } from './theme';

export interface ClockStatus {
  checked?: boolean;
  ok?: boolean;
  message?: string;
  timezone_offset?: string;
}

// The banners above every screen: elevation, clock, and the latest cloud command.
export class ShellBanners extends LitElement {
  static properties = {
    showAdmin: { type: Boolean },
    adminBusy: { type: Boolean },
    clock: { attribute: false },
    clockBusy: { type: Boolean },
    command: { attribute: false },
  };
  declare showAdmin: boolean;
  declare adminBusy: boolean;
  declare clock: ClockStatus | null;
  declare clockBusy: boolean;
  declare command: BannerView | null;

  static styles = [
    theme,
    css`
      :host {
        display: block;
      }
      .banner {
        display: flex;
        align-items: center;
        flex-wrap: wrap;
        gap: 8px 12px;
        padding: 8px 16px;
        border-bottom: 1px solid rgba(0, 0, 0, 0.08);
        font-weight: 500;
      }
      .banner svg {
        flex: none;
      }
      .text {
        flex: 1 1 320px;
        min-width: 0;
        overflow-wrap: anywhere;
      }
      .warn {
        background: var(--zx-warn-bg);
        color: var(--zx-warn-ink);
      }
      .running {
        background: var(--zx-run-bg);
        color: var(--zx-run-ink);
      }
      .done {
        background: var(--zx-ok-bg);
        color: var(--zx-ok-ink);
      }
      .failed {
        background: var(--zx-err-bg);
        color: var(--zx-err-ink);
      }
      .info {
        background: #eef1f4;
        color: var(--zx-ink);
      }
      .spinner {
        flex: none;
        width: 12px;
        height: 12px;
        border: 2px solid rgba(20, 62, 102, 0.25);
        border-top-color: var(--zx-run-ink);
        border-radius: 50%;
        animation: spin 0.9s linear infinite;
      }
      @keyframes spin {
        to {
          transform: rotate(360deg);
        }
      }
      @media (prefers-reduced-motion: reduce) {
        .spinner {
          animation: none;
        }
      }
    `,
  ];

  constructor() {
    super();
    this.showAdmin = false;
    this.adminBusy = false;
    this.clock = null;
    this.clockBusy = false;
    this.command = null;
  }

  private emit(name: string): void {
    this.dispatchEvent(new CustomEvent(name, { bubbles: true, composed: true }));
  }

  private renderCommand(view: BannerView) {
    const icon =
      view.style === 'running'
        ? html`<span class="spinner" aria-hidden="true"></span>`
        : view.style === 'done'
          ? checkIcon
          : view.style === 'failed'
            ? alertIcon
            : nothing;
    return html`<div class="banner command ${view.style}" role="status" data-command-id=${view.entry.id}>
      ${icon}<span class="text">${view.text}</span>
    </div>`;
  }

  render() {
    const clock = this.clock;
    const clockWrong = clock && clock.checked === true && clock.ok === false;
    return html`${this.showAdmin
      ? html`<div class="banner warn admin" role="region" aria-label="Administrator">
          ${shieldIcon}
          <span class="text">
            Not running as administrator — installing services, MySQL, and certificates need elevation.
          </span>
          <button ?disabled=${this.adminBusy} @click=${() => this.emit('restart-admin')}>
            ${this.adminBusy ? 'Restarting…' : 'Restart as Admin'}
          </button>
        </div>`
      : nothing}
    ${clockWrong
      ? html`<div class="banner warn clock" role="region" aria-label="System clock">
          ${clockIcon}
          <span class="text"
            >${clock.message ?? ''} (offset ${clock.timezone_offset ?? ''}) — turn on automatic time sync:
            <code>sudo timedatectl set-ntp true</code>.</span
          >
          <button ?disabled=${this.clockBusy} @click=${() => this.emit('recheck-clock')}>
            ${this.clockBusy ? 'Checking…' : 'Re-check'}
          </button>
        </div>`
      : nothing}
    ${this.command ? this.renderCommand(this.command) : nothing}`;
  }
}
customElements.define('zx-banners', ShellBanners);
