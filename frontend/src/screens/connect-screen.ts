import { LitElement, css, html, nothing } from 'lit';
import type { RemoteServer } from '../rules/servers';
import { DEFAULT_PORT, canConnect } from '../rules/servers';
import { connection } from '../services/app';
import { navigate } from '../shell/navigate';
import { theme } from '../shell/theme';
import '../shell/zelv-logo';
import '../shell/zx-state';

interface Draft {
  id?: string;
  name: string;
  host: string;
  port: string;
  apiKey: string;
}

const emptyDraft = (): Draft => ({ name: '', host: '', port: String(DEFAULT_PORT), apiKey: '' });

// Chooses which server the GUI manages: this machine, or a saved daemon on the LAN.
export class ConnectScreen extends LitElement {
  static properties = {
    servers: { state: true },
    draft: { state: true },
    showKey: { state: true },
    testing: { state: true },
    testResult: { state: true },
    notice: { state: true },
    removing: { state: true },
  };
  declare servers: readonly RemoteServer[];
  declare draft: Draft;
  declare showKey: boolean;
  declare testing: boolean;
  declare testResult: { ok: boolean; text: string } | null;
  declare notice: string;
  declare removing: RemoteServer | null;
  private removeOpener: HTMLElement | null = null;
  private unsubscribe: (() => void) | null = null;

  static styles = [
    theme,
    css`
      :host {
        display: block;
        min-height: 100vh;
        background: linear-gradient(180deg, var(--zx-bar) 0 180px, var(--zx-page) 180px);
        padding: 32px 16px 64px;
        box-sizing: border-box;
      }
      .wrap {
        max-width: 760px;
        margin: 0 auto;
      }
      .head {
        color: var(--zx-bar-ink);
        display: flex;
        gap: 14px;
        align-items: center;
        margin-bottom: 20px;
      }
      .head zelv-logo {
        transform: scale(1.3);
      }
      h1 {
        font-size: 24px;
      }
      .subtitle {
        margin: 4px 0 0;
        opacity: 0.9;
      }
      .card {
        background: var(--zx-card);
        border: 1px solid var(--zx-line);
        border-radius: 12px;
        padding: 18px 20px;
        margin-bottom: 16px;
        box-shadow: 0 2px 8px rgba(0, 0, 0, 0.06);
      }
      .current {
        display: flex;
        flex-wrap: wrap;
        align-items: center;
        justify-content: space-between;
        gap: 10px;
      }
      h2 {
        font-size: 17px;
        margin-bottom: 12px;
      }
      ul {
        list-style: none;
        margin: 0;
        padding: 0;
      }
      li {
        display: flex;
        flex-wrap: wrap;
        align-items: center;
        gap: 8px 12px;
        padding: 10px 0;
        border-top: 1px solid var(--zx-line);
      }
      li:first-child {
        border-top: 0;
      }
      .who {
        flex: 1 1 240px;
        min-width: 0;
        overflow-wrap: anywhere;
      }
      .who strong {
        display: block;
      }
      .where {
        color: var(--zx-muted);
        font-size: 14px;
      }
      .tag {
        font-size: 12px;
        font-weight: 700;
        border-radius: 10px;
        padding: 1px 8px;
        margin-left: 6px;
      }
      .tag.key {
        background: var(--zx-ok-bg);
        color: var(--zx-ok-ink);
      }
      .tag.nokey {
        background: var(--zx-warn-bg);
        color: var(--zx-warn-ink);
      }
      .tag.active {
        background: var(--zx-run-bg);
        color: var(--zx-run-ink);
      }
      .actions {
        display: flex;
        gap: 6px;
      }
      form {
        display: grid;
        grid-template-columns: 1fr 1fr;
        gap: 12px 16px;
      }
      label {
        display: flex;
        flex-direction: column;
        gap: 4px;
        font-weight: 600;
        font-size: 14px;
      }
      .wide {
        grid-column: 1 / -1;
      }
      .key-row {
        display: flex;
        gap: 6px;
      }
      .key-row input {
        flex: 1;
        min-width: 0;
      }
      .hint {
        font-weight: 400;
        color: var(--zx-muted);
        font-size: 13px;
      }
      .buttons {
        grid-column: 1 / -1;
        display: flex;
        flex-wrap: wrap;
        gap: 8px;
        align-items: center;
      }
      .result {
        grid-column: 1 / -1;
        padding: 8px 12px;
        border-radius: 6px;
        font-weight: 500;
      }
      .result.ok {
        background: var(--zx-ok-bg);
        color: var(--zx-ok-ink);
      }
      .result.bad {
        background: var(--zx-err-bg);
        color: var(--zx-err-ink);
      }
      .result.note {
        background: var(--zx-warn-bg);
        color: var(--zx-warn-ink);
      }
      .warning {
        display: flex;
        gap: 8px;
        padding: 10px 14px;
        border-radius: 8px;
        background: var(--zx-warn-bg);
        color: var(--zx-warn-ink);
        font-size: 14px;
      }
      dialog {
        border: 1px solid var(--zx-line);
        border-radius: 10px;
        padding: 20px;
        max-width: 420px;
      }
      dialog::backdrop {
        background: rgba(10, 20, 30, 0.45);
      }
      dialog .buttons {
        justify-content: flex-end;
        margin-top: 16px;
      }
      a {
        color: var(--zx-accent);
        font-weight: 600;
      }
      @media (max-width: 640px) {
        form {
          grid-template-columns: 1fr;
        }
      }
    `,
  ];

