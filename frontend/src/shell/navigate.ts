// Asks the root to show another route, as a click on a link to it would.
export function navigate(path: string): void {
  window.dispatchEvent(new CustomEvent('zx-navigate', { detail: path }));
}
