import { LitElement, css, html, nothing } from 'lit';
import { advancedEntries, advancedState, type ShellConfig } from '../rules/config';
import { chevronIcon, lockIcon, unlockIcon } from './icons';
import { theme } from './theme';

// "Advanced" in the top bar: the configuration and support screens, behind a lock once
// setup is done. A menu button: arrows move, Esc closes and gives focus back.
export class AdvancedMenu extends LitElement {
  static properties = {
    config: { attribute: false },
    unlocked: { type: Boolean },
    currentPath: { attribute: false },
    open: { state: true },
  };
  declare config: ShellConfig | null;
  declare unlocked: boolean;
  declare currentPath: string;
  declare open: boolean;

  static styles = [
    theme,
    css`
      :host {
        position: relative;
        display: inline-block;
      }
      .trigger {
        background: transparent;
        color: var(--zx-bar-ink);
        border-color: rgba(255, 255, 255, 0.35);
        display: inline-flex;
        align-items: center;
        gap: 6px;
      }
      .trigger:focus-visible,
      .trigger:hover {
        background: rgba(255, 255, 255, 0.12);
      }
      .trigger:focus-visible {
        outline-color: var(--zx-focus-on-dark);
      }
      .menu {
        position: absolute;
        right: 0;
        top: calc(100% + 6px);
        z-index: 20;
        min-width: 240px;
        background: var(--zx-card);
        color: var(--zx-ink);
        border: 1px solid var(--zx-line);
        border-radius: 8px;
        box-shadow: 0 8px 24px rgba(0, 0, 0, 0.18);
        padding: 6px 0;
      }
      .title {
        display: flex;
        align-items: center;
        justify-content: space-between;
        gap: 8px;
        padding: 6px 14px 8px;
        font-size: 13px;
        color: var(--zx-muted);
        border-bottom: 1px solid var(--zx-line);
        margin-bottom: 4px;
      }
      [role='menuitem'] {
        display: block;
        width: 100%;
        text-align: left;
        border: 0;
        border-radius: 0;
        background: transparent;
        padding: 7px 14px;
        font-weight: 500;
        color: inherit;
        text-decoration: none;
        box-sizing: border-box;
      }
      [role='menuitem']:hover,
      [role='menuitem']:focus-visible {
        background: #e8f1f6;
      }
      [role='menuitem']:focus-visible {
        outline-offset: -2px;
      }
      [aria-current='page'] {
        font-weight: 700;
      }
      .sep {
        border-top: 1px solid var(--zx-line);
        margin: 4px 0;
      }
      .none {
        padding: 8px 14px;
        color: var(--zx-muted);
      }
    `,
  ];

  constructor() {
    super();
    this.config = null;
    this.unlocked = false;
    this.currentPath = '';
    this.open = false;
  }

  private onDocumentClick = (event: Event) => {
    if (this.open && !event.composedPath().includes(this)) this.open = false;
  };

  connectedCallback(): void {
    super.connectedCallback();
    document.addEventListener('click', this.onDocumentClick, true);
  }

  disconnectedCallback(): void {
    document.removeEventListener('click', this.onDocumentClick, true);
    super.disconnectedCallback();
  }

  private items(): HTMLElement[] {
    return [...(this.renderRoot.querySelectorAll<HTMLElement>('[role="menuitem"]') ?? [])];
  }

  private async setOpen(open: boolean, focus: 'first' | 'last' | 'trigger' | null = null): Promise<void> {
    this.open = open;
    await this.updateComplete;
    if (focus === 'trigger') this.renderRoot.querySelector<HTMLElement>('.trigger')?.focus();
    else if (focus === 'first') this.items()[0]?.focus();
    else if (focus === 'last') this.items().at(-1)?.focus();
  }

  private onTriggerKey(event: KeyboardEvent): void {
    if (event.key === 'ArrowDown') {
      event.preventDefault();
      void this.setOpen(true, 'first');
    } else if (event.key === 'ArrowUp') {
      event.preventDefault();
      void this.setOpen(true, 'last');
    } else if (event.key === 'Escape' && this.open) {
      event.preventDefault();
      void this.setOpen(false, 'trigger');
    }
  }

  private onMenuKey(event: KeyboardEvent): void {
    const items = this.items();
    const index = items.indexOf(this.renderRoot instanceof ShadowRoot ? (this.renderRoot.activeElement as HTMLElement) : items[0]);
    const move = (to: number) => {
      event.preventDefault();
      items[(to + items.length) % items.length]?.focus();
    };
    switch (event.key) {
      case 'ArrowDown':
        return move(index + 1);
      case 'ArrowUp':
        return move(index - 1);
      case 'Home':
        return move(0);
      case 'End':
        return move(items.length - 1);
      case 'Escape':
        event.preventDefault();
        void this.setOpen(false, 'trigger');
        return;
      case 'Tab': {
        // Out of the menu as if from its button: the browser moves on from there.
        const menu = this.renderRoot.querySelector<HTMLElement>('.menu');
        if (menu) menu.hidden = true;
        this.renderRoot.querySelector<HTMLElement>('.trigger')?.focus();
        this.open = false;
        return;
      }
      case ' ':
        // Space acts like Enter on the links of the menu, as it does on its buttons.
        if (event.target instanceof HTMLAnchorElement) {
          event.preventDefault();
          event.target.click();
        }
    }
  }

  private choose(event: 'unlock' | 'lock'): void {
    this.dispatchEvent(new CustomEvent(event, { bubbles: true, composed: true }));
    void this.setOpen(false, 'trigger');
  }

  private renderItems() {
    const state = advancedState(this.config, this.unlocked);
    if (state === 'none') return html`<div class="none" role="none">No advanced screens available.</div>`;
    if (state === 'unlockable') {
      return html`<button role="menuitem" @click=${() => this.choose('unlock')}>Unlock config screens</button>`;
    }
    return html`${advancedEntries(this.config).map(
      (entry) =>
        html`<a
          role="menuitem"
          href=${entry.path}
          aria-current=${entry.path === this.currentPath ? 'page' : nothing}
          @click=${() => (this.open = false)}
          >${entry.label}</a
        >`,
    )}
    ${this.config?.setupCompleted
      ? html`<div class="sep" role="separator"></div>
          <button role="menuitem" @click=${() => this.choose('lock')}>Lock advanced screens</button>`
      : nothing}`;
  }

  render() {
    const unlockedNow = advancedState(this.config, this.unlocked) === 'shown';
    return html`<button
        class="trigger"
        aria-haspopup="menu"
        aria-expanded=${this.open ? 'true' : 'false'}
        aria-controls="advanced-menu"
        @click=${() => this.setOpen(!this.open)}
        @keydown=${this.onTriggerKey}
      >
        Advanced ${chevronIcon}
      </button>
      ${this.open
        ? html`<div id="advanced-menu" class="menu" role="menu" aria-label="Advanced & support screens" @keydown=${this.onMenuKey}>
            <div class="title" role="none">
              <span>Advanced &amp; support screens</span>
              <span title=${unlockedNow ? 'Configuration screens unlocked' : 'Configuration screens locked'}>
                ${unlockedNow ? unlockIcon : lockIcon}
                <span class="sr-only">${unlockedNow ? 'unlocked' : 'locked'}</span>
              </span>
            </div>
            ${this.renderItems()}
          </div>`
        : nothing}`;
  }
}
customElements.define('zx-advanced-menu', AdvancedMenu);
