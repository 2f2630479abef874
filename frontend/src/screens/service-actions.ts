import { gateway, notifications } from '../services/app';
import { displayName, pidOf } from '../rules/display';
import { copyText, type RowMessages } from './parts';
import { isUnconfirmed } from '../gateway/remote-executor';
import type { ServiceInfo } from './models';

// The id the control commands take: the container's name in docker mode, the service
// name in native mode (whose rows carry "PID:{n}" or nothing as container name).
export function controlId(s: ServiceInfo, native?: boolean): string {
  const nativeRow = native ?? (!s.container_name || /^PID:/.test(s.container_name));
  return nativeRow ? s.name : s.container_name;
}

export interface GuardedStep {
  ask?: string; // the confirmation; declining calls nothing and leaves no message
  busy: string;
  done: string;
  failed: string;
  call: () => Promise<unknown>;
}

// How an action on a service ended: done, failed (the server said why), unknown (no answer
// came: the server's state is read again once it answers), or declined (nothing was sent).
export type ActionEnd = 'done' | 'failed' | 'unknown' | 'declined';

// Whether the service's row is to be read again now: after any end the server told.
export const readAgain = (end: ActionEnd): boolean => end === 'done' || end === 'failed';

// One action on a service: asks first where it must, shows its busy message while it runs
// and its outcome after. A service that is already busy refuses a second action.
export async function runGuarded(messages: RowMessages, key: string, step: GuardedStep): Promise<ActionEnd> {
  if (messages.busy(key)) return 'declined';
  if (step.ask && !confirm(step.ask)) return 'declined';
  messages.set(key, step.busy, 'busy');
  try {
    await step.call();
    messages.set(key, step.done, 'ok');
    return 'done';
  } catch (e) {
    if (isUnconfirmed(e)) {
      messages.set(key, 'Not confirmed', 'error');
      return 'unknown';
    }
    messages.set(key, step.failed, 'error');
    return 'failed';
  }
}

// Back to the build that ran before the current one.
export const rollbackStep = (s: ServiceInfo): GuardedStep => ({
  ask: `Roll back ${displayName(s.name)} to the previous version?`,
  busy: 'Rolling back…',
  done: 'Rolled back',
  failed: 'Rollback failed',
  call: () => gateway.invoke('rollback_native_service', { serviceName: s.name }),
});

export type RowAction = 'restart' | 'stop' | 'start' | 'rollback' | 'kill' | 'copy';

// command, busy, done, failed: a start is "Started" only when the server said the service
// runs; one that died at once or does not answer its health comes back as a failure.
const PLAIN: Record<'restart' | 'stop' | 'start', [string, string, string, string]> = {
  restart: ['restart_service', 'Restarting…', 'Restarted', 'Failed to restart'],
  stop: ['stop_service', 'Stopping…', 'Stopped', 'Failed to stop'],
  start: ['start_service', 'Starting…', 'Started', 'Failed to start'],
};

// One row action of the dashboard and the services screen, with its confirmation and
// messages. Answers how it ended.
export async function runRowAction(action: RowAction, s: ServiceInfo, id: string, messages: RowMessages): Promise<ActionEnd> {
  const key = s.name;
  const name = displayName(s.name);
  if (messages.busy(key)) return 'declined';
  try {
    if (action === 'restart' || action === 'stop' || action === 'start') {
      const [command, busy, done, failed] = PLAIN[action];
      // The database and file server are no service of the program's own: the host runs them.
      const call = s.infra
        ? () => gateway.invoke('control_infra_service', { name: s.name, action }, `Could not ${action} ${name}`)
        : () => gateway.invoke(command, { name: id }, `Could not ${action} ${name}`);
      return await runGuarded(messages, key, { busy, done, failed, call });
    }
    if (action === 'rollback') return await runGuarded(messages, key, rollbackStep(s));
    if (action === 'kill') {
      // Only a native row's own PID: digits inside a docker name are no process id.
      const pid = pidOf(s.container_name);
      if (pid === null) {
        notifications.warning(`No process id for ${name}.`);
        return 'declined';
      }
      return await runGuarded(messages, key, {
        ask: `Kill ${name} (PID ${pid})?\n\nThis sends SIGKILL — no graceful shutdown.`,
        busy: 'Killing…',
        done: 'Killed',
        failed: 'Kill failed',
        call: () => gateway.invoke('kill_process_by_pid', { pid }),
      });
    }
    // Copy logs: the clipboard write starts now, inside the click; the text follows.
    messages.set(key, 'Copying logs…', 'busy');
    const logs = s.infra
      ? gateway.invoke<string>('get_infra_log', { name: s.name, lines: 200 })
      : gateway.invoke<string>('get_container_logs', { containerName: id, tail: 200 });
    const text = logs.then((t) => String(t ?? ''));
    try {
      await copyText(text);
      messages.set(key, 'Logs copied', 'ok');
      return 'done';
    } catch {
      messages.set(key, 'Copy failed', 'error');
      const fetched = await text.then(
        () => true,
        () => false,
      );
      if (fetched) notifications.error('Could not copy — check clipboard permissions.');
      return 'failed';
    }
  } finally {
    // A busy message never outlives its action.
    if (messages.busy(key)) messages.clear(key);
  }
}
