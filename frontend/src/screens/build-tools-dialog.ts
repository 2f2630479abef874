import { LitElement, css, html, nothing } from 'lit';
import { gateway } from '../services/app';
import { displayName, formatMb } from '../rules/display';
import { deepActive, screenStyles, type RowMessage, type RowMessages } from './parts';
import { readAgain, rollbackStep, runGuarded, type GuardedStep } from './service-actions';
import type { JarEntry, JarManifest, LockingProcess, ServiceInfo } from './models';

// A native service's builds and the processes that hold its JAR, as a modal dialog opened
// from the row's menu. Its actions share the row's messages, so the row and the dialog
// show the same busy and outcome texts and the service never runs two actions at once.
// Fires "close", "staged" when the manifest holds a downloaded build, and "changed" after
// an action that restarted or replaced the service.
export class BuildToolsDialog extends LitElement {
  static properties = {
    service: { attribute: false },
    messages: { attribute: false },
    message: { attribute: false },
    manifest: { state: true },
    manifestError: { state: true },
    manifestLoading: { state: true },
    holders: { state: true },
    holdersError: { state: true },
    holdersLoading: { state: true },
  };
  declare service: ServiceInfo;
  declare messages: RowMessages;
  // The row's current message: the screen passes it so that the dialog redraws with it.
  declare message: RowMessage | undefined;
  declare manifest: JarManifest | null;
  declare manifestError: string;
  declare manifestLoading: boolean;
  declare holders: LockingProcess[] | null;
  declare holdersError: string;
  declare holdersLoading: boolean;
  private opener: HTMLElement | null = null;

  static styles = [
    ...screenStyles,
    css`
      dialog {
        width: min(860px, 94vw);
        max-height: 88vh;
        box-sizing: border-box;
        border: 0;
        border-radius: 10px;
        padding: 14px 16px;
        background: var(--zx-card);
        color: var(--zx-ink);
      }
      dialog::backdrop {
        background: rgba(10, 20, 30, 0.45);
      }
      section {
        margin-top: 14px;
      }
      .status {
        min-height: 1.4em;
        margin: 4px 0 0;
        font-size: 14px;
      }
      .status.ok,
      .status.error {
        background: none;
      }
      .status.error {
        color: var(--zx-err-ink);
      }
      dl {
        display: grid;
        grid-template-columns: max-content 1fr;
        gap: 4px 12px;
        margin: 0 0 10px;
      }
      dt {
        color: var(--zx-muted);
        font-size: 13px;
      }
      dd {
        margin: 0;
        overflow-wrap: anywhere;
      }
      td.file {
        overflow-wrap: anywhere;
      }
      td.actions-cell {
        text-align: right;
        white-space: nowrap;
      }
    `,
  ];

  constructor() {
    super();
    this.message = undefined;
    this.manifest = null;
    this.manifestError = '';
    this.manifestLoading = false;
    this.holders = null;
    this.holdersError = '';
    this.holdersLoading = false;
  }

  connectedCallback(): void {
    super.connectedCallback();
    this.opener = deepActive();
    this.loadManifest();
    this.loadHolders();
  }

  protected firstUpdated(): void {
    this.renderRoot.querySelector('dialog')?.showModal();
  }

  close(): void {
    this.renderRoot.querySelector('dialog')?.close();
    this.dispatchEvent(new CustomEvent('close', { bubbles: true, composed: true }));
    this.opener?.focus();
  }

  private fire(event: 'staged' | 'changed') {
    this.dispatchEvent(new CustomEvent(event, { detail: this.service.name, bubbles: true, composed: true }));
  }

  async loadManifest(): Promise<void> {
    this.manifestLoading = true;
    try {
      const manifest = await gateway.invokeSilent<JarManifest>('get_jar_manifest', { serviceName: this.service.name });
      this.manifest = { ...manifest, history: manifest?.history ?? [] };
      this.manifestError = '';
      if (manifest?.pending) this.fire('staged');
    } catch (e) {
      this.manifestError = String(e);
    } finally {
      this.manifestLoading = false;
    }
  }

  async loadHolders(): Promise<void> {
    this.holdersLoading = true;
    try {
      this.holders = (await gateway.invokeSilent<LockingProcess[]>('list_locking_processes', { serviceName: this.service.name })) ?? [];
      this.holdersError = '';
    } catch (e) {
      this.holdersError = String(e);
    } finally {
      this.holdersLoading = false;
    }
  }

  private async run(step: GuardedStep, after: () => Promise<void>) {
    if (!readAgain(await runGuarded(this.messages, this.service.name, step))) return;
    this.fire('changed');
    await after();
  }

  private rollbackPrevious() {
    return this.run(rollbackStep(this.service), () => this.loadManifest());
  }

  private rollbackTo(file: string) {
    const serviceName = this.service.name;
    return this.run(
      {
        ask: `Roll back ${displayName(serviceName)} to ${file}?`,
        busy: 'Rolling back…',
        done: 'Rolled back',
        failed: 'Rollback failed',
        call: () => gateway.invoke('rollback_native_service_to', { serviceName, file }),
      },
      () => this.loadManifest(),
    );
  }

