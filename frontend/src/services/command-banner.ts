import { HIDE_AFTER_MS, decideBanner, type BannerView, type CommandActivity } from '../rules/banner';

// Holds the banner of the latest cloud command and its one hiding timer.
export class CommandBanner {
  view: BannerView | null = null;
  private hideTimer: ReturnType<typeof setTimeout> | null = null;
  // The entry (and its status) last hidden: a command younger than the recent window would
  // otherwise come back at the next poll after its timer hid it.
  private hidden: string | null = null;

  constructor(
    private readonly changed: () => void,
    private readonly now: () => number = () => Date.now(),
  ) {}

  update(entries: readonly CommandActivity[]): void {
    const decision = decideBanner(entries, this.view?.entry.id ?? null, this.now());
    if (decision.view && !this.view && this.hidden === hiddenKey(decision.view)) return;
    if (decision.cancelHide && this.hideTimer !== null) {
      clearTimeout(this.hideTimer);
      this.hideTimer = null;
    }
    if (decision.view) {
      this.view = decision.view;
      this.changed();
    }
    if (decision.startHide && this.hideTimer === null) {
      this.hideTimer = setTimeout(() => {
        this.hideTimer = null;
        this.hidden = this.view ? hiddenKey(this.view) : null;
        this.view = null;
        this.changed();
      }, HIDE_AFTER_MS);
    }
  }

  stop(): void {
    if (this.hideTimer !== null) clearTimeout(this.hideTimer);
    this.hideTimer = null;
  }
}

function hiddenKey(view: BannerView): string {
  return `${view.entry.id}\u0000${view.entry.status ?? ''}`;
}
