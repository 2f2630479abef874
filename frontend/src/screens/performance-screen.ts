import { LitElement, css, html, nothing, svg } from 'lit';
import { displayName } from '../rules/display';
import {
  budget,
  draftErrors,
  draftFromPlan,
  gb,
  heapConflict,
  performanceToSave,
  refusedFlagService,
  resetToAuto,
  RESERVE_KEYS,
  serviceScale,
  type GcKind,
  type MemoryPlan,
  type PlanDraft,
  type ServiceDraft,
  type ServicePlan,
} from '../rules/performance';
import { gateway, notifications } from '../services/app';
import { fieldError, fieldStyles, focusFirstInvalid } from './fields';
import { screenStyles } from './parts';

const RESERVE_LABELS: Record<(typeof RESERVE_KEYS)[number], string> = {
  os_mb: 'Operating system',
  zentrix_mb: 'Zentrix',
  mysql_mb: 'MySQL',
  other_mb: 'nginx + backup headroom',
};

const GC_LABELS: Record<GcKind, string> = { default: 'JVM default', serial: 'Serial', g1: 'G1' };

const mb = (v: number | null | undefined) => (v === null || v === undefined ? '—' : `${v} MB`);

// How much memory each native service's JVM may take, planned against this box's RAM.
export class PerformanceScreen extends LitElement {
  static properties = {
    plan: { state: true },
    error: { state: true },
    loading: { state: true },
    docker: { state: true },
    draft: { state: true },
    errors: { state: true },
    rowError: { state: true },
    saving: { state: true },
  };
  declare plan: MemoryPlan | null;
  declare error: string;
  declare loading: boolean;
  declare docker: boolean;
  declare draft: PlanDraft | null;
  declare errors: Record<string, string>;
  declare rowError: { service: string; text: string } | null;
  declare saving: boolean;
  private atEdit: PlanDraft | null = null;

  static styles = [
    ...screenStyles,
    fieldStyles,
    css`
      .subtitle {
        margin: 2px 0 0;
      }
      .note {
        padding: 10px 12px;
        border-radius: 8px;
        background: var(--zx-run-bg);
        color: var(--zx-run-ink);
        margin-bottom: 14px;
      }
      .warnings {
        margin-bottom: 14px;
      }
      .warnings p {
        margin: 0 0 6px;
        padding: 8px 12px;
        border-radius: 8px;
        background: var(--zx-warn-bg);
        color: var(--zx-warn-ink);
      }
      svg.budget {
        display: block;
        width: 100%;
        height: 34px;
        border-radius: 6px;
        margin: 8px 0 10px;
      }
      .reserved {
        fill: #6d7f91;
        background: #6d7f91;
      }
      .planned {
        fill: var(--zx-accent);
        background: var(--zx-accent);
      }
      .unallocated {
        fill: #dfe6ec;
        background: #dfe6ec;
      }
      .over {
        fill: var(--zx-red);
        background: var(--zx-red);
      }
      .measured {
        fill: #e0a21b;
        background: #e0a21b;
      }
      .swatch {
        display: inline-block;
        width: 12px;
        height: 12px;
        border-radius: 3px;
        margin-right: 6px;
        vertical-align: -1px;
      }
      .totals {
        display: flex;
        flex-wrap: wrap;
        gap: 6px 18px;
        margin-top: 8px;
      }
      .over-text {
        color: var(--zx-err-ink);
        font-weight: 700;
      }
      .scroll {
        overflow-x: auto;
      }
      td input {
        width: 64px;
        padding: 4px 6px;
      }
      td input.flags {
        width: 100%;
        min-width: 120px;
        box-sizing: border-box;
      }
      td.args {
        font-family: ui-monospace, monospace;
        font-size: 12px;
        overflow-wrap: anywhere;
        max-width: 260px;
      }
      tr.row-error td {
        border-bottom: 1px solid var(--zx-line);
        color: var(--zx-err-ink);
        font-weight: 600;
        padding-top: 0;
      }
      .chart {
        display: grid;
        grid-template-columns: minmax(90px, 140px) 1fr minmax(150px, auto);
        gap: 6px 12px;
        align-items: center;
      }
      .chart svg {
        width: 100%;
        height: 22px;
        display: block;
      }
      fieldset {
        border: 0;
        padding: 0;
        margin: 0;
      }
      legend {
        font-weight: 600;
        font-size: 14px;
        padding: 0;
        margin-bottom: 4px;
      }
    `,
  ];

