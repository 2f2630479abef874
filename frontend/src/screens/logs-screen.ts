import { LitElement, css, html, nothing } from 'lit';
import { gateway, notifications } from '../services/app';
import { listenLocal, type Unlisten } from '../bridge/bridge';
import { formatSize } from '../rules/display';
import { BUFFER_CAP, PAGE_SIZE, TIME_RANGES, appendFollowed, parseLines, passesFilters, previousOffset, type LogLine } from '../rules/logs';
import { copyText, downloadText, screenStyles } from './parts';

interface LogSource {
  name: string;
  path: string;
  source_type: string;
  kind: string;
}
interface LogFileInfo {
  name: string;
  path: string;
  size_bytes: number;
  modified_at: string;
}
interface LogFileContent {
  path: string;
  content: string;
  total_lines: number;
  offset: number;
  lines_returned: number;
}
interface LogTailEvent {
  stream_id: string;
  lines: string[];
  ended: boolean;
}

const STORE_KEY = 'zelv.logs.lastSelected';
const GROUPS: [string, string][] = [
  ['zentrix', 'Zelv Zentrix'],
  ['system', 'System'],
  ['docker', 'Docker Compose'],
  ['container', 'Containers'],
];
const LEVELS = ['ALL', 'ERROR', 'WARN', 'INFO', 'DEBUG'];
const ROW = 20; // px per line: the view renders only the rows in sight
const OVERSCAN = 20;

export function groupSources(sources: LogSource[]): { type: string; label: string; items: LogSource[] }[] {
  const known = GROUPS.map(([type, label]) => ({ type, label, items: sources.filter((s) => s.source_type === type) }));
  const others = [...new Set(sources.map((s) => s.source_type).filter((t) => !GROUPS.some(([k]) => k === t)))].map((type) => ({
    type,
    label: type,
    items: sources.filter((s) => s.source_type === type),
  }));
  return [...known, ...others].filter((g) => g.items.length > 0);
}

export class LogsScreen extends LitElement {
  static properties = {
    sources: { state: true },
    expanded: { state: true },
    files: { state: true },
    fileFilter: { state: true },
    selected: { state: true },
    lines: { state: true },
    offset: { state: true },
    total: { state: true },
    loading: { state: true },
    readError: { state: true },
    level: { state: true },
    minutes: { state: true },
    search: { state: true },
    hit: { state: true },
    streamId: { state: true },
    scrollTop: { state: true },
  };
  declare sources: LogSource[] | null;
  declare expanded: Set<string>;
  declare files: Record<string, LogFileInfo[] | null>;
  declare fileFilter: string;
  declare selected: { path: string; name: string } | null;
  declare lines: LogLine[];
  declare offset: number;
  declare total: number;
  declare loading: boolean;
  declare readError: string;
  declare level: string;
  declare minutes: number;
  declare search: string;
  declare hit: number;
  declare streamId: string | null;
  declare scrollTop: number;
  private unlisten: Unlisten | null = null;
  private viewHeight = 440;
  private cache: { key: unknown[]; rows: LogLine[] } | null = null;

