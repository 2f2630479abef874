import { LitElement, css, html, nothing } from 'lit';
import { CONFIG_TYPES, DEFAULT_CATEGORY, filterEntries, sortByKey, typeOf, type AuthConfigEntry } from '../rules/auth-config';
import { gateway, notifications } from '../services/app';
import { fieldError, fieldStyles, focusFirstInvalid, requiredMark } from './fields';
import { screenStyles } from './parts';

interface Draft {
  key: string;
  value: string;
  type: string;
  category: string;
}

const newDraft = (): Draft => ({ key: '', value: '', type: 'STRING', category: DEFAULT_CATEGORY });

// The type choices of a row: the known ones, and the row's own when it is another.
const typeOptions = (current: string) => (CONFIG_TYPES.includes(current as never) ? CONFIG_TYPES : [...CONFIG_TYPES, current]);

// The auth service's configuration table, read and changed through the auth service.
export class AuthConfigScreen extends LitElement {
  static properties = {
    entries: { state: true },
    error: { state: true },
    loading: { state: true },
    query: { state: true },
    editing: { state: true },
    editValue: { state: true },
    editType: { state: true },
    busy: { state: true },
    creating: { state: true },
    draft: { state: true },
    keyError: { state: true },
    refreshing: { state: true },
  };
  declare entries: AuthConfigEntry[] | null;
  declare error: string;
  declare loading: boolean;
  declare query: string;
  declare editing: string | null;
  declare editValue: string;
  declare editType: string;
  declare busy: boolean;
  declare creating: boolean;
  declare draft: Draft;
  declare keyError: string;
  declare refreshing: boolean;

  static styles = [
    ...screenStyles,
    fieldStyles,
    css`
      .intro {
        margin: 0 0 12px;
        max-width: 80ch;
      }
      .tools {
        display: flex;
        gap: 12px;
        align-items: flex-end;
        flex-wrap: wrap;
        margin-bottom: 10px;
      }
      .tools .field {
        flex: 1 1 260px;
      }
      table {
        table-layout: fixed;
      }
      td {
        overflow-wrap: anywhere;
      }
      td textarea {
        width: 100%;
        box-sizing: border-box;
      }
      td.value {
        font-family: var(--zx-mono-font, monospace);
        font-size: 13px;
        white-space: pre-wrap;
      }
      th.key {
        width: 26%;
      }
      th.type {
        width: 12%;
      }
      th.cat {
        width: 12%;
      }
      th.act {
        width: 150px;
      }
      .row-actions {
        display: flex;
        gap: 6px;
        flex-wrap: wrap;
      }
      .create {
        display: grid;
        gap: 12px;
        grid-template-columns: repeat(auto-fit, minmax(200px, 1fr));
      }
      .create .wide {
        grid-column: 1 / -1;
      }
    `,
  ];

  constructor() {
    super();
    this.entries = null;
    this.error = '';
    this.loading = false;
    this.query = '';
    this.editing = null;
    this.editValue = '';
    this.editType = 'STRING';
    this.busy = false;
    this.creating = false;
    this.draft = newDraft();
    this.keyError = '';
    this.refreshing = false;
  }

  connectedCallback(): void {
    super.connectedCallback();
    void this.load();
  }

  async load() {
    // Read on the machine that runs the window only: said so, without a call.
    if (!gateway.offers('auth_config_list')) {
      this.error = gateway.unavailable('auth_config_list');
      return;
    }
    this.loading = true;
    try {
      this.entries = sortByKey((await gateway.invoke<AuthConfigEntry[]>('auth_config_list')) ?? []);
      this.error = '';
    } catch (e) {
      this.error = String(e);
    } finally {
      this.loading = false;
    }
  }

  private edit(entry: AuthConfigEntry) {
    this.editing = entry.configKey;
    this.editValue = entry.configValue ?? '';
    this.editType = typeOf(entry);
    void this.updateComplete.then(() => this.renderRoot.querySelector<HTMLTextAreaElement>('#edit-value')?.focus());
  }

