import { LitElement, css, html, nothing } from 'lit';
import {
  TEMPLATE_VARIABLES,
  composeStatus,
  enabledModules,
  initialVariables,
  moduleLabel,
  populateDefaults,
  variablesFromConfig,
  type Modules,
  type Variables,
} from '../rules/compose';
import { gateway, notifications } from '../services/app';
import { fieldStyles } from './fields';
import { screenStyles } from './parts';

interface EnvFile {
  name: string;
  content: string;
}

const COMPOSE_TAB = 'docker-compose.yml';

type Busy = '' | 'apply' | 'save' | 'upload' | 'reset';

// Settles to the command's answer, or to the fallback when it fails (its failure already
// shown by the gateway, or silent by choice).
const orElse = <T>(call: Promise<T>, fallback: T): Promise<T> => call.then((v) => v ?? fallback, () => fallback);

// The compose deployment's files: assembled from the hospital's modules, filled from the
// template variables, saved on this server and copied to the hospital's cloud folder.
export class ComposeScreen extends LitElement {
  static properties = {
    phase: { state: true },
    loadError: { state: true },
    variables: { state: true },
    modules: { state: true },
    status: { state: true },
    composePath: { state: true },
    compose: { state: true },
    envFiles: { state: true },
    tab: { state: true },
    busy: { state: true },
  };
  declare phase: string;
  declare loadError: string;
  declare variables: Variables;
  declare modules: Modules;
  declare status: string;
  declare composePath: string;
  declare compose: string | null;
  declare envFiles: EnvFile[];
  declare tab: string;
  declare busy: Busy;

  static styles = [
    ...screenStyles,
    fieldStyles,
    css`
      .vars {
        display: grid;
        gap: 10px 14px;
        grid-template-columns: repeat(auto-fill, minmax(200px, 1fr));
        margin: 10px 0 12px;
      }
      .modules {
        display: flex;
        flex-wrap: wrap;
        gap: 6px;
        margin: 8px 0;
        padding: 0;
        list-style: none;
      }
      [role='tablist'] {
        display: flex;
        flex-wrap: wrap;
        gap: 4px;
        margin-bottom: 8px;
      }
      [role='tab'][aria-selected='true'] {
        background: var(--zx-accent);
        border-color: var(--zx-accent);
        color: var(--zx-accent-ink);
      }
      textarea.file {
        width: 100%;
        box-sizing: border-box;
        min-height: 320px;
      }
      .path {
        overflow-wrap: anywhere;
      }
    `,
  ];

  constructor() {
    super();
    this.phase = 'Reading settings…';
    this.loadError = '';
    this.variables = initialVariables();
    this.modules = {};
    this.status = '';
    this.composePath = '';
    this.compose = null;
    this.envFiles = [];
    this.tab = COMPOSE_TAB;
    this.busy = '';
  }

  connectedCallback(): void {
    super.connectedCallback();
    void this.load();
  }

  async load() {
    this.phase = 'Reading settings…';
    this.loadError = '';
    const config = await orElse(gateway.invokeSilent<Record<string, unknown>>('get_config'), null);
    this.variables = variablesFromConfig(this.variables, config);
    this.composePath = typeof config?.docker_compose_path === 'string' ? config.docker_compose_path : '';
    this.modules = await orElse(gateway.invokeSilent<Modules>('get_service_modules'), {});

    this.phase = 'Downloading compose fragments…';
    const fragments = await orElse(gateway.invoke<{ downloaded: string[] }>('download_compose_template'), { downloaded: [] });
    this.phase = 'Assembling the compose file…';
    let assembled: string | null = null;
    let assembleError = '';
    // Without the hospital's modules there is nothing to assemble: the file on disk is shown.
    if (Object.keys(this.modules).length > 0) {
      try {
        assembled = await gateway.invoke<string>('assemble_compose_file', { modules: this.modules });
      } catch (e) {
        assembleError = String(e);
      }
    }
    const disk = await orElse(gateway.invokeSilent<string | null>('get_compose_content'), null);

    this.phase = 'Downloading env templates…';
    const env = await orElse(gateway.invoke<{ files_downloaded: string[] }>('download_env_templates'), { files_downloaded: [] });
    this.envFiles = await orElse(gateway.invokeSilent<EnvFile[]>('get_env_files'), []);

    this.compose = assembled ?? disk;
    if (this.compose === null) this.loadError = assembleError || 'The compose file could neither be assembled nor read.';
    this.status =
      assembled !== null
        ? composeStatus(fragments.downloaded?.length ?? 0, enabledModules(this.modules).length, env.files_downloaded?.length ?? 0)
        : '';
    this.phase = '';
  }