  constructor() {
    super();
    this.plan = null;
    this.error = '';
    this.loading = false;
    this.docker = false;
    this.draft = null;
    this.errors = {};
    this.rowError = null;
    this.saving = false;
  }

  connectedCallback(): void {
    super.connectedCallback();
    void this.load().then(() =>
      gateway.invokeSilent<{ deployment_mode?: string }>('get_config').then(
        (c) => (this.docker = c?.deployment_mode !== 'native'),
        () => {},
      ),
    );
  }

  async load(): Promise<void> {
    this.loading = true;
    try {
      this.plan = await gateway.invoke<MemoryPlan>('get_performance_plan');
      this.error = '';
    } catch (e) {
      this.error = String(e);
    } finally {
      this.loading = false;
    }
  }

  // ---- editing -------------------------------------------------------------------------------

  private edit(): void {
    if (!this.plan) return;
    this.atEdit = draftFromPlan(this.plan);
    this.draft = draftFromPlan(this.plan);
    this.errors = {};
    this.rowError = null;
  }

  private cancel(): void {
    this.draft = null;
    this.atEdit = null;
    this.errors = {};
    this.rowError = null;
  }

  private change(update: (d: PlanDraft) => PlanDraft): void {
    if (this.draft) this.draft = update(this.draft);
  }

  private setService(name: string, key: keyof ServiceDraft, value: string): void {
    this.change((d) => ({ ...d, services: { ...d.services, [name]: { ...d.services[name], [key]: value } } }));
    if (key === 'flags' && this.rowError?.service === name) this.rowError = null;
  }

  private async save(event: Event): Promise<void> {
    event.preventDefault();
    const { draft, atEdit, plan } = this;
    if (!draft || !atEdit || !plan || this.saving) return;
    this.rowError = null;
    this.errors = draftErrors(draft);
    const conflict = Object.keys(this.errors).length ? null : heapConflict(draft, plan.services.map((s) => s.service));
    if (conflict) {
      const text = `${displayName(conflict)}: minimum heap cannot exceed maximum heap.`;
      notifications.warning(text);
      this.errors = { [`min-${conflict}`]: text };
    }
    if (Object.keys(this.errors).length) {
      await focusFirstInvalid(this);
      return;
    }
    this.saving = true;
    try {
      this.plan = await gateway.invoke<MemoryPlan>('save_performance_config', { performance: performanceToSave(draft, atEdit) });
      this.cancel();
      notifications.success('Memory plan saved. Restart each service to apply it.', 5000);
    } catch (e) {
      const service = refusedFlagService(String(e), plan.services.map((s) => s.service));
      if (service) {
        this.rowError = { service, text: String(e) };
        await this.updateComplete;
        this.renderRoot.querySelector<HTMLInputElement>(`#flags-${service}`)?.focus();
      }
    } finally {
      this.saving = false;
    }
  }

  private async reset(): Promise<void> {
    if (!this.plan || this.saving) return;
    this.saving = true;
    try {
      this.plan = await gateway.invoke<MemoryPlan>('save_performance_config', { performance: resetToAuto(this.plan) });
      notifications.success('Sizing handed back to Zentrix.', 4000);
    } catch {
      // The gateway showed the failure.
    } finally {
      this.saving = false;
    }
  }

  // ---- drawing -------------------------------------------------------------------------------

