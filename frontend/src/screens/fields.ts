import { css, html, nothing } from 'lit';

// What the screens' forms share: a labelled field with its hint and its error, and moving
// the focus to the first field in error.

export const fieldStyles = css`
  .fields {
    display: grid;
    gap: 10px 16px;
    grid-template-columns: repeat(auto-fit, minmax(220px, 1fr));
  }
  .field {
    display: flex;
    flex-direction: column;
    gap: 4px;
    min-width: 0;
  }
  .field > label,
  .field > .label {
    font-weight: 600;
    font-size: 14px;
  }
  .field input:not([type='checkbox']):not([type='radio']),
  .field select,
  .field textarea {
    min-width: 0;
    width: 100%;
    box-sizing: border-box;
  }
  input[readonly] {
    background: #f3f5f7;
    border-color: var(--zx-line);
  }
  select,
  textarea {
    font: inherit;
    color: var(--zx-ink);
    border: 1px solid #9aa6b2;
    border-radius: 6px;
    padding: 6px 8px;
    background: #fff;
  }
  textarea {
    font-family: var(--zx-mono-font, monospace);
    font-size: 13px;
    font-weight: 500;
    padding: 6px 10px;
    resize: vertical;
  }
  .check {
    display: flex;
    gap: 8px;
    align-items: flex-start;
    font-weight: 600;
    font-size: 14px;
  }
  .check input {
    margin-top: 3px;
  }
  .hint {
    font-weight: 400;
    color: var(--zx-muted);
    font-size: 13px;
  }
  .req {
    color: var(--zx-err-ink);
  }
  .field-error {
    margin: 0;
    color: var(--zx-err-ink);
    font-size: 13px;
    font-weight: 600;
    overflow-wrap: anywhere;
  }
  [aria-invalid='true'] {
    border-color: var(--zx-err-ink);
  }
  /* A button beside a labelled field lines up with the field's control, not its label. */
  .field-button {
    margin-top: 23px;
  }
`;

// The marker of a required field; the input itself carries `required`.
export const requiredMark = html`<span class="req" aria-hidden="true"> *</span>`;

export function fieldError(id: string, message: string | undefined) {
  return message ? html`<span class="field-error" id="${id}-error">${message}</span>` : nothing;
}

// After a render that shows the errors: the first field in error (in the page's order)
// takes the focus.
export async function focusFirstInvalid(host: { renderRoot: ParentNode; updateComplete: Promise<unknown> }): Promise<void> {
  await host.updateComplete;
  host.renderRoot.querySelector<HTMLElement>('[aria-invalid="true"]')?.focus();
}
