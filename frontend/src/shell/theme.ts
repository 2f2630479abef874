import { css } from 'lit';

// What every component of the page shares: controls, the focus ring, hidden labels.
export const theme = css`
  :host {
    font-family: var(--zx-body-font);
    color: var(--zx-ink);
  }
  h1,
  h2,
  h3 {
    font-family: var(--zx-head-font);
    font-weight: 700;
    margin: 0;
  }
  :focus-visible {
    outline: 2px solid var(--zx-focus);
    outline-offset: 2px;
  }
  button {
    font: inherit;
    font-weight: 600;
    cursor: pointer;
    border-radius: 6px;
    border: 1px solid var(--zx-line);
    background: var(--zx-card);
    color: var(--zx-ink);
    padding: 6px 14px;
    min-height: 32px;
  }
  button.primary {
    background: var(--zx-accent);
    border-color: var(--zx-accent);
    color: var(--zx-accent-ink);
  }
  button.danger {
    color: var(--zx-err-ink);
    border-color: #e3a5a5;
  }
  button:disabled {
    cursor: default;
    opacity: 0.6;
  }
  input {
    font: inherit;
    font-weight: 500;
    color: var(--zx-ink);
    border: 1px solid #9aa6b2;
    border-radius: 6px;
    padding: 6px 10px;
    min-height: 20px;
    background: #fff;
  }
  .sr-only {
    position: absolute;
    width: 1px;
    height: 1px;
    overflow: hidden;
    clip: rect(0 0 0 0);
    white-space: nowrap;
  }
`;
