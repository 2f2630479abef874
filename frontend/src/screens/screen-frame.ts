import { LitElement, css, html } from 'lit';
import { theme } from '../shell/theme';
import '../shell/zx-state';

// The frame of a screen whose content is not in this build yet: its heading and a plain
// statement instead of an empty page.
export abstract class PendingScreen extends LitElement {
  abstract readonly heading: string;

  static styles = [
    theme,
    css`
      h1 {
        font-size: 22px;
        margin-bottom: 16px;
      }
    `,
  ];

  render() {
    return html`<h1>${this.heading}</h1>
      <zx-state state="empty" message="This screen is not available in this version yet."></zx-state>`;
  }
}
