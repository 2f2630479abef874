import { LitElement, css, html, nothing } from 'lit';
import { seedTotals, type SeedSection } from '../rules/seed-report';
import { theme } from '../shell/theme';
import '../shell/zx-state';

// What the data screens share: panel, table and chip styles, the row menu, clipboard and
// download helpers, and per-row action messages.

export const screenStyles = [
  theme,
  css`
    :host {
      display: block;
    }
    h1 {
      font-size: 22px;
      margin-bottom: 12px;
    }
    h2 {
      font-size: 16px;
      margin-bottom: 8px;
    }
    .head {
      display: flex;
      align-items: center;
      justify-content: space-between;
      gap: 8px;
      flex-wrap: wrap;
      margin-bottom: 12px;
    }
    .head h1 {
      margin: 0;
    }
    .actions {
      display: flex;
      gap: 8px;
      flex-wrap: wrap;
      align-items: center;
    }
    .panel {
      background: var(--zx-card);
      border: 1px solid var(--zx-line);
      border-radius: 10px;
      padding: 14px 16px;
      margin-bottom: 14px;
      min-width: 0;
    }
    .grid {
      display: grid;
      gap: 12px;
      grid-template-columns: repeat(auto-fit, minmax(170px, 1fr));
      margin-bottom: 14px;
    }
    .cols {
      display: grid;
      gap: 14px;
      grid-template-columns: repeat(auto-fit, minmax(300px, 1fr));
    }
    table {
      width: 100%;
      border-collapse: collapse;
    }
    th,
    td {
      text-align: left;
      padding: 7px 8px;
      border-bottom: 1px solid var(--zx-line);
      vertical-align: middle;
    }
    th {
      font-size: 13px;
      color: var(--zx-muted);
      font-weight: 700;
    }
    .chip {
      display: inline-block;
      padding: 2px 8px;
      border-radius: 999px;
      font-size: 13px;
      font-weight: 700;
      background: #eef1f4;
      color: var(--zx-ink);
    }
    .ok {
      background: var(--zx-ok-bg);
      color: var(--zx-ok-ink);
    }
    .warn {
      background: var(--zx-warn-bg);
      color: var(--zx-warn-ink);
    }
    .bad {
      background: var(--zx-err-bg);
      color: var(--zx-err-ink);
    }
    .muted {
      color: var(--zx-muted);
      font-size: 13px;
    }
    .msg {
      font-size: 13px;
      margin-left: 6px;
    }
    .msg.error {
      color: var(--zx-err-ink);
    }
    .msg.ok {
      background: none;
    }
    .stale {
      color: var(--zx-warn-ink);
      font-size: 12px;
    }
    .panel.progress {
      border-left: 4px solid var(--zx-accent);
    }
    .bar {
      height: 8px;
      background: #e6eaee;
      border-radius: 4px;
      overflow: hidden;
      position: relative;
    }
    .bar > span {
      display: block;
      height: 100%;
      background: var(--zx-accent);
    }
    .bar.indeterminate > span {
      width: 30%;
      animation: slide 1.2s ease-in-out infinite;
    }
    @keyframes slide {
      from {
        transform: translateX(-100%);
      }
      to {
        transform: translateX(340%);
      }
    }
    @media (prefers-reduced-motion: reduce) {
      .bar.indeterminate > span {
        animation: none;
        width: 100%;
        opacity: 0.5;
      }
    }
    ul.plain {
      list-style: none;
      margin: 0;
      padding: 0;
    }
    ul.plain li {
      padding: 6px 0;
      border-bottom: 1px solid var(--zx-line);
    }
    ul.seed-errors {
      margin: 4px 0 0;
      padding-left: 18px;
      color: var(--zx-err-ink);
      overflow-wrap: anywhere;
    }
  `,
];

// Copies text that may still be on its way: the clipboard write begins inside the click,
// which the GUI's webview requires, and the text arrives when the promise resolves.
export async function copyText(text: string | Promise<string>): Promise<void> {
  const blob = Promise.resolve(text).then((t) => new Blob([t], { type: 'text/plain' }));
  if (typeof ClipboardItem !== 'undefined' && navigator.clipboard?.write) {
    await navigator.clipboard.write([new ClipboardItem({ 'text/plain': blob })]);
    return;
  }
  await navigator.clipboard.writeText(await text);
}

