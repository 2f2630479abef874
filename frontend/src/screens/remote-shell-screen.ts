import { LitElement, css, html, nothing } from 'lit';
import { relativeTime } from '../rules/display';
import { QUICK_COMMANDS, formatDuration, shellOutput, type ShellAuditEntry, type ShellResult } from '../rules/shell';
import { gateway } from '../services/app';
import { fieldStyles, focusFirstInvalid } from './fields';
import { screenStyles } from './parts';

// Runs one allowed diagnostic command on the managed server and keeps its audit trail in view.
export class RemoteShellScreen extends LitElement {
  static properties = {
    command: { state: true },
    running: { state: true },
    result: { state: true },
    refused: { state: true },
    allowed: { state: true },
    showAllowed: { state: true },
    audit: { state: true },
    auditError: { state: true },
  };
  declare command: string;
  declare running: boolean;
  declare result: ShellResult | null;
  declare refused: string;
  declare allowed: string[];
  declare showAllowed: boolean;
  declare audit: ShellAuditEntry[] | null;
  declare auditError: string;

  static styles = [
    ...screenStyles,
    fieldStyles,
    css`
      form {
        display: flex;
        gap: 8px;
        align-items: flex-start;
        flex-wrap: wrap;
      }
      .command {
        flex: 1 1 320px;
        min-width: 0;
      }
      .command input {
        width: 100%;
        box-sizing: border-box;
        font-family: var(--zx-mono-font, monospace);
      }
      .quick {
        display: flex;
        flex-wrap: wrap;
        gap: 6px;
        align-items: center;
        margin-top: 10px;
      }
      .quick button {
        font-family: var(--zx-mono-font, monospace);
        font-weight: 500;
        padding: 3px 10px;
        min-height: 28px;
      }
      pre {
        margin: 8px 0 0;
        padding: 10px 12px;
        max-height: 360px;
        overflow: auto;
        background: #101820;
        color: #e8eef3;
        border-radius: 8px;
        font-size: 13px;
        white-space: pre-wrap;
        overflow-wrap: anywhere;
      }
      .figures {
        display: flex;
        gap: 12px;
        align-items: center;
        flex-wrap: wrap;
      }
      code {
        overflow-wrap: anywhere;
      }
      td.cmd {
        font-family: var(--zx-mono-font, monospace);
        overflow-wrap: anywhere;
      }
    `,
  ];

  constructor() {
    super();
    this.command = '';
    this.running = false;
    this.result = null;
    this.refused = '';
    this.allowed = [];
    this.showAllowed = false;
    this.audit = null;
    this.auditError = '';
  }

  connectedCallback(): void {
    super.connectedCallback();
    gateway.invokeSilent<string[]>('get_allowed_shell_commands').then(
      (list) => (this.allowed = Array.isArray(list) ? list : []),
      () => {},
    );
    void this.loadAudit();
  }

  private async loadAudit() {
    try {
      const entries = await gateway.invokeSilent<ShellAuditEntry[]>('get_shell_audit_log');
      this.audit = Array.isArray(entries) ? entries : [];
      this.auditError = '';
    } catch (e) {
      // A silent load: the table keeps what it showed.
      if (this.audit === null) this.auditError = String(e);
    }
  }

  private async run(text = this.command) {
    const command = text.trim();
    if (!command || this.running) return;
    this.command = command;
    this.running = true;
    this.refused = '';
    try {
      this.result = await gateway.invokeSilent<ShellResult>('execute_shell_command', { command });
    } catch (e) {
      this.result = null;
      this.refused = String(e);
      await focusFirstInvalid(this);
    } finally {
      this.running = false;
      void this.loadAudit();
    }
  }

  private submit(e: Event) {
    e.preventDefault();
    void this.run();
  }