  constructor() {
    super();
    this.servers = connection.servers;
    this.draft = emptyDraft();
    this.showKey = false;
    this.testing = false;
    this.testResult = null;
    this.notice = '';
    this.removing = null;
  }

  connectedCallback(): void {
    super.connectedCallback();
    this.unsubscribe = connection.onChange(() => this.refresh());
  }

  disconnectedCallback(): void {
    this.unsubscribe?.();
    super.disconnectedCallback();
  }

  private refresh(): void {
    this.servers = [...connection.servers];
  }

  private field(key: keyof Draft) {
    return (event: Event) => {
      this.draft = { ...this.draft, [key]: (event.target as HTMLInputElement).value };
      this.testResult = null;
      this.notice = '';
    };
  }

  private get complete(): boolean {
    return !!this.draft.name.trim() && !!this.draft.host.trim() && !!this.draft.port.trim();
  }

  private async test(): Promise<void> {
    const host = this.draft.host.trim();
    const port = Number(this.draft.port.trim()) || DEFAULT_PORT;
    this.testing = true;
    this.testResult = null;
    try {
      const server = { host, port, apiKey: this.draft.apiKey.trim() };
      const answer = await connection.testConnection(server);
      const docker = answer.docker_connected ? 'Docker connected' : 'Docker not connected';
      const reachable = `Reachable — v${answer.version ?? '?'}, ${docker}`;
      const key = await connection.keyAccepted(server).catch((error: unknown) => String(error));
      if (key === true) this.testResult = { ok: true, text: reachable };
      else if (key === false) this.testResult = { ok: false, text: `${reachable} — but the server refused the API key (HTTP 401)` };
      else this.testResult = { ok: false, text: `${reachable} — but the API key could not be checked: ${key}` };
    } catch (error) {
      this.testResult = { ok: false, text: `Could not reach ${host}:${port} — ${String(error)}` };
    } finally {
      this.testing = false;
    }
  }

  private submit(event: Event): void {
    event.preventDefault();
    if (!this.complete) return;
    const server = connection.upsertServer({ ...this.draft });
    this.refresh();
    this.testResult = null;
    if (!canConnect(server)) {
      this.draft = { id: server.id, name: server.name, host: server.host, port: String(server.port), apiKey: '' };
      this.notice = 'Saved. Add an API key to connect (remote control requires one).';
      return;
    }
    connection.connect(server.id);
    navigate('/dashboard');
  }

  private edit(server: RemoteServer): void {
    this.draft = { id: server.id, name: server.name, host: server.host, port: String(server.port), apiKey: server.apiKey };
    this.testResult = null;
    this.notice = '';
    this.showKey = false;
    void this.updateComplete.then(() => this.renderRoot.querySelector<HTMLInputElement>('#name')?.focus());
  }

  private askRemove(server: RemoteServer, event: Event): void {
    this.removeOpener = event.currentTarget as HTMLElement;
    this.removing = server;
    void this.updateComplete.then(() => this.renderRoot.querySelector<HTMLDialogElement>('dialog')?.showModal());
  }

  private closeRemove(confirmed: boolean): void {
    const server = this.removing;
    this.renderRoot.querySelector<HTMLDialogElement>('dialog')?.close();
    this.removing = null;
    if (confirmed && server) {
      connection.removeServer(server.id);
      if (this.draft.id === server.id) this.draft = emptyDraft();
      this.refresh();
      this.renderRoot.querySelector<HTMLElement>('#name')?.focus();
    } else {
      this.removeOpener?.focus();
    }
    this.removeOpener = null;
  }

  private useLocal(): void {
    connection.goLocal();
    navigate('/dashboard');
  }

