import { invokeLocal } from '../bridge/bridge';
import { errorToast } from '../rules/toast';
import type { ConnectionService } from '../services/connection';
import type { NotificationService } from '../services/notifications';
import { RemoteExecutor, isUnconfirmed, type CallHooks } from './remote-executor';
import { notAvailableText } from './remote-routes';

export type Args = Record<string, unknown>;

// Every screen calls the core through here: this machine's core over the bridge, or the
// daemon of the active remote server over HTTP.
export class CommandGateway {
  readonly remote: RemoteExecutor;
  private readonly unconfirmedListeners = new Set<(text: string) => void>();

  constructor(
    private readonly connection: ConnectionService,
    private readonly notifications: NotificationService,
    remote?: RemoteExecutor,
  ) {
    this.remote = remote ?? new RemoteExecutor(() => connection.target(), undefined, () => connection.answers());
  }

  // Whether the machine the page manages does this: the local core does everything; a
  // daemon reached remotely only what it has a route for.
  offers(name: string): boolean {
    return !this.connection.isRemote || this.remote.canHandle(name);
  }

  // Why a control is not offered, in its own words; empty when it is.
  unavailable(name: string): string {
    return this.offers(name) ? '' : notAvailableText(name);
  }

  // Hears the text of each call whose outcome could not be confirmed: what a screen shows
  // of the server may no longer be so.
  onUnconfirmed(listener: (text: string) => void): () => void {
    this.unconfirmedListeners.add(listener);
    return () => this.unconfirmedListeners.delete(listener);
  }

  // The call without toast or report: the caller handles a failure itself.
  async invokeSilent<T = unknown>(name: string, args: Args = {}, hooks: CallHooks = {}): Promise<T> {
    try {
      if (this.connection.isRemote) return await this.remote.execute<T>(name, args, hooks);
      hooks.sent?.();
      return await invokeLocal<T>(name, args);
    } catch (error) {
      if (isUnconfirmed(error)) for (const listener of [...this.unconfirmedListeners]) listener(String(error));
      throw error;
    }
  }

  // The call; a failure shows one toast, goes into the program's log, and rejects with its
  // text. `failure` names what failed ("Backup failed") in front of the reason, unless no
  // answer came: then nothing is known to have failed.
  async invoke<T = unknown>(name: string, args: Args = {}, failure?: string, hooks: CallHooks = {}): Promise<T> {
    try {
      return await this.invokeSilent<T>(name, args, hooks);
    } catch (error) {
      const text = String(error);
      this.notifications.show(errorToast(failure && !isUnconfirmed(text) ? `${failure}: ${text}` : text));
      this.report(name, text);
      throw text;
    }
  }

  private report(command: string, message: string): void {
    invokeLocal('log_error', { command, message, timestamp: Date.now() }).catch((failure) => {
      // Only the names and texts of the failure: never arguments, which may hold keys.
      console.warn(`Could not record the failure of ${command} in the program's log: ${String(failure)}`);
    });
  }
}
