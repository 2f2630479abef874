import { LitElement, css, html } from 'lit';

// The program's mark: a shell-like rounded hexagon with the letter Z.
export class ZelvLogo extends LitElement {
  static styles = css`
    :host {
      display: inline-flex;
      align-items: center;
    }
    svg {
      width: 30px;
      height: 30px;
    }
  `;
  render() {
    return html`<svg viewBox="0 0 32 32" role="img" aria-label="Zelv Zentrix logo">
      <path d="M16 2 28 9v14l-12 7L4 23V9z" fill="#1fa3a8" stroke="#e8fbfb" stroke-width="1.5" stroke-linejoin="round" />
      <path d="M10.5 11h11l-11 10h11" fill="none" stroke="#fff" stroke-width="2.6" stroke-linecap="round" stroke-linejoin="round" />
    </svg>`;
  }
}
customElements.define('zelv-logo', ZelvLogo);