  private forceRestart() {
    const serviceName = this.service.name;
    return this.run(
      {
        ask: `Force-kill every process holding ${displayName(serviceName)}'s JAR and restart the service?`,
        busy: 'Force killing…',
        done: 'Restarted',
        failed: 'Force restart failed',
        call: () => gateway.invoke('force_free_and_restart', { serviceName }),
      },
      () => this.loadHolders(),
    );
  }

  private entryText(e: JarEntry) {
    return `${e.file} · build ${e.short_sha}${e.built_at ? ` · built ${e.built_at}` : ''}`;
  }

  private builds(name: string, busy: boolean) {
    const m = this.manifest;
    if (this.manifestError)
      return html`<zx-state state="error" .message=${this.manifestError} retry @retry=${() => this.loadManifest()}></zx-state>`;
    if (!m) return html`<zx-state state="loading"></zx-state>`;
    if (!m.active && !m.pending && m.history.length === 0)
      return html`<zx-state state="empty" .message=${`No builds recorded for ${name} yet.`}></zx-state>`;
    return html`<dl>
        <dt>Running</dt>
        <dd>${m.active ? this.entryText(m.active) : 'No running build recorded'}</dd>
        ${m.pending
          ? html`<dt>Downloaded</dt>
              <dd>${this.entryText(m.pending)} — ready to install</dd>`
          : nothing}
      </dl>
      ${m.history.length === 0
        ? html`<p class="muted">No earlier builds to roll back to.</p>`
        : html`<table>
            <caption class="sr-only">Earlier builds of ${name}, newest first</caption>
            <thead>
              <tr>
                <th scope="col">File</th>
                <th scope="col">Build</th>
                <th scope="col">Built</th>
                <th scope="col">Size</th>
                <th scope="col"><span class="sr-only">Actions</span></th>
              </tr>
            </thead>
            <tbody>
              ${m.history.map(
                (e) => html`<tr>
                  <td class="file">${e.file}</td>
                  <td>${e.short_sha}</td>
                  <td>${e.built_at}</td>
                  <td>${formatMb(e.size_mb)}</td>
                  <td class="actions-cell">
                    <button ?disabled=${busy} aria-label="Roll back ${name} to ${e.file}" @click=${() => this.rollbackTo(e.file)}>Roll back</button>
                  </td>
                </tr>`,
              )}
            </tbody>
          </table>`}`;
  }

  private holdersView(name: string) {
    if (this.holdersError)
      return html`<zx-state state="error" .message=${this.holdersError} retry @retry=${() => this.loadHolders()}></zx-state>`;
    if (!this.holders) return html`<zx-state state="loading"></zx-state>`;
    if (this.holders.length === 0) return html`<zx-state state="empty" .message=${`No process holds ${name}'s JAR.`}></zx-state>`;
    return html`<table>
      <caption class="sr-only">Processes holding ${name}'s JAR</caption>
      <thead>
        <tr>
          <th scope="col">PID</th>
          <th scope="col">Process</th>
        </tr>
      </thead>
      <tbody>
        ${this.holders.map(
          (p) => html`<tr>
            <td>${p.pid}</td>
            <td>${p.name || html`<span class="muted">exited</span>`}</td>
          </tr>`,
        )}
      </tbody>
    </table>`;
  }

  render() {
    const name = displayName(this.service.name);
    const msg = this.message;
    const busy = msg?.kind === 'busy';
    const noEarlier = !!this.manifest && this.manifest.history.length === 0;
    return html`<dialog aria-labelledby="tools-title" @cancel=${(e: Event) => (e.preventDefault(), this.close())}>
      <div class="head">
        <h2 id="tools-title">${name} — build tools</h2>
        <button @click=${() => this.close()}>Close (Esc)</button>
      </div>
      <p class="status ${msg?.kind ?? ''}" role="status">${msg?.text ?? ''}</p>
      <section aria-labelledby="builds-h">
        <div class="head">
          <h3 id="builds-h">Builds</h3>
          <div class="actions">
            <button aria-label="Refresh builds" ?disabled=${this.manifestLoading} @click=${() => this.loadManifest()}>
              ${this.manifestLoading && this.manifest ? 'Refreshing…' : 'Refresh'}
            </button>
            <button ?disabled=${busy || noEarlier} aria-label="Roll back to previous version of ${name}" @click=${() => this.rollbackPrevious()}>
              Roll back to previous
            </button>
          </div>
        </div>
        ${this.builds(name, busy)}
      </section>
      <section aria-labelledby="holders-h">
        <div class="head">
          <h3 id="holders-h">Processes holding the JAR</h3>
          <div class="actions">
            <button aria-label="Refresh processes" ?disabled=${this.holdersLoading} @click=${() => this.loadHolders()}>
              ${this.holdersLoading && this.holders ? 'Scanning…' : 'Refresh'}
            </button>
            <button class="danger" ?disabled=${busy} aria-label="Force restart ${name}" @click=${() => this.forceRestart()}>Force restart</button>
          </div>
        </div>
        ${this.holdersView(name)}
      </section>
    </dialog>`;
  }
}
if (!customElements.get('zx-build-tools-dialog')) customElements.define('zx-build-tools-dialog', BuildToolsDialog);