  private resultPanel() {
    if (this.running)
      return html`<section class="panel" role="status" aria-live="polite">
        <p>Running <code>${this.command}</code>…</p>
        <div class="bar indeterminate" role="progressbar" aria-label="Command running"><span></span></div>
      </section>`;
    const r = this.result;
    if (!r) return nothing;
    return html`<section class="panel" aria-labelledby="out-h">
      <div class="figures">
        <h2 id="out-h">Output</h2>
        <code>${r.command}</code>
        <span class="chip ${r.exit_code === 0 ? 'ok' : 'bad'}">exit ${r.exit_code}</span>
        <span class="muted">${formatDuration(r.duration_ms)}</span>
      </div>
      <pre tabindex="0" aria-label="Command output">${shellOutput(r)}</pre>
    </section>`;
  }

  private auditTable() {
    if (this.audit === null && this.auditError)
      return html`<zx-state state="error" .message=${`Could not load the audit log: ${this.auditError}`} retry @retry=${() => this.loadAudit()}></zx-state>`;
    if (this.audit === null) return html`<zx-state state="loading"></zx-state>`;
    if (this.audit.length === 0)
      return html`<zx-state state="empty" message="No commands executed yet. Command execution history will appear here."></zx-state>`;
    return html`<table>
      <thead>
        <tr>
          <th scope="col">Time</th>
          <th scope="col">Command</th>
          <th scope="col">Exit</th>
          <th scope="col">Duration</th>
        </tr>
      </thead>
      <tbody>
        ${this.audit.map(
          (a) => html`<tr>
            <td title=${a.timestamp}>${relativeTime(a.timestamp)}</td>
            <td class="cmd">${a.command}</td>
            <td><span class="chip ${a.exit_code === 0 ? 'ok' : 'bad'}">${a.exit_code}</span></td>
            <td>${formatDuration(a.duration_ms)}</td>
          </tr>`,
        )}
      </tbody>
    </table>`;
  }

  render() {
    return html`<div class="head">
        <div>
          <h1>Remote Shell</h1>
          <p class="muted">Execute diagnostic commands on the host</p>
        </div>
      </div>
      <section class="panel">
        <form @submit=${this.submit} novalidate>
          <div class="command field">
            <label for="command">Command</label>
            <input
              id="command"
              autocomplete="off"
              spellcheck="false"
              placeholder="e.g. docker ps"
              aria-invalid=${this.refused ? 'true' : 'false'}
              aria-describedby=${this.refused ? 'command-error' : nothing}
              .value=${this.command}
              @input=${(e: Event) => {
                this.command = (e.target as HTMLInputElement).value;
                this.refused = '';
              }}
            />
            ${this.refused ? html`<p id="command-error" class="field-error" role="alert">${this.refused}</p>` : nothing}
          </div>
          <button type="submit" class="primary field-button" ?disabled=${this.running}>${this.running ? 'Running…' : 'Execute'}</button>
        </form>
        <div class="quick" role="group" aria-label="Quick commands">
          <span class="muted">Quick:</span>
          ${QUICK_COMMANDS.map(
            (q) => html`<button type="button" ?disabled=${this.running} @click=${() => this.run(q)}>${q}</button>`,
          )}
        </div>
      </section>
      ${this.resultPanel()}
      <section class="panel">
        <button type="button" aria-expanded=${this.showAllowed ? 'true' : 'false'} aria-controls="allowed" @click=${() => (this.showAllowed = !this.showAllowed)}>
          ${this.showAllowed ? '▾' : '▸'} Allowed Commands <span class="muted">${this.allowed.length} commands available</span>
        </button>
        <ul id="allowed" class="plain" ?hidden=${!this.showAllowed}>
          ${this.allowed.map((c) => html`<li><code>${c}</code></li>`)}
        </ul>
      </section>
      <section class="panel" aria-labelledby="audit-h">
        <h2 id="audit-h">Audit Log</h2>
        ${this.auditTable()}
      </section>`;
  }
}
customElements.define('zx-remote-shell-screen', RemoteShellScreen);