  static styles = [
    ...screenStyles,
    css`
      .layout {
        display: grid;
        grid-template-columns: 260px minmax(0, 1fr);
        gap: 14px;
      }
      .tree {
        max-height: 520px;
        overflow: auto;
      }
      .tree button.link {
        display: block;
        width: 100%;
        text-align: left;
        border: 0;
        background: none;
        padding: 4px 6px;
        font-weight: 500;
        overflow-wrap: anywhere;
      }
      .tree button.link[aria-current='true'] {
        background: #e4f0f5;
      }
      .tree .group {
        font-weight: 700;
        margin: 8px 0 4px;
      }
      .tools {
        display: flex;
        flex-wrap: wrap;
        gap: 8px;
        align-items: center;
        margin-bottom: 8px;
      }
      select {
        font: inherit;
        padding: 5px;
        border-radius: 6px;
      }
      .view {
        height: 440px;
        overflow: auto;
        background: #10181f;
        color: #dde6ee;
        border-radius: 8px;
        font: 12.5px/20px ui-monospace, monospace;
        position: relative;
      }
      .row {
        height: 20px;
        white-space: pre;
        padding: 0 8px;
      }
      .row .n {
        color: #7f8e9b;
        display: inline-block;
        min-width: 5ch;
        text-align: right;
        margin-right: 10px;
      }
      .ERROR,
      .FATAL {
        color: #ff9c9c;
      }
      .WARN {
        color: #ffd479;
      }
      .DEBUG,
      .TRACE {
        color: #9fb1c1;
      }
      mark {
        background: #5b4a00;
        color: #fff;
      }
      .current mark {
        background: #d79a00;
        color: #000;
      }
      .live {
        background: #c62828;
        color: #fff;
        border-radius: 4px;
        padding: 1px 6px;
        font-size: 12px;
        font-weight: 700;
      }
      @media (max-width: 900px) {
        .layout {
          grid-template-columns: 1fr;
        }
      }
    `,
  ];

  constructor() {
    super();
    this.sources = null;
    this.expanded = new Set();
    this.files = {};
    this.fileFilter = '';
    this.selected = null;
    this.lines = [];
    this.offset = 0;
    this.total = 0;
    this.loading = false;
    this.readError = '';
    this.level = 'ALL';
    this.minutes = 0;
    this.search = '';
    this.hit = 0;
    this.streamId = null;
    this.scrollTop = 0;
  }

  connectedCallback(): void {
    super.connectedCallback();
    this.loadSources(true);
  }

  disconnectedCallback(): void {
    this.stopFollow();
    super.disconnectedCallback();
  }

  private async loadSources(restore: boolean) {
    try {
      this.sources = (await gateway.invoke<LogSource[]>('get_log_sources')) ?? [];
    } catch {
      this.sources = [];
    }
    const first = groupSources(this.sources)[0];
    if (first && this.expanded.size === 0) this.expand(first.items[0]?.path ? first.type : first.type);
    if (restore) this.restoreSelection();
  }

  private restoreSelection() {
    let stored: { path?: unknown; name?: unknown } | null = null;
    try {
      stored = JSON.parse(localStorage.getItem(STORE_KEY) ?? 'null');
    } catch {
      stored = null;
    }
    if (!stored || typeof stored.path !== 'string' || typeof stored.name !== 'string' || !stored.path) return;
    // A container's log only while that container is still a source.
    if (stored.path.startsWith('container:') && !(this.sources ?? []).some((s) => s.path === stored.path)) return;
    this.select({ path: stored.path, name: stored.name });
  }

  private expand(type: string) {
    const next = new Set(this.expanded);
    if (next.has(type)) next.delete(type);
    else {
      next.add(type);
      for (const s of (this.sources ?? []).filter((x) => x.source_type === type && x.kind !== 'container')) this.listFiles(s.path);
    }
    this.expanded = next;
  }

  private async listFiles(path: string) {
    if (path in this.files) return;
    this.files = { ...this.files, [path]: null };
    let list: LogFileInfo[] = [];
    try {
      list = (await gateway.invoke<LogFileInfo[]>('list_log_files', { path })) ?? [];
    } catch {
      list = [];
    }
    this.files = { ...this.files, [path]: list };
  }

  private select(file: { path: string; name: string }) {
    this.stopFollow();
    this.selected = file;
    localStorage.setItem(STORE_KEY, JSON.stringify(file));
    this.lines = [];
    this.read({ tail: PAGE_SIZE });
  }

  private close() {
    this.stopFollow();
    this.selected = null;
    this.lines = [];
    this.readError = '';
    localStorage.removeItem(STORE_KEY);
  }

