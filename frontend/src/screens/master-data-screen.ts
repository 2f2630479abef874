import { LitElement, css, html } from 'lit';
import { seedTotals, type SeedReport } from '../rules/seed-report';
import { gateway, notifications } from '../services/app';
import { screenStyles, seedReportTable } from './parts';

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
    return seedReportTable(this.report.sections);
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
