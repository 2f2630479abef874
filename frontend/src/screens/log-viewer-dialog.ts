import { LitElement, css, html, nothing } from 'lit';
import { gateway, notifications } from '../services/app';
import { classifyLines, passesViewerFilter, type LineClass, type ViewerFilter } from '../rules/logs';
import { displayName } from '../rules/display';
import { copyText, deepActive, screenStyles } from './parts';
import type { ServiceInfo } from './models';

const RANGES: { label: string; hours: number }[] = [
  { label: 'Latest 200 lines', hours: 0 },
  { label: 'Last 1 hour', hours: 1 },
  { label: 'Last 6 hours', hours: 6 },
  { label: 'Last 24 hours', hours: 24 },
  { label: 'Last 3 days', hours: 72 },
  { label: 'Last 7 days', hours: 168 },
];

// The logs of one service. As a dialog (dashboard) it takes focus, closes on Esc and gives
// focus back to the button that opened it; with `inline` it sits in the services screen.
export class LogViewerDialog extends LitElement {
  static properties = {
    service: { attribute: false },
    controlId: { type: String },
    inline: { type: Boolean },
    text: { state: true },
    error: { state: true },
    loading: { state: true },
    range: { state: true },
    level: { state: true },
    filter: { state: true },
    wrap: { state: true },
    copied: { state: true },
  };
  declare service: ServiceInfo | null;
  declare controlId: string;
  declare inline: boolean;
  declare text: string | null;
  declare error: string;
  declare loading: boolean;
  declare range: number;
  declare level: ViewerFilter;
  declare filter: string;
  declare wrap: boolean;
  declare copied: boolean;
  private opener: HTMLElement | null = null;

  static styles = [
    ...screenStyles,
    css`
      .backdrop {
        position: fixed;
        inset: 0;
        background: rgba(10, 20, 30, 0.45);
        display: flex;
        align-items: center;
        justify-content: center;
        z-index: 50;
      }
      .dialog {
        background: var(--zx-card);
        border-radius: 10px;
        width: min(960px, 94vw);
        max-height: 88vh;
        display: flex;
        flex-direction: column;
        padding: 14px 16px;
        box-sizing: border-box;
      }
      :host([inline]) .dialog {
        width: 100%;
        max-height: 480px;
        border: 1px solid var(--zx-line);
      }
      .tools {
        display: flex;
        flex-wrap: wrap;
        gap: 8px;
        align-items: center;
        margin: 8px 0;
      }
      select {
        font: inherit;
        padding: 5px;
        border-radius: 6px;
      }
      pre {
        flex: 1;
        min-height: 160px;
        overflow: auto;
        margin: 0;
        background: #10181f;
        color: #dde6ee;
        padding: 10px;
        border-radius: 8px;
        font: 12.5px/1.45 ui-monospace, monospace;
        white-space: pre;
      }
      pre.wrap {
        white-space: pre-wrap;
        overflow-wrap: anywhere;
      }
      .error-line {
        color: #ff9c9c;
      }
      .warning-line {
        color: #ffd479;
      }
      .debug-line {
        color: #9fb1c1;
      }
      .info-line {
        color: #bfe3ff;
      }
    `,
  ];

  constructor() {
    super();
    this.service = null;
    this.controlId = '';
    this.inline = false;
    this.text = null;
    this.error = '';
    this.loading = false;
    this.range = 0;
    this.level = 'all';
    this.filter = '';
    this.wrap = false;
    this.copied = false;
  }

  connectedCallback(): void {
    super.connectedCallback();
    this.opener = deepActive();
    this.load();
  }

  protected firstUpdated(): void {
    if (!this.inline) this.renderRoot.querySelector<HTMLElement>('.dialog')?.focus();
  }

  close(): void {
    this.dispatchEvent(new CustomEvent('close', { bubbles: true, composed: true }));
    if (!this.inline) this.opener?.focus();
  }

  async load(): Promise<void> {
    const s = this.service;
    if (!s) return;
    this.loading = true;
    try {
      let text: string;
      if (s.infra) text = await gateway.invokeSilent<string>('get_infra_log', { name: s.name, lines: 300 });
      else {
        const hours = RANGES[this.range].hours;
        const args: Record<string, unknown> = { containerName: this.controlId || s.container_name || s.name };
        if (hours === 0) args.tail = 200;
        else Object.assign(args, { tail: 0, since: Math.floor(Date.now() / 1000) - hours * 3600 });
        text = await gateway.invokeSilent<string>('get_container_logs', args);
      }
      this.text = String(text ?? '');
      this.error = '';
    } catch (e) {
      this.error = s.infra ? `Failed to fetch ${s.name} log: ${String(e)}` : `Failed to fetch logs for ${s.name}.`;
    } finally {
      this.loading = false;
    }
    await this.updateComplete;
    const pre = this.renderRoot.querySelector('pre');
    if (pre) pre.scrollTop = pre.scrollHeight;
  }

