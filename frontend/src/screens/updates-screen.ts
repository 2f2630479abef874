import { LitElement, css, html, nothing } from 'lit';
import { gateway, notifications } from '../services/app';
import { displayName, formatMb } from '../rules/display';
import { PULL_JARS_STEP } from '../rules/setup';
import { checkSummary } from '../rules/updates';
import { screenStyles } from './parts';
import { ServerView } from './server-view';
import { KeptChanges } from './backup-run';
import { isNative, isWebBundle } from './models';

interface ZentrixUpdateInfo {
  current_version: string;
  latest_version: string;
  update_available: boolean;
  release_date: string;
  release_notes: string;
  download_size_mb: number | null;
}
interface ServiceUpdateInfo {
  service: string;
  current_version: string;
  latest_version: string;
  update_available: boolean;
  release_date: string;
  changelog: string;
  size_mb: number;
  // Why the service could not be checked; null when it was.
  error?: string | null;
}
interface UpdateRecord {
  service: string;
  previous_image: string;
  new_image: string;
  success: boolean;
  rolled_back: boolean;
  timestamp: string;
  message: string;
}
interface Outcome {
  success: boolean;
  message?: string;
  short_sha?: string;
  size_mb?: number;
}

// What an update that succeeded says: the service's own answer, named by the service and
// the build it moved to where the answer does not name them.
export function updatedText(service: string, r: Outcome): string {
  const name = displayName(service);
  const said = r.message?.trim() || 'Updated';
  const build = r.short_sha && !said.includes(r.short_sha) ? ` (build ${r.short_sha})` : '';
  return said.includes(service) || said.includes(name) ? `${said}${build}` : `${name}: ${said}${build}`;
}

const shortImage = (image: string) => image.slice(image.lastIndexOf('/') + 1);
const sizeOf = (r: unknown) => formatMb(Number((r as { size_mb?: number } | null)?.size_mb ?? r ?? 0));

export class UpdatesScreen extends LitElement {
  static properties = {
    native: { state: true },
    zentrix: { state: true },
    zentrixError: { state: true },
    services: { state: true },
    servicesError: { state: true },
    history: { state: true },
    checking: { state: true },
    running: { state: true },
  };
  declare native: boolean;
  declare zentrix: ZentrixUpdateInfo | null;
  declare zentrixError: string;
  declare services: ServiceUpdateInfo[] | null;
  declare servicesError: string;
  declare history: UpdateRecord[] | null;
  declare checking: boolean;
  declare running: string;
  // The services' versions, the update history and the last update's kept outcome, read
  // again after each update and once the server answers again after one whose end could
  // not be confirmed.
  private readonly view = new ServerView(this, () => Promise.all([this.checkServices(), this.loadHistory(), this.updates.read()]));
  // The last update as the server keeps it: one cut off by a crash, still running, or failed.
  private readonly updates = new KeptChanges(this, ['update'], () => void this.view.refresh());

  static styles = [
    ...screenStyles,
    css`
      dl {
        display: grid;
        grid-template-columns: auto 1fr;
        gap: 4px 12px;
        margin: 8px 0;
      }
      dt {
        color: var(--zx-muted);
      }
      dd {
        margin: 0;
        font-weight: 600;
      }
      .changes {
        white-space: pre-wrap;
        overflow-wrap: anywhere;
        font-size: 13px;
        max-width: 360px;
      }
    `,
  ];

  constructor() {
    super();
    this.native = false;
    this.zentrix = null;
    this.zentrixError = '';
    this.services = null;
    this.servicesError = '';
    this.history = null;
    this.checking = false;
    this.running = '';
  }

  connectedCallback(): void {
    super.connectedCallback();
    gateway.invokeSilent<string>('get_deployment_mode').then(
      (m) => (this.native = isNative(m)),
      () => (this.native = false),
    );
    this.check();
  }

  private async loadHistory() {
    try {
      this.history = (await gateway.invokeSilent<UpdateRecord[]>('get_update_history')) ?? [];
    } catch {
      this.history ??= [];
    }
  }

  private async checkServices() {
    try {
      this.services = (await gateway.invokeSilent<ServiceUpdateInfo[]>('check_service_updates')) ?? [];
      this.servicesError = '';
    } catch (e) {
      this.servicesError = String(e);
    }
  }