  private budgetPanel(plan: MemoryPlan) {
    const b = budget(plan);
    const s = b.scale;
    const W = 1000;
    const unallocatedGb = gb(Math.max(0, plan.total_ram_mb - plan.reserved_total_mb - plan.allocated_mb));
    const rows = [
      ['reserved', 'Reserved for OS, MySQL, Zentrix', b.reservedPct, b.reservedGb],
      ['planned', 'Planned for Java services', b.plannedPct, b.servicesGb],
      ['unallocated', 'Unallocated', b.unallocatedPct, unallocatedGb],
    ] as const;
    return html`<section class="panel" aria-labelledby="p-budget">
      <h2 id="p-budget">RAM budget · ${gb(plan.total_ram_mb)} GB installed</h2>
      <svg class="budget" viewBox="0 0 ${W} 34" preserveAspectRatio="none" aria-hidden="true" focusable="false">
        ${svg`<rect class="reserved" x="0" y="0" width=${s.reserved * W} height="34"></rect>
          <rect class="planned" x=${s.reserved * W} y="0" width=${s.planned * W} height="34"></rect>
          <rect class="unallocated" x=${(s.reserved + s.planned) * W} y="0" width=${s.unallocated * W} height="34"></rect>`}
        ${b.over
          ? svg`<rect class="over" x=${s.ram * W} y="0" width=${s.overBy * W} height="34"></rect>
              <line x1=${s.ram * W} x2=${s.ram * W} y1="0" y2="34" stroke="#1b2733" stroke-width="3"></line>`
          : nothing}
      </svg>
      <table>
        <caption class="sr-only">How this box's RAM is shared</caption>
        <thead>
          <tr>
            <th scope="col">Part</th>
            <th scope="col">Share of RAM</th>
            <th scope="col">GB</th>
          </tr>
        </thead>
        <tbody>
          ${rows.map(
            ([cls, label, pct, value]) => html`<tr>
              <th scope="row"><span class="swatch ${cls}" aria-hidden="true"></span>${label}</th>
              <td>${pct.toFixed(0)} %</td>
              <td>${value} GB</td>
            </tr>`,
          )}
        </tbody>
      </table>
      <div class="totals">
        <span>Reserved <strong>${b.reservedGb} GB</strong></span>
        <span>Services <strong>${b.servicesGb} GB</strong></span>
        ${b.over
          ? html`<span class="over-text"><span class="swatch over" aria-hidden="true"></span>Over budget ${b.headroomGb} GB</span>`
          : html`<span>Headroom <strong>${b.headroomGb} GB</strong></span>`}
      </div>
    </section>`;
  }

  private comparePanel(plan: MemoryPlan) {
    const rows = plan.services.filter((s) => s.installed || s.measured_rss_mb !== null);
    if (rows.length === 0) return nothing;
    const top = serviceScale(rows);
    const W = 1000;
    return html`<section class="panel" aria-labelledby="p-compare">
      <h2 id="p-compare">Planned cost and measured memory</h2>
      <p class="muted">
        <span class="swatch planned" aria-hidden="true"></span>Planned cost
        <span class="swatch measured" aria-hidden="true" style="margin-left:12px"></span>Measured · one scale up to ${gb(top)} GB
      </p>
      <div class="chart">
        ${rows.map(
          (s) => html`<span>${displayName(s.service)}</span>
            <svg viewBox="0 0 ${W} 22" preserveAspectRatio="none" aria-hidden="true" focusable="false">
              ${svg`<rect class="planned" x="0" y="1" height="9" width=${(s.estimated_rss_mb / top) * W}></rect>`}
              ${s.measured_rss_mb !== null ? svg`<rect class="measured" x="0" y="12" height="9" width=${(s.measured_rss_mb / top) * W}></rect>` : nothing}
            </svg>
            <span class="muted">${mb(s.estimated_rss_mb)} planned · ${s.measured_rss_mb === null ? 'not running' : `${mb(s.measured_rss_mb)} measured`}</span>`,
        )}
      </div>
    </section>`;
  }

  // ---- settings and service rows ---------------------------------------------------------------

  private numberInput(id: string, label: string, value: string, onInput: (v: string) => void) {
    const error = this.errors[id];
    return html`<input
        id=${id}
        inputmode="numeric"
        aria-label=${label}
        .value=${value}
        aria-invalid=${error ? 'true' : 'false'}
        aria-describedby=${error ? `${id}-error` : nothing}
        @input=${(e: Event) => onInput((e.target as HTMLInputElement).value)}
      />${fieldError(id, error)}`;
  }