  private visible(): { text: string; cls: LineClass }[] {
    const lines = (this.text ?? '').split('\n');
    if (lines.at(-1) === '') lines.pop();
    const classes = classifyLines(lines);
    const needle = this.filter.toLowerCase();
    return lines
      .map((text, i) => ({ text, cls: classes[i] }))
      .filter((l) => passesViewerFilter(l.cls, this.level) && (!needle || l.text.toLowerCase().includes(needle)));
  }

  private async copyAll() {
    try {
      await copyText(this.text ?? '');
      this.copied = true;
      setTimeout(() => (this.copied = false), 1500);
    } catch {
      // The gateway's toast texts are for commands; a refused clipboard has its own.
      notifications.error('Could not copy — check clipboard permissions.');
    }
  }

  private key(e: KeyboardEvent) {
    if (e.key === 'Escape' && !this.inline) {
      e.stopPropagation();
      this.close();
    }
    if (e.key === 'Tab' && !this.inline) {
      // Keep focus inside the dialog.
      const focusables = [...this.renderRoot.querySelectorAll<HTMLElement>('button, select, input, pre')];
      const active = this.renderRoot.querySelector(':focus');
      const first = focusables[0];
      const last = focusables.at(-1);
      if (e.shiftKey && (active === first || active?.classList.contains('dialog'))) {
        e.preventDefault();
        last?.focus();
      } else if (!e.shiftKey && active === last) {
        e.preventDefault();
        first?.focus();
      }
    }
  }

  render() {
    const s = this.service;
    if (!s) return nothing;
    const name = displayName(s.name);
    const lines = this.visible();
    const body =
      this.text === null && this.loading
        ? html`<zx-state state="loading"></zx-state>`
        : this.error
          ? html`<zx-state state="error" .message=${this.error}></zx-state>`
          : !this.text?.trim()
            ? html`<zx-state state="empty" message="No logs available."></zx-state>`
            : lines.length === 0
              ? html`<zx-state state="empty" message="No lines match the filter."></zx-state>`
              : html`<pre class=${this.wrap ? 'wrap' : ''} tabindex="0" aria-label="${name} log lines">${lines.map(
                  (l) => html`<span class=${l.cls ? `${l.cls}-line` : ''}>${l.text}\n</span>`,
                )}</pre>`;
    const dialog = html`<div
      class="dialog"
      role=${this.inline ? 'region' : 'dialog'}
      aria-modal=${this.inline ? nothing : 'true'}
      aria-labelledby="title"
      tabindex="-1"
      @keydown=${this.key}
    >
      <div class="head">
        <h2 id="title">${name} — logs</h2>
        <button @click=${() => this.close()}>Close (Esc)</button>
      </div>
      <div class="tools">
        ${s.infra
          ? nothing
          : html`<label
              >Range
              <select
                @change=${(e: Event) => {
                  this.range = Number((e.target as HTMLSelectElement).value);
                  this.load();
                }}
              >
                ${RANGES.map((r, i) => html`<option value=${i} ?selected=${i === this.range}>${r.label}</option>`)}
              </select></label
            >`}
        <label
          >Level
          <select @change=${(e: Event) => (this.level = (e.target as HTMLSelectElement).value as ViewerFilter)}>
            <option value="all">All</option>
            <option value="warn">Warnings+</option>
            <option value="error">Errors</option>
          </select></label
        >
        <input
          type="search"
          placeholder="Filter lines…"
          aria-label="Filter lines"
          .value=${this.filter}
          @input=${(e: Event) => (this.filter = (e.target as HTMLInputElement).value)}
        />
        <button aria-pressed=${this.wrap ? 'true' : 'false'} @click=${() => (this.wrap = !this.wrap)}>
          ${this.wrap ? 'No wrap' : 'Wrap lines'}
        </button>
        <button @click=${this.copyAll} ?disabled=${!this.text}>${this.copied ? 'Copied' : 'Copy all'}</button>
        <button @click=${() => this.load()} ?disabled=${this.loading}>
          ${this.loading ? 'Refreshing…' : 'Refresh (jump to latest)'}
        </button>
      </div>
      ${body}
    </div>`;
    return this.inline ? dialog : html`<div class="backdrop" @click=${(e: Event) => e.target === e.currentTarget && this.close()}>${dialog}</div>`;
  }
}

if (!customElements.get('app-log-viewer-dialog')) customElements.define('app-log-viewer-dialog', LogViewerDialog);
