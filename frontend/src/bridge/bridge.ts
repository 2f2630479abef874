// The desktop window injects one frozen object into its top frame before any page script
// runs (its documentation is the window's bridge header):
//
//   window.__ZENTRIX__ = {
//     invoke(name, args)  -> Promise that resolves with the command's JSON result, or
//                            rejects with the command's error text (a string);
//     listen(event, fn)   -> the function that stops listening; fn receives
//                            {event, id, payload} for each event, in the order sent.
//   }
//
// `plugin:…` names reach the shell's own facilities (dialogs, shell open, …); every other
// name is a command of the core. A page opened in a plain browser tab has no bridge:
// local calls then fail like any other failed call, and remote mode still works.

export type Unlisten = () => void;

export interface BridgeEvent {
  event: string;
  id: number;
  payload: unknown;
}

export interface ZentrixBridge {
  invoke(name: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (event: BridgeEvent) => void): Unlisten;
}

declare global {
  interface Window {
    __ZENTRIX__?: ZentrixBridge;
  }
}

export const NO_BRIDGE_TEXT = 'This page is not running inside the Zelv Zentrix window — local commands are unavailable';

// Every failure becomes one text, whatever the bridge rejected with.
export function errorText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  if (error && typeof error === 'object' && typeof (error as { message?: unknown }).message === 'string') {
    return (error as { message: string }).message;
  }
  try {
    return JSON.stringify(error) ?? String(error);
  } catch {
    return String(error);
  }
}

function current(): ZentrixBridge | undefined {
  return typeof window === 'undefined' ? undefined : window.__ZENTRIX__;
}

export function hasBridge(): boolean {
  return current() !== undefined;
}

// Calls a command of this machine's core. Rejects with a string.
export async function invokeLocal<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  const bridge = current();
  if (!bridge) throw NO_BRIDGE_TEXT;
  try {
    return (await bridge.invoke(name, args)) as T;
  } catch (error) {
    throw errorText(error);
  }
}

// Listens to an event of the core and hands over each payload; without a bridge nothing
// arrives.
export function listenLocal<T = unknown>(event: string, handler: (payload: T) => void): Unlisten {
  const bridge = current();
  if (!bridge) return () => {};
  return bridge.listen(event, (e) => handler(e.payload as T));
}
