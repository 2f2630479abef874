import { LitElement, css, html, nothing } from 'lit';
import { seedTotals, type SeedReport } from '../rules/seed-report';
import { gateway, notifications } from '../services/app';
import { screenStyles } from './parts';

// Seeds the curated catalogues on the operator's request, and shows what each run did.
export class MasterDataScreen extends LitElement {
  static properties = {
    running: { state: true },
    report: { state: true },
    error: { state: true },
  };
  declare running: boolean;
  declare report: SeedReport | null;
  declare error: string;

  static styles = [
    ...screenStyles,
    css`
      .intro {
        max-width: 80ch;
        margin: 0 0 12px;
      }
      ul.errors {
        margin: 4px 0 0;
        padding-left: 18px;
        color: var(--zx-err-ink);
        overflow-wrap: anywhere;
      }
    `,
  ];

  constructor() {
    super();
    this.running = false;
    this.report = null;
    this.error = '';
  }

  private async seed() {
    if (this.running) return;
    this.running = true;
    this.error = '';
    try {
      const report = await gateway.invoke<SeedReport>('seed_master_data', { radiology: true });
      this.report = { ...report, sections: report?.sections ?? [] };
      const t = seedTotals(this.report);
      if (t.errors > 0) notifications.error(`Seeded with ${t.errors} error(s) — see details below.`);
      else notifications.success(`Radiology services seeded: ${t.created} created, ${t.skipped} skipped.`);
    } catch (e) {
      this.error = String(e) || 'Master-data seed failed.';
    } finally {
      this.running = false;
    }
  }

  private details() {
    if (this.running)
      return html`<div role="status" aria-live="polite">
        <p>Seeding radiology services…</p>
        <div class="bar indeterminate" role="progressbar" aria-label="Seeding progress"><span></span></div>
      </div>`;
    if (this.error) return html`<zx-state state="error" .message=${this.error}></zx-state>`;
    if (!this.report) return html`<zx-state state="empty" message="Nothing seeded in this session yet."></zx-state>`;
    if (this.report.sections.length === 0) return html`<zx-state state="empty" message="The seeding run reported no sections."></zx-state>`;
    const t = seedTotals(this.report);
    return html`<table>
      <thead>
        <tr>
          <th scope="col">Section</th>
          <th scope="col">Created</th>
          <th scope="col">Skipped</th>
          <th scope="col">Errors</th>
        </tr>
      </thead>
      <tbody>
        ${this.report.sections.map(
          (s) => html`<tr>
            <td>${s.name}</td>
            <td>${s.created}</td>
            <td>${s.skipped}</td>
            <td>
              ${s.errors.length}
              ${s.errors.length ? html`<ul class="errors">${s.errors.map((e) => html`<li>${e}</li>`)}</ul>` : nothing}
            </td>
          </tr>`,
        )}
      </tbody>
      <tfoot>
        <tr>
          <th scope="row">Total</th>
          <td>${t.created}</td>
          <td>${t.skipped}</td>
          <td>${t.errors}</td>
        </tr>
      </tfoot>
    </table>`;
  }

  render() {
    return html`<h1>Master Data</h1>
      <p class="intro muted">
        User-triggered seeding of curated catalogues. Never runs as part of first-install setup. Existing rows are never overwritten —
        duplicate (name, s_class, type) tuples are skipped.
      </p>
      <section class="panel" aria-labelledby="rad-h">
        <div class="head">
          <div>
            <h2 id="rad-h">Radiology Services</h2>
            <p class="muted">CT Scan / MRI / X Ray / Sonography USG / Echo — normalised from real-world production data</p>
          </div>
          <button class="primary" ?disabled=${this.running} @click=${this.seed}>${this.running ? 'Seeding…' : 'Seed Radiology Services'}</button>
        </div>
        ${this.details()}
      </section>`;
  }
}
customElements.define('zx-master-data-screen', MasterDataScreen);