  private async save(entry: AuthConfigEntry) {
    const key = entry.configKey;
    this.busy = true;
    try {
      await gateway.invoke(
        'auth_config_update',
        {
          key,
          value: this.editValue,
          configType: this.editType,
          ...(entry.category !== null ? { category: entry.category } : {}),
        },
        'Save failed',
      );
      this.entries = (this.entries ?? []).map((e) => (e.configKey === key ? { ...e, configValue: this.editValue, configType: this.editType } : e));
      this.editing = null;
      notifications.success(`${key} saved`);
    } catch {
      // The gateway showed the failure.
    } finally {
      this.busy = false;
    }
  }

  private async deleteEntry(entry: AuthConfigEntry) {
    const key = entry.configKey;
    if (!confirm(`Delete "${key}"? Services that expect this key at boot may fail to start.`)) return;
    this.busy = true;
    try {
      await gateway.invoke('auth_config_delete', { key }, 'Delete failed');
      this.entries = (this.entries ?? []).filter((e) => e.configKey !== key);
      notifications.success(`${key} deleted`);
    } catch {
      // The gateway showed the failure.
    } finally {
      this.busy = false;
    }
  }

  private openCreate() {
    this.creating = true;
    this.draft = newDraft();
    this.keyError = '';
    void this.updateComplete.then(() => this.renderRoot.querySelector<HTMLInputElement>('#new-key')?.focus());
  }

  private async create(e: Event) {
    e.preventDefault();
    const key = this.draft.key.trim();
    if (!key) {
      this.keyError = 'Enter a key.';
      await focusFirstInvalid(this);
      return;
    }
    this.busy = true;
    try {
      await gateway.invoke(
        'auth_config_update',
        { key, value: this.draft.value, configType: this.draft.type, category: this.draft.category.trim() || undefined },
        'Create failed',
      );
      notifications.success(`${key} created`);
      this.creating = false;
    } catch {
      // The gateway showed the failure.
    } finally {
      this.busy = false;
    }
    void this.load();
  }

  private async refreshCache() {
    this.refreshing = true;
    try {
      await gateway.invoke('auth_config_refresh', {}, 'Refresh failed');
      notifications.success('Auth cache refreshed');
    } catch {
      // The gateway showed the failure.
    } finally {
      this.refreshing = false;
    }
  }

  private setDraft(field: keyof Draft) {
    return (e: Event) => {
      this.draft = { ...this.draft, [field]: (e.target as HTMLInputElement).value };
      if (field === 'key') this.keyError = '';
    };
  }

  private createForm() {
    if (!this.creating) return nothing;
    return html`<section class="panel" aria-labelledby="create-h">
      <h2 id="create-h">Create config entry</h2>
      <form class="create" @submit=${this.create} novalidate>
        <div class="field">
          <label for="new-key">Key${requiredMark}</label>
          <input
            id="new-key"
            required
            aria-required="true"
            autocomplete="off"
            spellcheck="false"
            placeholder="e.g. feature.myFlag"
            aria-invalid=${this.keyError ? 'true' : 'false'}
            aria-describedby=${this.keyError ? 'new-key-error' : nothing}
            .value=${this.draft.key}
            @input=${this.setDraft('key')}
          />
          ${fieldError('new-key', this.keyError)}
        </div>
        <div class="field">
          <label for="new-type">Type</label>
          <select id="new-type" .value=${this.draft.type} @change=${this.setDraft('type')}>
            ${CONFIG_TYPES.map((t) => html`<option ?selected=${t === this.draft.type}>${t}</option>`)}
          </select>
        </div>
        <div class="field">
          <label for="new-category">Category</label>
          <input id="new-category" autocomplete="off" .value=${this.draft.category} @input=${this.setDraft('category')} />
        </div>
        <div class="field wide">
          <label for="new-value">Value</label>
          <textarea id="new-value" rows="2" spellcheck="false" .value=${this.draft.value} @input=${this.setDraft('value')}></textarea>
        </div>
        <div class="actions wide">
          <button type="submit" class="primary" ?disabled=${this.busy}>Create</button>
          <button type="button" @click=${() => (this.creating = false)}>Cancel</button>
        </div>
      </form>
    </section>`;
  }