  private async read(range: { tail?: number; offset?: number; limit?: number }) {
    const sel = this.selected;
    if (!sel) return;
    this.loading = true;
    try {
      const r = await gateway.invoke<LogFileContent>('read_log_file', { path: sel.path, ...range });
      if (this.selected !== sel) return;
      this.offset = r.offset;
      this.total = r.total_lines;
      this.lines = parseLines(r.content, r.offset + 1);
      this.readError = '';
      this.hit = 0;
      await this.updateComplete;
      this.scrollToEnd();
    } catch (e) {
      if (this.selected === sel) {
        this.readError = `Failed to read: ${String(e)}`;
        this.lines = [];
      }
    } finally {
      this.loading = false;
    }
  }

  private async startFollow() {
    const sel = this.selected;
    if (!sel || this.streamId) return;
    try {
      const id = String(await gateway.invokeSilent<string>('tail_log_start', { path: sel.path }));
      if (this.selected !== sel || !this.isConnected) {
        gateway.invokeSilent('tail_log_stop', { streamId: id }).catch(() => {});
        return;
      }
      this.streamId = id;
      this.unlisten = listenLocal<LogTailEvent>(`log-tail-${id}`, (e) => this.onTail(id, e));
    } catch (e) {
      console.warn(`Could not follow ${sel.name}: ${String(e)}`);
    }
  }

  private onTail(id: string, e: LogTailEvent) {
    if (!this.selected || this.streamId !== id) return;
    const added = Array.isArray(e?.lines) ? e.lines : [];
    if (added.length) {
      this.lines = appendFollowed(this.lines, added, BUFFER_CAP);
      this.total += added.length;
      this.updateComplete.then(() => this.scrollToEnd());
    }
    if (e?.ended) this.stopFollow();
  }

  // Removes the listener and ends the stream in the core, once.
  private stopFollow() {
    const id = this.streamId;
    if (id === null) return;
    this.streamId = null;
    this.unlisten?.();
    this.unlisten = null;
    gateway.invokeSilent('tail_log_stop', { streamId: id }).catch(() => {});
  }

  private visibleRows(): LogLine[] {
    const key = [this.lines, this.level, this.minutes];
    if (this.cache && this.cache.key.every((k, i) => k === key[i])) return this.cache.rows;
    const now = Date.now();
    const rows = this.level === 'ALL' && this.minutes === 0 ? this.lines : this.lines.filter((l) => passesFilters(l, this.level, this.minutes, now));
    this.cache = { key, rows };
    return rows;
  }

  private hitCache: { rows: LogLine[]; needle: string; hits: number[] } | null = null;

  // Indices of the visible rows holding the search text; computed once per rows and text.
  private hits(rows: LogLine[]): number[] {
    const needle = this.search.toLowerCase();
    if (!needle) return [];
    if (this.hitCache?.rows === rows && this.hitCache.needle === needle) return this.hitCache.hits;
    const out: number[] = [];
    for (let i = 0; i < rows.length; i++) if (rows[i].text.toLowerCase().includes(needle)) out.push(i);
    this.hitCache = { rows, needle, hits: out };
    return out;
  }

  private scrollToEnd() {
    const view = this.renderRoot.querySelector<HTMLElement>('.view');
    if (view) {
      view.scrollTop = view.scrollHeight;
      this.scrollTop = view.scrollTop;
    }
  }

  private step(back: boolean) {
    const hits = this.hits(this.visibleRows());
    if (!hits.length) return;
    this.hit = (this.hit + (back ? -1 : 1) + hits.length) % hits.length;
    const view = this.renderRoot.querySelector<HTMLElement>('.view');
    if (view) {
      // The middle of the hit's row at the middle of the view.
      view.scrollTop = Math.max(0, hits[this.hit] * ROW + ROW / 2 - view.clientHeight / 2);
      this.scrollTop = view.scrollTop;
    }
  }