  private setVariable(key: string) {
    return (e: Event) => (this.variables = { ...this.variables, [key]: (e.target as HTMLInputElement).value });
  }

  private populate() {
    this.variables = populateDefaults(this.variables);
    notifications.success('Barcode defaults populated');
  }

  // One long action at a time; a failure has shown its toast and stops the action there.
  private async act(kind: Busy, work: () => Promise<string>) {
    if (this.busy) return;
    this.busy = kind;
    try {
      notifications.success(await work());
    } catch {
      // The gateway showed the failure.
    } finally {
      this.busy = '';
    }
  }

  private apply(e?: Event) {
    e?.preventDefault();
    void this.act('apply', async () => {
      const variables = this.variables;
      // An env file is named so that its values are written as they stand, not escaped for YAML.
      const fill = (content: string, envFile?: string) =>
        gateway.invoke<string>('substitute_compose_variables', envFile === undefined ? { content, variables } : { content, variables, envFile });
      const compose = await fill(this.compose ?? '');
      const envFiles: EnvFile[] = [];
      for (const f of this.envFiles) envFiles.push({ name: f.name, content: await fill(f.content, f.name) });
      this.compose = compose;
      this.envFiles = envFiles;
      return 'Variables applied to all files';
    });
  }

  private async saveAll() {
    this.composePath = await gateway.invoke<string>('save_compose_content', { content: this.compose ?? '' });
    for (const f of this.envFiles) await gateway.invoke('save_env_file', { name: f.name, content: f.content });
  }

  private save() {
    void this.act('save', async () => {
      await this.saveAll();
      return 'All files saved locally';
    });
  }

  private upload() {
    void this.act('upload', async () => {
      await this.saveAll();
      await gateway.invoke('upload_compose_to_cloud');
      const env = await gateway.invoke<{ files_uploaded?: string[] }>('upload_env_files_to_cloud');
      return `Uploaded compose + ${env?.files_uploaded?.length ?? 0} env files to cloud`;
    });
  }

  private reset() {
    void this.act('reset', async () => {
      this.compose = await gateway.invoke<string>('get_compose_content');
      this.envFiles = (await gateway.invoke<EnvFile[]>('get_env_files')) ?? [];
      if (!this.tabs().includes(this.tab)) this.tab = COMPOSE_TAB;
      return 'All files reset from disk';
    });
  }

  private tabs(): string[] {
    return [COMPOSE_TAB, ...this.envFiles.map((f) => f.name)];
  }

  private tabKey(e: KeyboardEvent) {
    const tabs = this.tabs();
    const at = tabs.indexOf(this.tab);
    const next = e.key === 'ArrowRight' ? at + 1 : e.key === 'ArrowLeft' ? at - 1 : e.key === 'Home' ? 0 : e.key === 'End' ? tabs.length - 1 : null;
    if (next === null) return;
    e.preventDefault();
    this.tab = tabs[(next + tabs.length) % tabs.length];
    void this.updateComplete.then(() => this.renderRoot.querySelector<HTMLElement>('[role=tab][aria-selected=true]')?.focus());
  }

  private editText(value: string) {
    if (this.tab === COMPOSE_TAB) this.compose = value;
    else this.envFiles = this.envFiles.map((f) => (f.name === this.tab ? { ...f, content: value } : f));
  }