  async check() {
    if (this.checking) return;
    this.checking = true;
    await Promise.all([
      // The program's own update is looked for only where the page runs it.
      gateway.offers('check_zentrix_update')
        ? gateway.invokeSilent<ZentrixUpdateInfo>('check_zentrix_update').then(
            (z) => ((this.zentrix = z), (this.zentrixError = '')),
            (e) => (this.zentrixError = String(e)),
          )
        : undefined,
      this.view.refresh(),
    ]);
    this.checking = false;
    const n = (this.zentrix?.update_available && !this.zentrixError ? 1 : 0) + (this.servicesError ? 0 : (this.services ?? []).filter((s) => s.update_available).length);
    // A service that could not be checked is never counted as up to date.
    const summary = checkSummary(this.servicesError ? [] : (this.services ?? []).map((s) => (s.error ? 'failed' : s.update_available ? 'available' : 'none')));
    if (!summary.ok) notifications.warning(summary.text);
    else if (n > 0) notifications.success(`${n} update(s) available`);
  }

  // One update action at a time: the others wait disabled.
  private async act(key: string, work: () => Promise<void>) {
    if (this.running) return;
    this.running = key;
    try {
      await work();
    } catch {
      // The gateway showed the failure.
    } finally {
      this.running = '';
    }
  }

  private download() {
    return this.act('zentrix-download', async () => {
      const r = await gateway.invoke('download_zentrix_update');
      notifications.success(`Update downloaded (${sizeOf(r)})`);
    });
  }

  private install() {
    if (!confirm('This will download and install the update. The application will close after installation. Continue?')) return;
    return this.act('zentrix-install', async () => {
      const r = await gateway.invoke<string>('download_and_install_zentrix_update');
      notifications.success(typeof r === 'string' && r ? r : 'Update installed. Application will close shortly...');
    });
  }

  private updateService(s: ServiceUpdateInfo) {
    return this.act(`update-${s.service}`, async () => {
      if (this.native && isWebBundle(s.service)) {
        const r = await gateway.invoke<Outcome>('pull_single_jar', { serviceName: s.service });
        if (r?.success) notifications.success(`${s.service} updated to ${r.short_sha ?? ''} (${sizeOf(r)})`);
        else notifications.warning(r?.message || `Failed to update ${s.service}`);
      } else {
        const r = this.native
          ? await gateway.invoke<Outcome>('update_native_service', { serviceName: s.service })
          : await gateway.invoke<Outcome>('update_docker_service', { serviceName: s.service, newTag: s.latest_version });
        if (r?.success) notifications.success(updatedText(s.service, r));
        else notifications.warning(r?.message || `Failed to update ${s.service}`);
      }
      await this.view.refresh();
    });
  }

  private jar(s: ServiceUpdateInfo) {
    return this.act(`jar-${s.service}`, async () => {
      const r = await gateway.invoke('download_service_jar', { serviceName: s.service, version: s.latest_version });
      notifications.success(`${s.service} JAR downloaded (${sizeOf(r)})`);
    });
  }

  private rollback(s: ServiceUpdateInfo) {
    return this.act(`rollback-${s.service}`, async () => {
      const r = await gateway.invoke<Outcome>('rollback_docker_service', { serviceName: s.service });
      if (r?.success === false) notifications.warning(r.message || `Rollback of ${s.service} failed`);
      else notifications.success(r?.message || `${s.service} rolled back`);
      await this.view.refresh();
    });
  }

  private programCard() {
    const z = this.zentrix;
    let body;
    if (!gateway.offers('check_zentrix_update'))
      body = html`<p class="muted">${gateway.unavailable('check_zentrix_update')} Update Zelv Zentrix on the server itself.</p>`;
    else if (this.zentrixError) body = html`<zx-state state="error" .message=${this.zentrixError}></zx-state>`;
    else if (!z) body = html`<zx-state state="loading"></zx-state>`;
    else
      body = html`<dl>
          <dt>Current Version</dt>
          <dd>${z.current_version}</dd>
          <dt>Latest Version</dt>
          <dd>${z.latest_version}</dd>
          <dt>Status</dt>
          <dd><span class="chip ${z.update_available ? 'warn' : 'ok'}">${z.update_available ? 'Update Available' : 'Up to Date'}</span></dd>
          ${z.release_date ? html`<dt>Released:</dt><dd>${z.release_date}</dd>` : nothing}
          ${z.download_size_mb != null ? html`<dt>Download size</dt><dd>${formatMb(z.download_size_mb)}</dd>` : nothing}
        </dl>
        ${z.release_notes ? html`<div class="changes">${z.release_notes}</div>` : nothing}
        ${z.update_available
          ? html`<div class="actions">
              <button @click=${this.download} ?disabled=${!!this.running}>${this.running === 'zentrix-download' ? 'Downloading…' : 'Download'}</button>
              <button class="primary" @click=${this.install} ?disabled=${!!this.running}>
                ${this.running === 'zentrix-install' ? 'Installing…' : 'Download & Install'}
              </button>
            </div>`
          : nothing}`;
    return html`<section class="panel" aria-labelledby="prog-h">
      <h2 id="prog-h">Zelv Zentrix</h2>
      <p class="muted">Desktop application</p>
      ${body}
    </section>`;
  }