  // A row is drawn with white-space: pre, so its markup holds nothing but the number and
  // the text: a line break or indentation here would be drawn as part of the line.
  private row(l: LogLine, current: boolean) {
    return html`<div class="row ${l.level} ${current ? 'current' : ''}"><span class="n">${l.num}</span>${this.highlight(l.text)}</div>`;
  }

  private highlight(text: string) {
    const needle = this.search.toLowerCase();
    if (!needle) return text;
    const lower = text.toLowerCase();
    const parts: unknown[] = [];
    let at = 0;
    for (let i = lower.indexOf(needle); i !== -1; i = lower.indexOf(needle, i + needle.length)) {
      parts.push(text.slice(at, i), html`<mark>${text.slice(i, i + needle.length)}</mark>`);
      at = i + needle.length;
    }
    parts.push(text.slice(at));
    return parts;
  }

  private async copyVisible() {
    try {
      await copyText(this.visibleRows().map((l) => l.text).join('\n'));
      notifications.success('Copied visible lines');
    } catch {
      notifications.error('Could not copy — check clipboard permissions.');
    }
  }

  private download() {
    const base = (this.selected?.name ?? 'log').replace(/\.[^.]*$/, '') || 'log';
    downloadText(`${base}.txt`, this.visibleRows().map((l) => l.text).join('\n'));
  }

  private tree() {
    if (this.sources === null) return html`<zx-state state="loading"></zx-state>`;
    const groups = groupSources(this.sources);
    if (!groups.length) return html`<zx-state state="empty" message="No log sources found."></zx-state>`;
    const needle = this.fileFilter.toLowerCase();
    return html`<input
        type="search"
        placeholder="Filter files…"
        aria-label="Filter files"
        .value=${this.fileFilter}
        @input=${(e: Event) => (this.fileFilter = (e.target as HTMLInputElement).value)}
      />
      ${groups.map((g) => {
        const open = this.expanded.has(g.type);
        return html`<div>
          <button class="link group" aria-expanded=${open ? 'true' : 'false'} @click=${() => this.expand(g.type)}>
            ${open ? '▾' : '▸'} ${g.label}
          </button>
          ${open
            ? g.items.map((s) =>
                s.kind === 'container'
                  ? html`<button class="link" aria-current=${this.selected?.path === s.path ? 'true' : 'false'} @click=${() => this.select({ path: s.path, name: s.name })}>
                      ${s.name}
                    </button>`
                  : html`<div class="muted" style="margin:4px 6px">${s.name}</div>
                      ${this.files[s.path] === null
                        ? html`<div class="muted">Loading…</div>`
                        : (this.files[s.path] ?? [])
                            .filter((f) => f.name.toLowerCase().includes(needle))
                            .map(
                              (f) => html`<button
                                class="link"
                                aria-current=${this.selected?.path === f.path ? 'true' : 'false'}
                                @click=${() => this.select({ path: f.path, name: f.name })}
                              >
                                ${f.name} <span class="muted">${formatSize(f.size_bytes)}</span>
                              </button>`,
                            )}`,
              )
            : nothing}
        </div>`;
      })}`;
  }