  private row(entry: AuthConfigEntry) {
    const key = entry.configKey;
    if (this.editing === key) {
      return html`<tr>
        <td>${key}</td>
        <td>
          <label class="sr-only" for="edit-value">Value of ${key}</label>
          <textarea id="edit-value" rows="2" spellcheck="false" .value=${this.editValue} @input=${(e: Event) => (this.editValue = (e.target as HTMLTextAreaElement).value)}></textarea>
        </td>
        <td>
          <label class="sr-only" for="edit-type">Type of ${key}</label>
          <select id="edit-type" @change=${(e: Event) => (this.editType = (e.target as HTMLSelectElement).value)}>
            ${typeOptions(this.editType).map((t) => html`<option ?selected=${t === this.editType}>${t}</option>`)}
          </select>
        </td>
        <td>${entry.category ?? ''}</td>
        <td>
          <div class="row-actions">
            <button class="primary" ?disabled=${this.busy} @click=${() => this.save(entry)}>Save</button>
            <button @click=${() => (this.editing = null)}>Cancel</button>
          </div>
        </td>
      </tr>`;
    }
    return html`<tr>
      <td>${key}</td>
      <td class="value">${entry.configValue ?? ''}</td>
      <td>${typeOf(entry)}</td>
      <td>${entry.category ?? ''}</td>
      <td>
        <div class="row-actions">
          <button aria-label="Edit ${key}" ?disabled=${this.busy} @click=${() => this.edit(entry)}>Edit</button>
          <button class="danger" aria-label="Delete ${key}" ?disabled=${this.busy} @click=${() => this.deleteEntry(entry)}>Delete</button>
        </div>
      </td>
    </tr>`;
  }

  private table() {
    if (this.entries === null && this.error)
      return html`<zx-state
        state="error"
        .message=${gateway.offers('auth_config_list') ? `Could not load config: ${this.error}` : this.error}
        retry
        @retry=${() => this.load()}
      ></zx-state>`;
    if (this.entries === null) return html`<zx-state state="loading"></zx-state>`;
    const rows = filterEntries(this.entries, this.query);
    return html`<div class="tools">
        <div class="field">
          <label for="filter">Filter</label>
          <input id="filter" type="search" placeholder="Filter by key, value, category…" .value=${this.query} @input=${(e: Event) => (this.query = (e.target as HTMLInputElement).value)} />
        </div>
        <span class="muted" role="status">${rows.length} rows</span>
      </div>
      ${this.error ? html`<p class="msg error" role="alert">Could not load config: ${this.error}</p>` : nothing}
      ${rows.length === 0
        ? html`<zx-state state="empty" message="No matching config entries"></zx-state>`
        : html`<table>
            <thead>
              <tr>
                <th scope="col" class="key">Key</th>
                <th scope="col">Value</th>
                <th scope="col" class="type">Type</th>
                <th scope="col" class="cat">Category</th>
                <th scope="col" class="act"><span class="sr-only">Actions</span></th>
              </tr>
            </thead>
            <tbody>
              ${rows.map((e) => this.row(e))}
            </tbody>
          </table>`}`;
  }

  render() {
    return html`<div class="head">
        <h1>Auth Config</h1>
        <div class="actions">
          <button @click=${this.openCreate}>New key</button>
          <button title="Clear auth's cached frontend config so ostrel sees the change" ?disabled=${this.refreshing} @click=${this.refreshCache}>
            ${this.refreshing ? 'Refreshing…' : 'Refresh cache'}
          </button>
          <button ?disabled=${this.loading} @click=${() => this.load()}>${this.loading ? 'Loading…' : 'Reload'}</button>
        </div>
      </div>
      <p class="intro muted">
        Direct view/edit of the zelv-auth configuration table — the single source of truth every backend service reads at boot.
        Changes hit zelv-auth's API instantly, but each service still needs a restart to re-read the values it cached at boot.
      </p>
      ${this.createForm()}
      <section class="panel">${this.table()}</section>`;
  }
}
customElements.define('zx-auth-config-screen', AuthConfigScreen);
