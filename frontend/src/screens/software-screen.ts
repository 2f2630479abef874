import { LitElement, css, html, nothing } from 'lit';
import { listenLocal, type Unlisten } from '../bridge/bridge';
import {
  SOFTWARE_ITEMS,
  downloadIndeterminate,
  isElevationRequired,
  resultForItem,
  type DownloadProgressEvent,
  type DownloadResult,
  type InstallResult,
  type SoftwareItem,
} from '../rules/setup';
import { gateway, notifications } from '../services/app';
import { progressBar, screenStyles } from './parts';

interface Outcome {
  ok: boolean;
  text: string;
}

// Optional host programs: a one-click install, or the installer saved for a manual run.
export class SoftwareScreen extends LitElement {
  static properties = {
    running: { state: true },
    percent: { state: true },
    outcomes: { state: true },
  };
  declare running: { id: string; kind: 'install' | 'download' } | null;
  declare percent: number | undefined;
  declare outcomes: Record<string, Outcome>;
  private unlisten: Unlisten[] = [];

  static styles = [
    ...screenStyles,
    css`
      .lead {
        margin: 0 0 14px;
        color: var(--zx-muted);
      }
      .item p {
        margin: 6px 0 10px;
        overflow-wrap: anywhere;
      }
      .result.ok {
        color: var(--zx-ok-ink);
      }
      .result.bad {
        color: var(--zx-err-ink);
      }
      .result {
        margin-top: 8px;
        font-weight: 600;
        overflow-wrap: anywhere;
      }
    `,
  ];

  constructor() {
    super();
    this.running = null;
    this.percent = undefined;
    this.outcomes = {};
  }

  connectedCallback(): void {
    super.connectedCallback();
    // One action runs at a time, so whatever progress arrives belongs to it.
    this.unlisten.push(
      listenLocal<{ percent?: number }>('install-progress', (p) => {
        if (this.running) this.percent = p.percent;
      }),
      listenLocal<DownloadProgressEvent>('manual-infra-download-progress', (p) => {
        if (this.running) this.percent = downloadIndeterminate(p) ? undefined : p.percent;
      }),
    );
  }

  disconnectedCallback(): void {
    for (const stop of this.unlisten.splice(0)) stop();
    super.disconnectedCallback();
  }

  private set(item: SoftwareItem, outcome: Outcome) {
    this.outcomes = { ...this.outcomes, [item.id]: outcome };
  }

  private restartAsAdmin(item: SoftwareItem, text: string) {
    this.set(item, { ok: false, text });
    notifications.warning(text);
    gateway.invoke('restart_as_admin').catch(() => {});
  }

  private async act(item: SoftwareItem, kind: 'install' | 'download', work: () => Promise<void>) {
    if (this.running) return;
    this.running = { id: item.id, kind };
    this.percent = undefined;
    try {
      await work();
    } finally {
      this.running = null;
    }
  }

  private install(item: SoftwareItem) {
    return this.act(item, 'install', async () => {
      const elevated = await gateway.invokeSilent<boolean>('is_elevated').catch(() => true);
      if (elevated === false) return this.restartAsAdmin(item, 'Installing needs administrator — restarting as admin…');
      try {
        const results = (await gateway.invokeSilent<InstallResult[]>('install_prerequisites', { software: [item.id] })) ?? [];
        const r = resultForItem(item, results);
        if (r?.success) {
          this.set(item, { ok: true, text: `Installed${r.version ? ` — v${r.version}` : ''}` });
          notifications.success(`${item.label} installed`);
        } else {
          const text = r?.error || `${item.label} install failed`;
          this.set(item, { ok: false, text });
          notifications.error(text);
        }
      } catch (error) {
        const text = String(error);
        if (isElevationRequired(text)) return this.restartAsAdmin(item, 'Administrator required — restarting as admin…');
        this.set(item, { ok: false, text: text || `${item.label} install failed` });
        notifications.error(text || `${item.label} install failed`);
      }
    });
  }

  private download(item: SoftwareItem) {
    return this.act(item, 'download', async () => {
      try {
        const [r] = (await gateway.invoke<DownloadResult[]>('download_prerequisites_to_downloads', { software: [item.id] })) ?? [];
        if (r?.success) {
          this.set(item, { ok: true, text: `Downloaded — saved to ${r.path}` });
          notifications.success(`Saved to ${r.path}`);
        } else {
          const text = r?.error || 'Download failed';
          this.set(item, { ok: false, text });
          notifications.error(text);
        }
      } catch (error) {
        this.set(item, { ok: false, text: String(error) || 'Download failed' });
      }
    });
  }

  private card(item: SoftwareItem) {
    const running = this.running?.id === item.id;
    const outcome = this.outcomes[item.id];
    return html`<section class="panel item" aria-labelledby="${item.id}-h">
      <div class="head">
        <h2 id="${item.id}-h">${item.label}</h2>
        ${item.badge ? html`<span class="chip warn">${item.badge}</span>` : nothing}
      </div>
      <p>${item.description}</p>
      <div class="actions">
        <button class="primary" aria-label="Install ${item.label}" ?disabled=${!!this.running} @click=${() => this.install(item)}>
          ${running && this.running?.kind === 'install' ? 'Installing…' : 'Install'}
        </button>
        <button
          aria-label="Download only ${item.label}"
          title="Save the installer to your Downloads folder and run it by hand"
          ?disabled=${!!this.running}
          @click=${() => this.download(item)}
        >
          ${running && this.running?.kind === 'download' ? 'Downloading…' : 'Download only'}
        </button>
      </div>
      <div aria-live="polite">
        ${running
          ? html`<p>Downloading ${item.label}…${this.percent !== undefined ? ` ${Math.round(this.percent)}%` : ''}</p>
              ${progressBar(`${item.label} progress`, this.percent)}`
          : nothing}
        ${outcome && !running ? html`<div class="result ${outcome.ok ? 'ok' : 'bad'}">${outcome.text}</div>` : nothing}
      </div>
    </section>`;
  }

  render() {
    return html`<div class="head"><h1>Software</h1></div>
      <p class="lead">Optional helpers and one-click fixes for the hospital box. Files come from the same cloud bucket that hosts the main installers.</p>
      ${SOFTWARE_ITEMS.map((item) => this.card(item))}`;
  }
}
customElements.define('zx-software-screen', SoftwareScreen);