  private settingsPanel(plan: MemoryPlan) {
    const d = this.draft;
    const editing = d !== null;
    const auto = d ? d.auto_tune : plan.auto_tune;
    const enabled = d ? d.enabled : plan.enabled;
    const oom = d ? d.exit_on_oom : plan.exit_on_oom;
    return html`<section class="panel" aria-labelledby="p-settings">
      <h2 id="p-settings">Sizing</h2>
      <div class="fields">
        <fieldset>
          <legend>Mode</legend>
          ${[
            [true, "Automatic (from this box's RAM)"],
            [false, 'Manual'],
          ].map(
            ([value, label]) =>
              html`<label class="check"
                ><input
                  type="radio"
                  name="mode"
                  .checked=${auto === value}
                  ?disabled=${!editing}
                  @change=${() => this.change((x) => ({ ...x, auto_tune: value as boolean }))}
                />${label}</label
              >`,
          )}
        </fieldset>
        <div class="field">
          <label class="check"
            ><input
              type="checkbox"
              .checked=${enabled}
              ?disabled=${!editing}
              aria-describedby="enabled-hint"
              @change=${(e: Event) => this.change((x) => ({ ...x, enabled: (e.target as HTMLInputElement).checked }))}
            />Apply JVM memory limits</label
          >
          <span class="hint" id="enabled-hint">Off restores the untuned launch, where each JVM sizes its own heap at 25% of RAM.</span>
        </div>
        <div class="field">
          <label class="check"
            ><input
              type="checkbox"
              .checked=${oom}
              ?disabled=${!editing}
              aria-describedby="oom-hint"
              @change=${(e: Event) => this.change((x) => ({ ...x, exit_on_oom: (e.target as HTMLInputElement).checked }))}
            />Stop a service that exhausts its heap</label
          >
          <span class="hint" id="oom-hint">Adds -XX:+ExitOnOutOfMemoryError</span>
        </div>
      </div>
      <table>
        <caption class="sr-only">Memory reserved outside the Java services</caption>
        <tbody>
          ${RESERVE_KEYS.map(
            (k) => html`<tr>
              <th scope="row">${RESERVE_LABELS[k]}</th>
              <td>
                ${d
                  ? this.numberInput(`reserve-${k}`, `${RESERVE_LABELS[k]} (MB)`, d.reserves[k], (v) =>
                      this.change((x) => ({ ...x, reserves: { ...x.reserves, [k]: v } })),
                    )
                  : mb(plan.reserves[k])}
              </td>
            </tr>`,
          )}
          <tr>
            <th scope="row">Total reserved</th>
            <td><strong>${mb(plan.reserved_total_mb)}</strong></td>
          </tr>
        </tbody>
      </table>
    </section>`;
  }

