import { gateway, notifications } from '../services/app';
import { displayName, pidOf } from '../rules/display';
import { copyText, type RowMessages } from './parts';
import type { ServiceInfo } from './models';

// The id the control commands take: the container's name in docker mode, the service
// name in native mode (whose rows carry "PID:{n}" or nothing as container name).
export function controlId(s: ServiceInfo, native?: boolean): string {
  const nativeRow = native ?? (!s.container_name || /^PID:/.test(s.container_name));
  return nativeRow ? s.name : s.container_name;
}

export type RowAction = 'restart' | 'stop' | 'start' | 'rollback' | 'kill' | 'copy';

const PLAIN: Record<'restart' | 'stop' | 'start', [string, string, string]> = {
  restart: ['restart_service', 'Restarting…', 'Restarted'],
  stop: ['stop_service', 'Stopping…', 'Stopped'],
  start: ['start_service', 'Starting…', 'Started'],
};

// One row action of the dashboard and the services screen, with its confirmation and
// messages. Answers whether it succeeded (false also when declined).
export async function runRowAction(action: RowAction, s: ServiceInfo, id: string, messages: RowMessages): Promise<boolean> {
  const key = s.name;
  const name = displayName(s.name);
  if (messages.busy(key)) return false;
  try {
    if (action === 'restart' || action === 'stop' || action === 'start') {
      const [command, busy, done] = PLAIN[action];
      messages.set(key, busy, 'busy');
      try {
        await gateway.invoke(command, { name: id });
        messages.set(key, done, 'ok');
        return true;
      } catch {
        messages.set(key, 'Failed', 'error');
        return false;
      }
    }
    if (action === 'rollback') {
      if (!confirm(`Roll back ${name} to the previous version?`)) return false;
      messages.set(key, 'Rolling back…', 'busy');
      try {
        await gateway.invoke('rollback_native_service', { serviceName: s.name });
        messages.set(key, 'Rolled back', 'ok');
        return true;
      } catch {
        messages.set(key, 'Rollback failed', 'error');
        return false;
      }
    }
    if (action === 'kill') {
      // Only a native row's own PID: digits inside a docker name are no process id.
      const pid = pidOf(s.container_name);
      if (pid === null) {
        notifications.warning(`No process id for ${name}.`);
        return false;
      }
      if (!confirm(`Kill ${name} (PID ${pid})?\n\nThis sends SIGKILL — no graceful shutdown.`)) return false;
      messages.set(key, 'Killing…', 'busy');
      try {
        await gateway.invoke('kill_process_by_pid', { pid });
        messages.set(key, 'Killed', 'ok');
        return true;
      } catch {
        messages.set(key, 'Kill failed', 'error');
        return false;
      }
    }
    // Copy logs: the clipboard write starts now, inside the click; the text follows.
    messages.set(key, 'Copying logs…', 'busy');
    const text = gateway.invoke<string>('get_container_logs', { containerName: id, tail: 200 }).then((t) => String(t ?? ''));
    try {
      await copyText(text);
      messages.set(key, 'Logs copied', 'ok');
      return true;
    } catch {
      messages.set(key, 'Copy failed', 'error');
      const fetched = await text.then(
        () => true,
        () => false,
      );
      if (fetched) notifications.error('Could not copy — check clipboard permissions.');
      return false;
    }
  } finally {
    // A busy message never outlives its action.
    if (messages.busy(key)) messages.clear(key);
  }
}