  private renderServers() {
    if (this.servers.length === 0) {
      return html`<zx-state state="empty" message="No saved servers yet. Add one below."></zx-state>`;
    }
    const active = connection.isRemote ? connection.activeServer?.id : null;
    return html`<ul>
      ${this.servers.map(
        (s) => html`<li data-server-id=${s.id}>
          <div class="who">
            <strong
              >${s.name}${s.id === active ? html`<span class="tag active">connected</span>` : nothing}${s.apiKey
                ? html`<span class="tag key">key set</span>`
                : html`<span class="tag nokey"> no key</span>`}</strong
            >
            <span class="where">${s.host}:${s.port}</span>
          </div>
          <div class="actions">
            <button
              class="primary"
              ?disabled=${!s.apiKey}
              title=${s.apiKey ? `Manage ${s.name}` : 'Add an API key to connect'}
              @click=${() => {
                connection.connect(s.id);
                navigate('/dashboard');
              }}
            >
              Connect
            </button>
            <button @click=${() => this.edit(s)} aria-label="Edit ${s.name}">Edit</button>
            <button class="danger" @click=${(e: Event) => this.askRemove(s, e)} aria-label="Remove ${s.name}">Remove</button>
          </div>
        </li>`,
      )}
    </ul>`;
  }

  render() {
    const remote = connection.isRemote;
    const editing = this.draft.id !== undefined;
    return html`<div class="wrap">
      <div class="head">
        <zelv-logo></zelv-logo>
        <div>
          <h1>Connect to a Zelv Zentrix server</h1>
          <p class="subtitle">Manage a remote daemon over the LAN, or stay on this machine</p>
        </div>
      </div>

      <section class="card current" aria-label="Current connection">
        <div>
          <strong>Currently:</strong>
          ${remote ? `Remote · ${connection.activeServer?.name ?? ''}` : 'Local (this machine)'}
        </div>
        <div class="actions">
          <a href="/dashboard">Back to the dashboard</a>
          <button @click=${this.useLocal}>${remote ? 'Switch to Local' : 'Use Local Mode'}</button>
        </div>
      </section>

      <section class="card" aria-labelledby="saved-title">
        <h2 id="saved-title">Saved servers</h2>
        ${this.renderServers()}
      </section>

      <section class="card" aria-labelledby="form-title">
        <h2 id="form-title">${editing ? 'Edit server' : 'Add a server'}</h2>
        <form @submit=${this.submit} novalidate>
          <label
            >Name
            <input id="name" name="name" required autocomplete="off" .value=${this.draft.name} @input=${this.field('name')}
          /></label>
          <label
            >Host / IP
            <input
              id="host"
              name="host"
              required
              autocomplete="off"
              spellcheck="false"
              placeholder="192.168.1.20"
              .value=${this.draft.host}
              @input=${this.field('host')}
          /></label>
          <label
            >Port
            <input id="port" name="port" inputmode="numeric" .value=${this.draft.port} @input=${this.field('port')}
          /></label>
          <label class="wide"
            >API Key
            <span class="key-row">
              <input
                id="api-key"
                name="apiKey"
                type=${this.showKey ? 'text' : 'password'}
                autocomplete="off"
                spellcheck="false"
                aria-describedby="key-hint"
                .value=${this.draft.apiKey}
                @input=${this.field('apiKey')}
              />
              <button
                type="button"
                aria-pressed=${this.showKey ? 'true' : 'false'}
                aria-controls="api-key"
                @click=${() => (this.showKey = !this.showKey)}
              >
                ${this.showKey ? 'Hide' : 'Show'}
              </button>
            </span>
            <span class="hint" id="key-hint"
              >Required to control a remote server. Find it in the server's Settings → Daemon → API Key.</span
            >
          </label>
          <div class="buttons">
            <button type="submit" class="primary" ?disabled=${!this.complete}>${editing ? 'Save & Connect' : 'Add & Connect'}</button>
            <button type="button" ?disabled=${this.testing || !this.draft.host.trim()} @click=${this.test}>
              ${this.testing ? 'Testing…' : 'Test'}
            </button>
            ${editing
              ? html`<button
                  type="button"
                  @click=${() => {
                    this.draft = emptyDraft();
                    this.notice = '';
                    this.testResult = null;
                  }}
                >
                  New server
                </button>`
              : nothing}
          </div>
          <div aria-live="polite" class="wide">
            ${this.testResult
              ? html`<div class="result ${this.testResult.ok ? 'ok' : 'bad'}" data-test-result>${this.testResult.text}</div>`
              : nothing}
            ${this.notice ? html`<div class="result note" data-notice>${this.notice}</div>` : nothing}
          </div>
        </form>
      </section>

      <p class="warning" role="note">
        Connections are unencrypted HTTP — only use on a trusted hospital LAN. An API key is required for anything beyond a
        health check.
      </p>

      ${this.removing
        ? html`<dialog aria-labelledby="remove-title" @cancel=${(e: Event) => (e.preventDefault(), this.closeRemove(false))}>
            <h2 id="remove-title">Remove server "${this.removing.name}"?</h2>
            <p>The saved address and API key are deleted from this computer.</p>
            <div class="buttons">
              <button @click=${() => this.closeRemove(false)}>Cancel</button>
              <button class="danger" @click=${() => this.closeRemove(true)}>Remove</button>
            </div>
          </dialog>`
        : nothing}
    </div>`;
  }
}
customElements.define('zx-connect-screen', ConnectScreen);
