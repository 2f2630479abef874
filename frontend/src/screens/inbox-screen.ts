import { LitElement, css, html, nothing } from 'lit';
import { formatSize, shortDateTime } from '../rules/display';
import { attachmentKind, inboxCounts, isHighPriority, messageType, type HospitalMessage, type MessageAttachment, type MessageIcon } from '../rules/inbox';
import { gateway, notifications } from '../services/app';
import { alertIcon, folderIcon, gearIcon, infoIcon, keyIcon } from '../shell/icons';
import { screenStyles } from './parts';

const ICONS: Record<MessageIcon, unknown> = { key: keyIcon, settings: gearIcon, warning: alertIcon, folder: folderIcon, info: infoIcon };

interface DownloadResult {
  success: boolean;
  file_path: string | null;
  error?: string | null;
}

interface FileActionResult {
  success: boolean;
  message: string;
}

const keyOf = (m: HospitalMessage, index: number) => `${m.id}#${index}`;

// The hospital's messages from the cloud: reading them, fetching their attachments and
// applying a fetched configuration file or certificate.
export class InboxScreen extends LitElement {
  static properties = {
    messages: { state: true },
    error: { state: true },
    loading: { state: true },
    openId: { state: true },
    downloaded: { state: true },
    busy: { state: true },
  };
  declare messages: HospitalMessage[] | null;
  declare error: string;
  declare loading: boolean;
  declare openId: string | null;
  declare downloaded: ReadonlyMap<string, string>;
  declare busy: string;

  static styles = [
    ...screenStyles,
    css`
      .card-value {
        font-size: 22px;
        font-weight: 700;
      }
      ul.messages {
        list-style: none;
        margin: 0;
        padding: 0;
      }
      ul.messages > li {
        border-bottom: 1px solid var(--zx-line);
      }
      .summary {
        display: flex;
        width: 100%;
        gap: 10px;
        align-items: center;
        text-align: left;
        border: 0;
        border-radius: 0;
        background: none;
        padding: 10px 6px;
        font-weight: 500;
      }
      .summary:hover {
        background: #f3f7fa;
      }
      .summary.unread {
        font-weight: 700;
      }
      .summary .subject {
        flex: 1;
        min-width: 0;
        overflow-wrap: anywhere;
      }
      .type {
        display: inline-flex;
        align-items: center;
        gap: 4px;
        min-width: 72px;
        color: var(--zx-muted);
        font-size: 13px;
      }
      .dot {
        width: 8px;
        height: 8px;
        border-radius: 50%;
        background: var(--zx-red);
        flex: none;
      }
      .dot.read {
        background: transparent;
      }
      .when {
        color: var(--zx-muted);
        font-size: 13px;
        white-space: nowrap;
      }
      .detail {
        padding: 6px 12px 14px 24px;
      }
      .body {
        white-space: pre-wrap;
        overflow-wrap: anywhere;
        margin: 0 0 10px;
      }
      .attachment {
        display: flex;
        flex-wrap: wrap;
        gap: 8px;
        align-items: center;
        padding: 6px 0;
      }
      .attachment .name {
        flex: 1 1 200px;
        min-width: 0;
        overflow-wrap: anywhere;
        font-weight: 600;
      }
      h3 {
        font-size: 14px;
        margin: 8px 0 4px;
      }
    `,
  ];

  constructor() {
    super();
    this.messages = null;
    this.error = '';
    this.loading = false;
    this.openId = null;
    this.downloaded = new Map();
    this.busy = '';
  }

  connectedCallback(): void {
    super.connectedCallback();
    void this.load();
  }

  async load(): Promise<void> {
    // Read on the machine that runs the window only: said so, without a call.
    if (!gateway.offers('get_messages')) {
      this.error = gateway.unavailable('get_messages');
      return;
    }
    this.loading = true;
    try {
      const list = await gateway.invoke<HospitalMessage[]>('get_messages');
      this.messages = Array.isArray(list) ? list : [];
      this.error = '';
    } catch (e) {
      this.error = String(e);
    } finally {
      this.loading = false;
    }
  }

  private replace(id: string, change: Partial<HospitalMessage>): void {
    this.messages = (this.messages ?? []).map((m) => (m.id === id ? { ...m, ...change } : m));
  }

  // Opens a message, or closes it when it is open. An unread one is marked read at once,
  // so a second selection never marks it again; a refusal puts it back to unread.
  private async select(m: HospitalMessage): Promise<void> {
    const opening = this.openId !== m.id;
    this.openId = opening ? m.id : null;
    if (!opening || m.read) return;
    this.replace(m.id, { read: true });
    try {
      await gateway.invoke('mark_message_read', { messageId: m.id });
    } catch {
      this.replace(m.id, { read: false });
    }
  }

  private async run(key: string, work: () => Promise<void>): Promise<void> {
    if (this.busy) return;
    this.busy = key;
    try {
      await work();
    } catch {
      // The gateway showed the failure.
    } finally {
      this.busy = '';
    }
  }

