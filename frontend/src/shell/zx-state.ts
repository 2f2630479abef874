import { LitElement, css, html, nothing } from 'lit';
import { theme } from './theme';
import { isRefusal } from '../rules/toast';

// The one way a screen shows that it is loading, has nothing to show, or failed:
//   <zx-state state="loading"></zx-state>
//   <zx-state state="empty" message="No backups yet."></zx-state>
//   <zx-state state="error" message=${text} retry></zx-state>   (fires "retry")
// With state "ready" it shows its slot. An "error" that is a refusal (what a page used
// remotely does not offer) is shown as a plain notice, without "Try again".
export class ZxState extends LitElement {
  static properties = {
    state: { type: String, reflect: true },
    message: { type: String },
    retry: { type: Boolean },
  };
  declare state: 'loading' | 'empty' | 'error' | 'ready';
  declare message: string;
  declare retry: boolean;

  static styles = [
    theme,
    css`
      .box {
        padding: 28px 20px;
        text-align: center;
        color: var(--zx-muted);
        border: 1px dashed var(--zx-line);
        border-radius: 10px;
        background: var(--zx-card);
      }
      .error {
        color: var(--zx-err-ink);
        background: var(--zx-err-bg);
        border: 1px solid #f1b8b8;
      }
      .spinner {
        display: inline-block;
        width: 14px;
        height: 14px;
        margin-right: 8px;
        vertical-align: -2px;
        border: 2px solid var(--zx-line);
        border-top-color: var(--zx-accent);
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
      button {
        margin-top: 12px;
      }
    `,
  ];

  constructor() {
    super();
    this.state = 'loading';
    this.message = '';
    this.retry = false;
  }

  render() {
    switch (this.state) {
      case 'loading':
        return html`<div class="box" role="status" aria-busy="true" aria-live="polite">
          <span class="spinner" aria-hidden="true"></span>${this.message || 'Loading…'}
        </div>`;
      case 'empty':
        return html`<div class="box" role="status">${this.message}</div>`;
      case 'error':
        // What the server the page manages does not offer is no fault and no retry
        // changes it: it is said as a plain notice.
        if (isRefusal(this.message)) return html`<div class="box" role="status">${this.message}</div>`;
        return html`<div class="box error" role="alert">
          <div><strong>Error:</strong> ${this.message}</div>
          ${this.retry
            ? html`<button @click=${() => this.dispatchEvent(new CustomEvent('retry', { bubbles: true, composed: true }))}>
                Try again
              </button>`
            : nothing}
        </div>`;
      default:
        return html`<slot></slot>`;
    }
  }
}
customElements.define('zx-state', ZxState);
