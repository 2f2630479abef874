import { LitElement, css, html, nothing } from 'lit';
import { gateway, notifications } from '../services/app';
import { categoryLabel } from '../rules/display';
import { countAlerts, sortAlerts, type Alert } from '../rules/alerts';
import { screenStyles } from './parts';

// Letters in a coloured disc: every font of the page has them.
const ICON: Record<string, string> = { critical: '!', warning: '!', info: 'i' };
const when = (t: string | null) => {
  const d = t ? new Date(t) : null;
  return d && !Number.isNaN(d.getTime()) ? d.toLocaleString() : '';
};

export class AlertsScreen extends LitElement {
  static properties = {
    alerts: { state: true },
    error: { state: true },
    loading: { state: true },
    showResolved: { state: true },
    acking: { state: true },
    progress: { state: true },
  };
  declare alerts: Alert[] | null;
  declare error: string;
  declare loading: boolean;
  declare showResolved: boolean;
  declare acking: Set<string>;
  declare progress: { done: number; of: number } | null;

  static styles = [
    ...screenStyles,
    css`
      .card {
        display: grid;
        grid-template-columns: auto 1fr auto;
        gap: 10px;
        align-items: start;
      }
      .card.critical {
        border-left: 4px solid #c62828;
      }
      .card.warning {
        border-left: 4px solid #d79a00;
      }
      .icon {
        display: inline-flex;
        align-items: center;
        justify-content: center;
        width: 26px;
        height: 26px;
        border-radius: 50%;
        font-weight: 800;
        color: #fff;
        background: #51606e;
      }
      .critical .icon {
        background: #c62828;
      }
      .warning .icon {
        background: #8a6100;
      }
      .counter .n {
        font-size: 22px;
        font-weight: 700;
      }
      .message {
        overflow-wrap: anywhere;
      }
    `,
  ];

  constructor() {
    super();
    this.alerts = null;
    this.error = '';
    this.loading = false;
    this.showResolved = false;
    this.acking = new Set();
    this.progress = null;
  }

  connectedCallback(): void {
    super.connectedCallback();
    this.load();
  }

  // A failed refresh keeps the list that was shown.
  async load() {
    this.loading = true;
    try {
      this.alerts = sortAlerts((await gateway.invoke<Alert[]>('get_alerts')) ?? []);
      this.error = '';
    } catch (e) {
      this.error = String(e);
    } finally {
      this.loading = false;
    }
  }

  private mark(id: string) {
    const at = new Date().toISOString();
    this.alerts = (this.alerts ?? []).map((a) => (a.id === id ? { ...a, acknowledged: true, acknowledged_at: at } : a));
  }

  private async ack(a: Alert, toast = true): Promise<boolean> {
    this.acking = new Set(this.acking).add(a.id);
    try {
      await (toast ? gateway.invoke('acknowledge_alert', { alertId: a.id }) : gateway.invokeSilent('acknowledge_alert', { alertId: a.id }));
      this.mark(a.id);
      if (toast) notifications.success('Alert acknowledged');
      return true;
    } catch {
      return false;
    } finally {
      const next = new Set(this.acking);
      next.delete(a.id);
      this.acking = next;
    }
  }

  private async ackAll() {
    const open = (this.alerts ?? []).filter((a) => !a.acknowledged);
    if (!open.length || this.progress) return;
    this.progress = { done: 0, of: open.length };
    for (const a of open) {
      await this.ack(a, false);
      this.progress = { done: this.progress.done + 1, of: open.length };
    }
    this.progress = null;
    notifications.success(`Acknowledged ${open.length} alerts`);
  }

  render() {
    const all = this.alerts;
    const counts = countAlerts(all ?? []);
    const shown = (all ?? []).filter((a) => this.showResolved || !a.resolved);
    const unacked = (all ?? []).filter((a) => !a.acknowledged).length;
    const counter = (label: string, n: number, cls: string) =>
      html`<div class="panel counter"><div class="muted">${label}</div><div class="n ${cls}">${n}</div></div>`;
    let body;
    if (all === null && !this.error) body = html`<zx-state state="loading"></zx-state>`;
    else if (all === null) body = html`<zx-state state="error" .message=${this.error} retry @retry=${() => this.load()}></zx-state>`;
    else if (shown.length === 0) body = html`<zx-state state="empty" message="No alerts — All systems are running normally"></zx-state>`;
    else
      body = html`<ul class="plain" aria-label="Alerts">
        ${shown.map(
          (a) => html`<li class="panel card ${a.severity}">
            <span class="icon" role="img" aria-label=${a.severity}>${ICON[a.severity] ?? ICON.info}</span>
            <div>
              <strong>${a.title}</strong> <span class="chip">${categoryLabel(a.category)}</span>
              ${a.resolved ? html`<span class="chip ok">Resolved</span>` : a.acknowledged ? html`<span class="chip">Acknowledged</span>` : nothing}
              <div class="message">${a.message}</div>
              <div class="muted">
                Raised ${when(a.created_at)}${a.acknowledged_at ? ` · acknowledged ${when(a.acknowledged_at)}` : ''}${a.resolved_at
                  ? ` · resolved ${when(a.resolved_at)}`
                  : ''}
              </div>
            </div>
            ${a.acknowledged
              ? nothing
              : html`<button aria-label="Acknowledge ${a.title}" ?disabled=${this.acking.has(a.id) || !!this.progress} @click=${() => this.ack(a)}>
                  ✓
                </button>`}
          </li>`,
        )}
      </ul>`;
    return html`<div class="head">
        <h1>Alerts</h1>
        <div class="actions">
          <label><input type="checkbox" .checked=${this.showResolved} @change=${(e: Event) => (this.showResolved = (e.target as HTMLInputElement).checked)} /> Show resolved</label>
          ${this.progress
            ? html`<span role="status">Acknowledging ${this.progress.done} of ${this.progress.of}</span>`
            : html`<button @click=${this.ackAll} ?disabled=${!unacked}>Acknowledge All</button>`}
          <button @click=${() => this.load()} ?disabled=${this.loading}>${this.loading ? 'Refreshing…' : 'Refresh'}</button>
        </div>
      </div>
      ${this.error && all !== null ? html`<p class="stale" role="alert">Not updated: ${this.error}</p>` : nothing}
      <div class="grid">
        ${counter('Critical', counts.critical, '')} ${counter('Warning', counts.warning, '')} ${counter('Info', counts.info, '')}
        ${counter('Resolved', counts.resolved, '')}
      </div>
      ${body}`;
  }
}
customElements.define('zx-alerts-screen', AlertsScreen);