// The focused element, looking through shadow roots.
export function deepActive(): HTMLElement | null {
  let el = document.activeElement as HTMLElement | null;
  while (el?.shadowRoot?.activeElement) el = el.shadowRoot.activeElement as HTMLElement;
  return el;
}

// Saves text as a file: the window's shell puts it into the Downloads folder.
export function downloadText(fileName: string, text: string): void {
  const url = URL.createObjectURL(new Blob([text], { type: 'text/plain' }));
  const a = document.createElement('a');
  a.href = url;
  a.download = fileName;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

export type MessageKind = 'busy' | 'ok' | 'error';
export interface RowMessage {
  text: string;
  kind: MessageKind;
}

// Per-row messages: "ok" goes after 3 s and "error" after 6 s unless replaced meanwhile.
export class RowMessages {
  private readonly map = new Map<string, RowMessage>();
  constructor(private readonly changed: () => void) {}

  get(key: string): RowMessage | undefined {
    return this.map.get(key);
  }

  busy(key: string): boolean {
    return this.map.get(key)?.kind === 'busy';
  }

  set(key: string, text: string, kind: MessageKind): void {
    const message = { text, kind };
    this.map.set(key, message);
    this.changed();
    if (kind === 'busy') return;
    setTimeout(
      () => {
        if (this.map.get(key) !== message) return;
        this.map.delete(key);
        this.changed();
      },
      kind === 'ok' ? 3000 : 6000,
    );
  }

  clear(key: string): void {
    this.map.delete(key);
    this.changed();
  }
}

export interface MenuItem {
  label: string;
  run: () => void;
  disabled?: boolean;
  note?: string; // why it is disabled, shown with it
}

// A menu button: Enter/Space/ArrowDown open it, arrows move, Esc closes and gives focus back.
export class ZxMenu extends LitElement {
  static properties = {
    label: { type: String },
    accessibleName: { type: String, attribute: 'accessible-name' },
    items: { attribute: false },
    open: { state: true },
  };
  declare label: string;
  declare accessibleName: string;
  declare items: MenuItem[];
  declare open: boolean;

  static styles = [
    theme,
    css`
      :host {
        position: relative;
        display: inline-block;
      }
      [role='menu'] {
        position: absolute;
        right: 0;
        top: calc(100% + 4px);
        z-index: 30;
        min-width: 170px;
        background: var(--zx-card);
        border: 1px solid var(--zx-line);
        border-radius: 8px;
        box-shadow: 0 8px 24px rgba(0, 0, 0, 0.18);
        padding: 4px 0;
      }
      [role='menuitem'] {
        display: block;
        width: 100%;
        text-align: left;
        border: 0;
        border-radius: 0;
        background: none;
        padding: 7px 14px;
      }
      [role='menuitem']:hover,
      [role='menuitem']:focus-visible {
        background: #eef4f7;
      }
      .note {
        margin: 0;
        padding: 0 14px 6px;
        max-width: 260px;
        font-size: 12px;
        color: var(--zx-muted);
      }
    `,
  ];

  constructor() {
    super();
    this.label = 'Manage';
    this.accessibleName = '';
    this.items = [];
    this.open = false;
  }

  private readonly outside = (e: Event) => {
    if (!e.composedPath().includes(this)) this.open = false;
  };

  connectedCallback(): void {
    super.connectedCallback();
    document.addEventListener('click', this.outside);
  }

  disconnectedCallback(): void {
    document.removeEventListener('click', this.outside);
    super.disconnectedCallback();
  }

  private entries(): HTMLButtonElement[] {
    return [...(this.renderRoot.querySelectorAll<HTMLButtonElement>('[role=menuitem]:not([disabled])') ?? [])];
  }

  private async show(focus: 'first' | 'last') {
    this.open = true;
    await this.updateComplete;
    const list = this.entries();
    (focus === 'first' ? list[0] : list.at(-1))?.focus();
  }

  private close() {
    this.open = false;
    this.renderRoot.querySelector<HTMLButtonElement>('.trigger')?.focus();
  }

  // Tab leaves the menu as if from its button: the menu is out of the way at once and the
  // browser moves focus on from the button to the next (or, with Shift, the previous) control.
  private leave() {
    const menu = this.renderRoot.querySelector<HTMLElement>('[role=menu]');
    if (menu) menu.hidden = true;
    this.close();
  }

  private triggerKey(e: KeyboardEvent) {
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      this.show(e.key === 'ArrowDown' ? 'first' : 'last');
    }
  }

  private menuKey(e: KeyboardEvent) {
    const list = this.entries();
    const at = list.indexOf(this.renderRoot.querySelector(':focus') as HTMLButtonElement);
    const move = (i: number) => list[(i + list.length) % list.length]?.focus();
    if (e.key === 'ArrowDown') move(at + 1);
    else if (e.key === 'ArrowUp') move(at - 1);
    else if (e.key === 'Home') move(0);
    else if (e.key === 'End') move(list.length - 1);
    else if (e.key === 'Escape') {
      // The menu's Escape is its own: nothing around it closes too.
      e.stopPropagation();
      this.close();
    } else if (e.key === 'Tab') return this.leave();
    else return;
    e.preventDefault();
  }

  render() {
    return html`<button
        class="trigger"
        aria-haspopup="menu"
        aria-expanded=${this.open ? 'true' : 'false'}
        aria-label=${this.accessibleName || this.label}
        @click=${() => (this.open ? (this.open = false) : this.show('first'))}
        @keydown=${this.triggerKey}
      >
        ${this.label} ▾
      </button>
      ${this.open
        ? html`<div role="menu" aria-label=${this.accessibleName || this.label} @keydown=${this.menuKey}>
            ${this.items.map(
              (item) =>
                html`<button
                    role="menuitem"
                    ?disabled=${item.disabled}
                    title=${item.note || nothing}
                    @click=${() => {
                      this.close();
                      item.run();
                    }}
                  >
                    ${item.label}
                  </button>
                  ${item.note ? html`<p class="note" role="none">${item.note}</p>` : nothing}`,
            )}
          </div>`
        : nothing}`;
  }
}
if (!customElements.get('zx-menu')) customElements.define('zx-menu', ZxMenu);