  private filesPanel() {
    const tabs = this.tabs();
    const text = this.tab === COMPOSE_TAB ? (this.compose ?? '') : (this.envFiles.find((f) => f.name === this.tab)?.content ?? '');
    const id = (name: string) => `tab-${tabs.indexOf(name)}`;
    return html`<section class="panel" aria-label="Files">
      <div role="tablist" aria-label="Files" @keydown=${this.tabKey}>
        ${tabs.map(
          (name) => html`<button
            role="tab"
            id=${id(name)}
            aria-selected=${name === this.tab ? 'true' : 'false'}
            aria-controls="file-panel"
            tabindex=${name === this.tab ? '0' : '-1'}
            @click=${() => (this.tab = name)}
          >
            ${name}
          </button>`,
        )}
      </div>
      <div id="file-panel" role="tabpanel" aria-labelledby=${id(this.tab)}>
        ${this.tab === COMPOSE_TAB && !this.compose
          ? html`<zx-state state="empty" message="The compose file is empty: no service fragment was assembled."></zx-state>`
          : nothing}
        <label class="sr-only" for="file-text">Content of ${this.tab}</label>
        <textarea id="file-text" class="file" spellcheck="false" wrap="off" ?readonly=${!!this.busy} .value=${text} @input=${(e: Event) => this.editText((e.target as HTMLTextAreaElement).value)}></textarea>
      </div>
    </section>`;
  }

  private variablesPanel() {
    return html`<section class="panel" aria-labelledby="vars-h">
      <h2 id="vars-h">Template Variables</h2>
      <p class="muted">Configure placeholders before applying</p>
      <form @submit=${this.apply} novalidate>
        <div class="vars">
          ${TEMPLATE_VARIABLES.map(
            (v) => html`<div class="field">
              <label for="var-${v.key}">${v.label}</label>
              <input
                id="var-${v.key}"
                type=${v.secret ? 'password' : 'text'}
                autocomplete=${v.secret ? 'new-password' : 'off'}
                spellcheck="false"
                .value=${this.variables[v.key] ?? ''}
                @input=${this.setVariable(v.key)}
              />
            </div>`,
          )}
        </div>
        <div class="actions">
          <button type="button" @click=${this.populate}>Populate Defaults</button>
          <button type="submit" class="primary" ?disabled=${!!this.busy}>${this.busy === 'apply' ? 'Applying…' : 'Apply Variables'}</button>
        </div>
      </form>
    </section>`;
  }

  private modulesPanel() {
    const on = enabledModules(this.modules);
    return html`<section class="panel" aria-labelledby="mod-h">
      <h2 id="mod-h">Service modules</h2>
      ${on.length === 0
        ? html`<p class="muted">No service module is enabled for this hospital.</p>`
        : html`<ul class="modules">
            ${on.map((m) => html`<li class="chip ok">${moduleLabel(m)}</li>`)}
          </ul>`}
      <p class="muted">Controlled from cloud (Halvern). MySQL runs on host, not in Docker.</p>
    </section>`;
  }

  render() {
    const busy = this.busy;
    const ready = !this.phase && !this.loadError;
    return html`<div class="head">
        <h1>Docker Compose</h1>
        <div class="actions">
          <button ?disabled=${!ready || !!busy} @click=${this.reset}>${busy === 'reset' ? 'Resetting…' : 'Reset'}</button>
          <button ?disabled=${!ready || !!busy} @click=${this.save}>${busy === 'save' ? 'Saving…' : 'Save All Locally'}</button>
          <button class="primary" ?disabled=${!ready || !!busy} @click=${this.upload}>
            ${busy === 'upload' ? 'Uploading…' : 'Save & Upload to Cloud'}
          </button>
        </div>
      </div>
      ${this.phase
        ? html`<zx-state state="loading" .message=${this.phase}></zx-state>`
        : this.loadError
          ? html`<zx-state state="error" .message=${this.loadError} retry @retry=${() => this.load()}></zx-state>`
          : html`<p class="muted" role="status">
                ${this.status}${this.composePath ? html`<br /><span class="path">Compose file: ${this.composePath}</span>` : nothing}
              </p>
              ${busy && busy !== 'apply'
                ? html`<div class="bar indeterminate" role="progressbar" aria-label="Working on the files"><span></span></div>`
                : nothing}
              ${this.modulesPanel()} ${this.variablesPanel()} ${this.filesPanel()}`}`;
  }
}
customElements.define('zx-compose-screen', ComposeScreen);
