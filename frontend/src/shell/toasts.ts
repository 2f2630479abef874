import { LitElement, css, html, nothing } from 'lit';
import { notifications } from '../services/app';
import type { NotificationService, Toast } from '../services/notifications';
import { closeIcon } from './icons';
import { theme } from './theme';

// Toasts stack in the bottom-right corner. The region is announced politely; a critical
// toast is an alert and stays until dismissed. Esc dismisses the toast that has focus.
export class ToastStack extends LitElement {
  static properties = { toasts: { state: true } };
  declare toasts: Toast[];
  service: NotificationService = notifications;
  private unsubscribe: (() => void) | null = null;

  static styles = [
    theme,
    css`
      .stack {
        position: fixed;
        right: 16px;
        bottom: 16px;
        z-index: 50;
        display: flex;
        flex-direction: column;
        gap: 8px;
        width: min(380px, calc(100vw - 32px));
        pointer-events: none;
      }
      .toast {
        pointer-events: auto;
        display: flex;
        align-items: flex-start;
        gap: 10px;
        padding: 10px 10px 10px 14px;
        border-radius: 8px;
        border-left: 5px solid;
        background: var(--zx-card);
        box-shadow: 0 6px 20px rgba(0, 0, 0, 0.18);
        overflow-wrap: anywhere;
      }
      .toast .sev {
        font-weight: 700;
        margin-right: 4px;
      }
      .message {
        flex: 1;
      }
      .success {
        border-color: var(--zx-green);
        background: var(--zx-ok-bg);
        color: var(--zx-ok-ink);
      }
      .warning {
        border-color: #d39a00;
        background: var(--zx-warn-bg);
        color: var(--zx-warn-ink);
      }
      .error {
        border-color: var(--zx-red);
        background: var(--zx-err-bg);
        color: var(--zx-err-ink);
      }
      .critical {
        border-color: #8a1616;
        background: #8a1616;
        color: #fff;
      }
      .critical button:focus-visible {
        outline-color: var(--zx-focus-on-dark);
      }
      button {
        flex: none;
        display: inline-flex;
        align-items: center;
        justify-content: center;
        width: 28px;
        min-height: 28px;
        padding: 0;
        background: transparent;
        border-color: transparent;
        color: inherit;
      }
    `,
  ];

  constructor() {
    super();
    this.toasts = [];
  }

  connectedCallback(): void {
    super.connectedCallback();
    const service = this.service;
    this.unsubscribe = service.onChange(() => (this.toasts = service.toasts));
    this.toasts = service.toasts;
  }

  disconnectedCallback(): void {
    this.unsubscribe?.();
    super.disconnectedCallback();
  }

  private dismiss(id: number): void {
    this.service.dismiss(id);
  }

  render() {
    const label = { success: 'Done:', warning: 'Warning:', error: 'Error:', critical: 'Critical:' };
    const item = (t: Toast) => html`<div
      class="toast ${t.severity}"
      data-severity=${t.severity}
      data-toast-id=${t.id}
      role=${t.severity === 'critical' ? 'alert' : nothing}
      @keydown=${(e: KeyboardEvent) => e.key === 'Escape' && this.dismiss(t.id)}
    >
      <span class="message"><span class="sev">${label[t.severity]}</span>${t.message}</span>
      <button aria-label="Dismiss notification" title="Dismiss" @click=${() => this.dismiss(t.id)}>${closeIcon}</button>
    </div>`;
    return html`<div class="stack" role="region" aria-live="polite" aria-relevant="additions text" aria-label="Notifications">
      ${this.toasts.map(item)}
    </div>`;
  }
}
customElements.define('zx-toasts', ToastStack);