  private serviceRow(s: ServicePlan) {
    const d = this.draft?.services[s.service];
    const name = displayName(s.service);
    const flagsError = this.rowError?.service === s.service ? this.rowError.text : '';
    const size = (field: 'min' | 'max' | 'metaspace', value: number, label: string) =>
      d ? this.numberInput(`${field}-${s.service}`, `${label} of ${name} (MB)`, d[field], (v) => this.setService(s.service, field, v)) : mb(value);
    return html`<tr>
        <th scope="row">${name}${s.installed ? nothing : html`<span class="muted"> not installed</span>`}</th>
        <td>${s.tier}</td>
        <td>${size('min', s.memory.min_mb, 'Min heap')}</td>
        <td>${size('max', s.memory.max_mb, 'Max heap')}</td>
        <td>${size('metaspace', s.memory.metaspace_mb, 'Metaspace')}</td>
        <td>
          ${d
            ? html`<select aria-label="Garbage collector of ${name}" @change=${(e: Event) => this.setService(s.service, 'gc', (e.target as HTMLSelectElement).value)}>
                ${(Object.keys(GC_LABELS) as GcKind[]).map((g) => html`<option value=${g} ?selected=${d.gc === g}>${GC_LABELS[g]}</option>`)}
              </select>`
            : GC_LABELS[s.memory.gc] ?? s.memory.gc}
        </td>
        <td>${mb(s.estimated_rss_mb)}</td>
        <td>${mb(s.measured_rss_mb)}</td>
        <td class="args">
          ${d
            ? html`<input
                class="flags"
                id="flags-${s.service}"
                aria-label="Extra JVM options of ${name}"
                spellcheck="false"
                autocomplete="off"
                .value=${d.flags}
                aria-invalid=${flagsError ? 'true' : 'false'}
                aria-describedby=${flagsError ? `flags-${s.service}-error` : nothing}
                @input=${(e: Event) => this.setService(s.service, 'flags', (e.target as HTMLInputElement).value)}
              />`
            : s.jvm_args.length
              ? s.jvm_args.join(' ')
              : html`<span class="muted">no JVM options</span>`}
        </td>
      </tr>
      ${flagsError
        ? html`<tr class="row-error">
            <td colspan="9" id="flags-${s.service}-error" role="alert">${flagsError}</td>
          </tr>`
        : nothing}`;
  }

  private servicesPanel(plan: MemoryPlan) {
    if (plan.services.length === 0) return html`<zx-state state="empty" message="No native services in the plan."></zx-state>`;
    return html`<section class="panel" aria-labelledby="p-services">
      <h2 id="p-services">Services</h2>
      <div class="scroll">
        <table>
          <thead>
            <tr>
              <th scope="col">Service</th>
              <th scope="col">Footprint</th>
              <th scope="col">Min heap</th>
              <th scope="col">Max heap</th>
              <th scope="col">Metaspace</th>
              <th scope="col">GC</th>
              <th scope="col">Planned cost</th>
              <th scope="col">Measured</th>
              <th scope="col">JVM options</th>
            </tr>
          </thead>
          <tbody>
            ${plan.services.map((s) => this.serviceRow(s))}
          </tbody>
        </table>
      </div>
    </section>`;
  }

  render() {
    const plan = this.plan;
    const editing = this.draft !== null;
    const busy = this.saving || this.loading;
    let body;
    if (!plan) {
      body = this.error
        ? html`<zx-state state="error" .message=${this.error} retry @retry=${() => this.load()}></zx-state>`
        : html`<zx-state state="loading"></zx-state>`;
    } else {
      body = html`${plan.warnings.length ? html`<div class="warnings" role="note">${plan.warnings.map((w) => html`<p>${w}</p>`)}</div>` : nothing}
        ${this.budgetPanel(plan)}
        <form id="perf-form" @submit=${this.save} novalidate aria-label="Memory plan">${this.settingsPanel(plan)} ${this.servicesPanel(plan)}</form>
        ${this.comparePanel(plan)}`;
    }
    return html`<div class="head">
        <div>
          <h1>Performance</h1>
          <p class="muted subtitle">JVM memory budget for native services</p>
        </div>
        <div class="actions">
          ${editing
            ? html`<button type="button" @click=${this.cancel} ?disabled=${this.saving}>Cancel</button>
                <button type="submit" form="perf-form" class="primary" ?disabled=${this.saving}>${this.saving ? 'Saving…' : 'Save'}</button>`
            : html`<button type="button" ?disabled=${busy} @click=${() => this.load()}>${this.loading ? 'Refreshing…' : 'Refresh'}</button>
                <button type="button" ?disabled=${busy || !plan} @click=${this.reset}>Reset to auto</button>
                <button type="button" class="primary" ?disabled=${busy || !plan} @click=${this.edit}>Edit</button>`}
        </div>
      </div>
      ${this.docker
        ? html`<p class="note" role="note">
            This deployment runs in Docker mode, where container limits govern memory. These settings apply only to native (JAR) mode.
          </p>`
        : nothing}
      ${body}`;
  }
}
customElements.define('zx-performance-screen', PerformanceScreen);
