import { html, nothing, type ReactiveController, type ReactiveControllerHost } from 'lit';
import { gotNoAnswer } from '../gateway/remote-executor';
import { sentence } from '../rules/display';
import { connection, gateway } from '../services/app';

// What a screen shows of the server's state, and whether it is still so. A read that fails
// keeps what was shown, marked as not current; so does any call of the page whose outcome
// could not be confirmed (a backup, a restore or an update whose connection dropped), as
// the server may have changed meanwhile. Where the server gave no answer, the state is
// read again as soon as it answers again.
export class ServerView implements ReactiveController {
  readAt = 0; // when what is shown was read; 0 before the first read that worked
  why = ''; // why it may no longer be current; empty while it is
  readFailed = false; // `why` is the screen's own read that failed
  private waiting = false;
  private connected = false;
  private stop: (() => void) | null = null;

  constructor(
    private readonly host: ReactiveControllerHost,
    // Reads the state and shows it; rejects with the failure's text.
    private readonly read: () => Promise<unknown>,
  ) {
    host.addController(this);
  }

  hostConnected(): void {
    this.connected = true;
    this.stop = gateway.onUnconfirmed((text) => this.notCurrent(text, false));
  }

  hostDisconnected(): void {
    this.connected = false;
    this.stop?.();
    this.stop = null;
  }

  get current(): boolean {
    return !this.why;
  }

  // Reads the state now; a failure is kept as the reason it is not current.
  async refresh(): Promise<void> {
    try {
      await this.read();
      this.readAt = Date.now();
      this.why = '';
      this.readFailed = false;
      this.host.requestUpdate();
    } catch (error) {
      this.notCurrent(String(error), true);
    }
  }

  private notCurrent(why: string, readFailed: boolean): void {
    // A read that fails after an unconfirmed call keeps the call's words: they say more.
    if (!(readFailed && this.why && !this.readFailed)) {
      this.why = why;
      this.readFailed = readFailed;
    }
    this.host.requestUpdate();
    // Only a server that gave no answer is waited for; one that answered no is asked again
    // by the person (Retry), not in a loop.
    if (this.waiting || !connection.isRemote || !gotNoAnswer(why)) return;
    this.waiting = true;
    void connection.whenAnswering().then((answers) => {
      this.waiting = false;
      if (answers && this.connected) void this.refresh();
    });
  }

  // The note over what is shown while it may not be current ("the services", "the
  // backups"); nothing while it is current or before anything was read.
  note(what: string) {
    if (this.current || !this.readAt) return nothing;
    const lead = this.readFailed ? html`<strong>Could not refresh ${what}:</strong> ` : nothing;
    const again = this.waiting ? ' They are read again as soon as the server answers.' : '';
    const at = new Date(this.readAt).toLocaleTimeString();
    return html`<div class="panel stale" id="stale-note" role="alert">
      ${lead}${sentence(this.why)} What is shown of ${what} was read at ${at} and may no longer be current.${again}
      <button @click=${() => this.refresh()}>Retry</button>
    </div>`;
  }
}