// A progress bar: filled to `percent`, or moving while the total is not known yet.
export function progressBar(label: string, percent?: number) {
  const known = percent !== undefined && Number.isFinite(percent);
  const value = known ? Math.max(0, Math.min(100, Math.round(percent))) : 0;
  return html`<div
    class="bar ${known ? '' : 'indeterminate'}"
    role="progressbar"
    aria-label=${label}
    aria-valuemin="0"
    aria-valuemax="100"
    aria-valuenow=${known ? value : nothing}
  >
    <span style=${known ? `width:${value}%` : ''}></span>
  </div>`;
}

// The header row of the services tables (dashboard and services screen).
export const serviceTableHead = html`<thead>
  <tr>
    <th scope="col">Service</th>
    <th scope="col">Status</th>
    <th scope="col">Uptime</th>
    <th scope="col"><span class="sr-only">Actions</span></th>
  </tr>
</thead>`;

// A value that failed to refresh: the old figures stay, marked with their age.
export function staleNote(lastGood: number | null) {
  return lastGood === null
    ? nothing
    : html`<span class="stale">not updated · last good ${new Date(lastGood).toLocaleTimeString()}</span>`;
}

// A seeding run's report (master data and the settings' seeding): a row per section, its
// errors as text, and the totals.
export function seedReportTable(sections: SeedSection[]) {
  const t = seedTotals({ sections });
  return html`<table>
    <caption class="sr-only">Seeding report</caption>
    <thead>
      <tr>
        <th scope="col">Section</th>
        <th scope="col">Created</th>
        <th scope="col">Skipped</th>
        <th scope="col">Errors</th>
      </tr>
    </thead>
    <tbody>
      ${sections.map((s) => {
        const errors = s.errors ?? [];
        return html`<tr>
          <td>${s.name}</td>
          <td>${s.created}</td>
          <td>${s.skipped}</td>
          <td>
            ${errors.length}
            ${errors.length ? html`<ul class="seed-errors">${errors.map((e) => html`<li>${e}</li>`)}</ul>` : nothing}
          </td>
        </tr>`;
      })}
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