  private viewer() {
    const sel = this.selected;
    if (!sel) return html`<zx-state state="empty" message="Choose a log file on the left."></zx-state>`;
    const rows = this.visibleRows();
    const hits = this.hits(rows);
    const following = this.streamId !== null;
    const first = Math.max(0, Math.floor(this.scrollTop / ROW) - OVERSCAN);
    const last = Math.min(rows.length, Math.ceil((this.scrollTop + this.viewHeight) / ROW) + OVERSCAN);
    const current = hits.length ? hits[Math.min(this.hit, hits.length - 1)] : -1;
    const end = this.offset + this.lines.length;
    const filtered = this.level !== 'ALL' || this.minutes !== 0;
    let body;
    if (this.readError) body = html`<zx-state state="error" .message=${this.readError}></zx-state>`;
    else if (this.loading && !this.lines.length) body = html`<zx-state state="loading"></zx-state>`;
    else if (!this.lines.length) body = html`<zx-state state="empty" message="File is empty."></zx-state>`;
    else if (!rows.length) body = html`<zx-state state="empty" message="No lines match the current filters."></zx-state>`;
    else
      body = html`<div
        class="view"
        tabindex="0"
        role="log"
        aria-label="${sel.name} lines"
        @scroll=${(e: Event) => (this.scrollTop = (e.target as HTMLElement).scrollTop)}
      >
        <div style="height:${first * ROW}px"></div>
        ${rows.slice(first, last).map((l, i) => this.row(l, first + i === current))}
        <div style="height:${(rows.length - last) * ROW}px"></div>
      </div>`;
    return html`<div class="head">
        <h2>${sel.name} ${following ? html`<span class="live">Live</span>` : nothing}</h2>
        <div class="actions">
          <button @click=${() => (following ? this.stopFollow() : this.startFollow())}>${following ? 'Stop following' : 'Follow tail'}</button>
          <button @click=${() => this.read({ offset: this.offset, limit: PAGE_SIZE })} ?disabled=${this.loading || following}>Reload</button>
          <button @click=${() => this.close()}>Close</button>
        </div>
      </div>
      <div class="tools">
        <label
          >Level
          <select @change=${(e: Event) => (this.level = (e.target as HTMLSelectElement).value)} .value=${this.level}>
            ${LEVELS.map((l) => html`<option value=${l} ?selected=${l === this.level}>${l}</option>`)}
          </select></label
        >
        <label
          >Time
          <select @change=${(e: Event) => (this.minutes = Number((e.target as HTMLSelectElement).value))}>
            ${TIME_RANGES.map((r) => html`<option value=${r.minutes} ?selected=${r.minutes === this.minutes}>${r.label}</option>`)}
          </select></label
        >
        <input
          type="search"
          placeholder="Search in file…"
          aria-label="Search in file"
          .value=${this.search}
          @input=${(e: Event) => {
            this.search = (e.target as HTMLInputElement).value;
            this.hit = 0;
          }}
          @keydown=${(e: KeyboardEvent) => e.key === 'Enter' && (e.preventDefault(), this.step(e.shiftKey))}
        />
        <span class="muted" aria-live="polite">${this.search ? (hits.length ? `${Math.min(this.hit, hits.length - 1) + 1} of ${hits.length}` : 'No matches') : ''}</span>
        <button @click=${() => ((this.level = 'ALL'), (this.minutes = 0), (this.search = ''))} ?disabled=${!filtered && !this.search}>Clear filters</button>
      </div>
      ${body}
      <div class="tools" style="margin-top:8px">
        <span class="muted">${rows.length} of ${this.lines.length} lines shown · ${this.total} in file${filtered ? ' (filtered)' : ''}</span>
        <button @click=${() => this.read({ offset: previousOffset(this.offset), limit: PAGE_SIZE })} ?disabled=${following || this.loading || this.offset === 0}>
          Previous page
        </button>
        <button @click=${() => this.read({ offset: end, limit: PAGE_SIZE })} ?disabled=${following || this.loading || end >= this.total}>Next page</button>
        <button @click=${this.copyVisible} ?disabled=${!rows.length}>Copy visible lines</button>
        <button @click=${this.download} ?disabled=${!rows.length}>Download visible lines</button>
      </div>`;
  }

  render() {
    return html`<div class="head">
        <h1>Logs</h1>
        <button @click=${() => this.loadSources(false)}>Refresh sources</button>
      </div>
      <div class="layout">
        <nav class="panel tree" aria-label="Log files">${this.tree()}</nav>
        <section class="panel">${this.viewer()}</section>
      </div>`;
  }
}
customElements.define('zx-logs-screen', LogsScreen);