  private servicesTable() {
    // A JAR is saved to the downloads folder of the machine that runs the command.
    const jarRefused = gateway.unavailable('download_service_jar');
    let body;
    if (this.servicesError) body = html`<zx-state state="error" .message=${this.servicesError}></zx-state>`;
    else if (this.services === null) body = html`<zx-state state="loading"></zx-state>`;
    else if (this.services.length === 0)
      body = html`<zx-state state="empty" message=${this.native
        ? `No services found — No installed Zelv services detected. Install them with "${PULL_JARS_STEP}" on the Setup screen.`
        : 'No services found — No running Zelv services detected. Make sure Docker is running.'}></zx-state>`;
    else
      body = html`${jarRefused ? html`<p class="muted">${jarRefused}</p>` : nothing}<table>
        <thead>
          <tr>
            <th scope="col">Service</th>
            <th scope="col">Current</th>
            <th scope="col">Latest</th>
            <th scope="col">Changes:</th>
            <th scope="col"><span class="sr-only">Actions</span></th>
          </tr>
        </thead>
        <tbody>
          ${this.services.map((s) => {
            const name = displayName(s.service);
            return html`<tr>
              <td>
                <strong>${name}</strong> ${s.error
                  ? html`<span class="chip bad">Could not check</span>`
                  : s.update_available
                    ? html`<span class="chip warn">Update Available</span>`
                    : nothing}
              </td>
              <td>${s.current_version}</td>
              <td>${s.error ? '—' : s.latest_version}</td>
              <td><div class="changes">${s.error ? html`<span class="note">Could not check for updates: ${s.error}</span>` : s.changelog}</div></td>
              <td>
                <div class="actions">
                  <button class="primary" ?disabled=${!!this.running || !s.update_available} aria-label="Update ${name}" @click=${() => this.updateService(s)}>
                    ${this.running === `update-${s.service}` ? 'Updating…' : 'Update'}
                  </button>
                  ${isWebBundle(s.service)
                    ? nothing
                    : html`<button
                        ?disabled=${!!this.running || !!jarRefused}
                        title=${jarRefused || nothing}
                        aria-label="Download ${name} JAR"
                        @click=${() => this.jar(s)}
                      >
                        JAR
                      </button>`}
                  ${this.native
                    ? nothing
                    : html`<button ?disabled=${!!this.running} aria-label="Rollback ${name}" @click=${() => this.rollback(s)}>Rollback</button>`}
                </div>
              </td>
            </tr>`;
          })}
        </tbody>
      </table>`;
    return html`<section class="panel" aria-labelledby="svc-h">
      <h2 id="svc-h">Service Updates</h2>
      ${body}
    </section>`;
  }

  private historyTable() {
    const h = this.history;
    let body;
    if (h === null) body = html`<zx-state state="loading"></zx-state>`;
    else if (h.length === 0)
      body = html`<zx-state state="empty" message=${this.native
        ? 'No update history — This list records Docker image updates; native service updates are not listed here.'
        : 'No update history — Docker update records will appear here after updates are performed.'}></zx-state>`;
    else
      body = html`<table>
        <thead>
          <tr>
            <th scope="col">Service</th>
            <th scope="col">Previous</th>
            <th scope="col">New</th>
            <th scope="col">Time</th>
            <th scope="col">Result</th>
          </tr>
        </thead>
        <tbody>
          ${[...h].reverse().map(
            (r) => html`<tr>
              <td>${displayName(r.service)}</td>
              <td>${shortImage(r.previous_image)}</td>
              <td>${shortImage(r.new_image)}</td>
              <td>${new Date(r.timestamp).toLocaleString()}</td>
              <td>
                <span class="chip ${r.success ? 'ok' : r.rolled_back ? 'warn' : 'bad'}">${r.success ? 'Success' : r.rolled_back ? 'Rolled Back' : 'Failed'}</span>
              </td>
            </tr>`,
          )}
        </tbody>
      </table>`;
    return html`<section class="panel" aria-labelledby="hist-h">
      <h2 id="hist-h">Update History</h2>
      ${body}
    </section>`;
  }

  render() {
    return html`<div class="head">
        <h1>Updates</h1>
        <button @click=${() => this.check()} ?disabled=${this.checking}>${this.checking ? 'Checking…' : 'Check for Updates'}</button>
      </div>
      ${this.view.note('the updates')} ${this.updates.render()} ${this.programCard()} ${this.servicesTable()} ${this.historyTable()}`;
  }
}
customElements.define('zx-updates-screen', UpdatesScreen);