  private download(m: HospitalMessage, a: MessageAttachment, index: number) {
    const key = keyOf(m, index);
    return this.run(`download-${key}`, async () => {
      const r = await gateway.invoke<DownloadResult>('download_attachment', { messageId: m.id, attachmentIndex: index, fileUrl: a.file_url });
      if (r?.success && r.file_path) {
        this.downloaded = new Map(this.downloaded).set(key, r.file_path);
        notifications.success(`Downloaded to ${r.file_path}`);
      } else {
        notifications.error('Download failed');
      }
    });
  }

  private act(m: HospitalMessage, index: number, command: 'apply_config_file' | 'install_certificate') {
    const key = keyOf(m, index);
    const filePath = this.downloaded.get(key);
    if (!filePath) return;
    return this.run(`${command}-${key}`, async () => {
      const r = await gateway.invoke<FileActionResult>(command, { filePath });
      if (r?.success) notifications.success(r.message);
      else notifications.error(r?.message || 'The file could not be used');
    });
  }

  private attachment(m: HospitalMessage, a: MessageAttachment, index: number) {
    const key = keyOf(m, index);
    const kind = attachmentKind(a.filename);
    const fetched = this.downloaded.has(key);
    const action =
      kind === 'config'
        ? (['apply_config_file', 'Apply Config'] as const)
        : kind === 'certificate'
          ? (['install_certificate', 'Install Cert'] as const)
          : null;
    return html`<li class="attachment">
      <span class="name">${a.filename}</span>
      ${a.file_size !== null && a.file_size !== undefined ? html`<span class="muted">${formatSize(a.file_size)}</span>` : nothing}
      <button ?disabled=${!!this.busy} aria-label="Download ${a.filename}" @click=${() => this.download(m, a, index)}>
        ${this.busy === `download-${key}` ? 'Downloading…' : 'Download'}
      </button>
      ${action
        ? html`<button
            class="primary"
            ?disabled=${!fetched || !!this.busy}
            title=${fetched ? nothing : 'Download the file first'}
            aria-label="${action[1]} ${a.filename}"
            @click=${() => this.act(m, index, action[0])}
          >
            ${action[1]}
          </button>`
        : nothing}
    </li>`;
  }

  private detail(m: HospitalMessage) {
    return html`<div class="detail" id="msg-${m.id}">
      ${m.created_by ? html`<p class="muted">From ${m.created_by}</p>` : nothing}
      <p class="body">${m.body ?? ''}</p>
      ${m.attachments.length
        ? html`<h3>Attachments</h3>
            <ul class="plain">
              ${m.attachments.map((a, i) => this.attachment(m, a, i))}
            </ul>`
        : nothing}
    </div>`;
  }

  private list(messages: HospitalMessage[]) {
    if (messages.length === 0) return html`<zx-state state="empty" message="No messages — Your inbox is empty"></zx-state>`;
    return html`<ul class="messages">
      ${messages.map((m) => {
        const type = messageType(m.message_type);
        const open = this.openId === m.id;
        return html`<li>
          <button
            class="summary ${m.read ? '' : 'unread'}"
            aria-expanded=${open ? 'true' : 'false'}
            aria-controls=${open ? `msg-${m.id}` : nothing}
            @click=${() => this.select(m)}
          >
            <span class="dot ${m.read ? 'read' : ''}" role="img" aria-label=${m.read ? 'Read' : 'Unread'}></span>
            <span class="type">${ICONS[type.icon]} ${type.label}</span>
            <span class="subject">${m.subject || '(no subject)'}</span>
            ${isHighPriority(m) ? html`<span class="chip bad">${m.priority === 'critical' ? 'Critical' : 'High'}</span>` : nothing}
            <span class="when">${shortDateTime(m.created_at)}</span>
          </button>
          ${open ? this.detail(m) : nothing}
        </li>`;
      })}
    </ul>`;
  }

  render() {
    const messages = this.messages;
    let body;
    if (messages === null) {
      body = this.error
        ? html`<zx-state state="error" .message=${this.error} retry @retry=${() => this.load()}></zx-state>`
        : html`<zx-state state="loading"></zx-state>`;
    } else {
      const c = inboxCounts(messages);
      const card = (label: string, value: number) =>
        html`<div class="panel"><div class="muted">${label}</div><div class="card-value">${value}</div></div>`;
      body = html`<div class="grid">${card('Total', c.total)} ${card('Unread', c.unread)} ${card('High Priority', c.high)}</div>
        <section class="panel" aria-label="Messages">${this.list(messages)}</section>`;
    }
    return html`<div class="head">
        <h1>Inbox</h1>
        <button @click=${() => this.load()} ?disabled=${this.loading}>${this.loading ? 'Refreshing…' : 'Refresh'}</button>
      </div>
      ${body}`;
  }
}
customElements.define('zx-inbox-screen', InboxScreen);
