import { describe, expect, test, vi } from 'vitest';
import { CommandGateway } from '../../src/gateway/command-gateway';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { LOCAL_ONLY, LONG_MS, QUICK_MS, REMOTE_ROUTES, REMOTE_SUFFIX } from '../../src/gateway/remote-routes';
import { RemoteExecutor, UNCONFIRMED, WATCH_EVERY_MS, gotNoAnswer, isUnconfirmed, placeRequest, remoteErrorText, type FetchLike } from '../../src/gateway/remote-executor';
import { ConnectionService, HEALTH_LIMIT_MS, RECHECK_MS } from '../../src/services/connection';
import { NotificationService } from '../../src/services/notifications';
import { KEY_REFUSED_TEXT } from '../../src/rules/servers';
import { startPoll } from '../../src/services/poll';

const BASE = 'http://10.1.2.3:9090';

test('the remote table holds exactly the 65 commands that have a daemon route', () => {
  const setup = [
    'setup_check_prerequisites', 'setup_create_databases', 'setup_generate_config', 'setup_pull_images',
    'setup_start_services', 'setup_generate_env_files', 'setup_pull_jars', 'setup_start_native_services',
    'setup_seed_database', 'setup_init_auth', 'setup_health_check', 'setup_configure_backups', 'setup_tls', 'setup_reset',
  ];
  const expected = [
    'get_services', 'start_service', 'stop_service', 'restart_service', 'get_container_logs', 'get_telemetry_snapshot',
    'get_config', 'save_config', 'get_performance_plan', 'save_performance_config', 'pull_settings', 'start_backup',
    'get_backup_history', 'restore_backup', 'restore_pitr', 'ship_binlogs_lan', 'check_service_updates',
    'update_docker_service', 'rollback_docker_service', 'pull_jars', 'check_jar_updates', 'update_native_service',
    'rollback_native_service', 'execute_shell_command', 'get_shell_audit_log', 'get_allowed_shell_commands', 'get_alerts',
    'acknowledge_alert', 'check_network', 'run_speed_test', 'get_log_sources', 'list_log_files', 'read_log_file',
    'seed_data', ...setup, 'detect_existing_setup', 'check_prerequisites', 'get_deployment_mode', 'get_service_modules',
    'finalise_templates', 'check_template_updates', 'apply_template_updates',
    // A native service's staged update and build tools, and the recorded image updates.
    'rollback_native_service_to', 'apply_service_update', 'force_free_and_restart', 'check_service_update',
    'download_service_update', 'discard_service_update', 'get_jar_manifest', 'list_locking_processes', 'pull_single_jar',
    'get_update_history',
    // The last backup's and restore's outcomes.
    'get_change_outcomes',
  ];
  expect(expected).toHaveLength(66);
  expect(Object.keys(REMOTE_ROUTES).sort()).toEqual([...expected].sort());
  expect(Object.values(REMOTE_ROUTES).filter((r) => r.path.startsWith('/api/setup/'))).toHaveLength(14);
});

describe('where arguments go', () => {
  test.each([
    ['get_services', {}, 'GET', '/api/services', undefined],
    ['restart_service', { name: 'zelv auth/../x' }, 'POST', '/api/services/zelv%20auth%2F..%2Fx/restart', '{}'],
    ['stop_service', {}, 'POST', '/api/services//stop', '{}'],
    ['acknowledge_alert', { alertId: null }, 'POST', '/api/alerts//ack', '{}'],
    ['get_container_logs', { containerName: 'db', tail: 200, since: '', until: null }, 'GET', '/api/services/db/logs?tail=200', undefined],
    ['read_log_file', { path: '/var/log/a b.log', tail: 0, offset: undefined }, 'GET', '/api/logs/file?path=%2Fvar%2Flog%2Fa+b.log&tail=0', undefined],
    ['list_log_files', { path: '' }, 'GET', '/api/logs/files', undefined],
    ['save_config', { config: { hospital_code: 'H1', daemon: { port: 9090 } } }, 'PUT', '/api/config', '{"hospital_code":"H1","daemon":{"port":9090}}'],
    ['save_performance_config', {}, 'PUT', '/api/performance', '{}'],
    ['start_backup', { type: 'partial' }, 'POST', '/api/backup', '{"type":"partial"}'],
    ['restore_backup', { backupId: 'b-1' }, 'POST', '/api/restore', '{"backup_id":"b-1"}'],
    ['restore_backup', { backupId: 'b-1', allowPartial: true }, 'POST', '/api/restore', '{"backup_id":"b-1","allow_partial":true}'],
    ['restore_pitr', { backupId: 'b-1', stopDatetime: '2026-01-02 03:04:05', allowPartial: true }, 'POST', '/api/restore/pitr', '{"backup_id":"b-1","stop_datetime":"2026-01-02 03:04:05","allow_partial":true}'],
    ['restore_pitr', { backupId: 'b-1', stopDatetime: '2026-01-02 03:04:05' }, 'POST', '/api/restore/pitr', '{"backup_id":"b-1","stop_datetime":"2026-01-02 03:04:05"}'],
    ['update_docker_service', { serviceName: 'zelv-auth', newTag: '1.2.3' }, 'POST', '/api/updates/zelv-auth', '{"tag":"1.2.3"}'],
    ['pull_jars', { services: ['a', 'b'] }, 'POST', '/api/jars/pull', '{"services":["a","b"]}'],
    ['seed_data', { db: true, templates: false, extra: 1 }, 'POST', '/api/seed', '{"db":true,"templates":false}'],
    ['execute_shell_command', { command: 'docker ps' }, 'POST', '/api/exec', '{"command":"docker ps"}'],
    ['setup_tls', {}, 'POST', '/api/setup/tls', '{}'],
    ['pull_settings', { ignored: 1 }, 'POST', '/api/pull', '{}'],
    ['rollback_native_service_to', { serviceName: 'zelv-pacs', file: 'zelv-pacs_a1.jar' }, 'POST', '/api/jars/rollback/zelv-pacs', '{"file":"zelv-pacs_a1.jar"}'],
    ['rollback_native_service', { serviceName: 'zelv-pacs' }, 'POST', '/api/jars/rollback/zelv-pacs', '{}'],
    ['check_service_update', { serviceName: 'zelv-pacs' }, 'GET', '/api/jars/updates/zelv-pacs', undefined],
    ['download_service_update', { serviceName: 'zelv-pacs' }, 'POST', '/api/jars/download/zelv-pacs', '{}'],
    ['discard_service_update', { serviceName: '../x' }, 'POST', '/api/jars/discard/..%2Fx', '{}'],
    ['apply_service_update', { serviceName: 'zelv-pacs' }, 'POST', '/api/jars/apply/zelv-pacs', '{}'],
    ['force_free_and_restart', { serviceName: 'zelv-pacs' }, 'POST', '/api/jars/force-restart/zelv-pacs', '{}'],
    ['get_jar_manifest', { serviceName: 'zelv-pacs' }, 'GET', '/api/jars/manifest/zelv-pacs', undefined],
    ['list_locking_processes', { serviceName: 'zelv-pacs' }, 'GET', '/api/jars/holders/zelv-pacs', undefined],
    ['pull_single_jar', { serviceName: 'zelv-ostrel' }, 'POST', '/api/jars/pull', '{"services":["zelv-ostrel"]}'],
    ['get_update_history', {}, 'GET', '/api/updates/history', undefined],
  ])('%s %j', (name, args, method, url, body) => {
    expect(placeRequest(REMOTE_ROUTES[name], args)).toEqual(body === undefined ? { method, url } : { method, url, body });
  });
});

describe('remote error texts', () => {
  test.each([
    [{ status: 422, statusText: 'Unprocessable Entity', body: 'missing field `type`' }, 'missing field `type`'],
    [{ status: 500, statusText: 'Internal Server Error', body: { message: 'Docker is not running' } }, 'Docker is not running'],
    [{ status: 500, statusText: 'Internal Server Error', body: '"quoted"' }, '"quoted"'],
    [{ status: 0, message: 'Failed to fetch' }, `Cannot reach ${BASE} — is the daemon running?`],
    // A refused key reads the same on every screen, whatever the answer's body.
    [{ status: 401, statusText: 'Unauthorized', body: null }, KEY_REFUSED_TEXT],
    [{ status: 401, statusText: 'Unauthorized', body: 'Unauthorized' }, KEY_REFUSED_TEXT],
    [{ status: 401, statusText: '', body: { message: 'no key' } }, KEY_REFUSED_TEXT],
    [{ status: 502, statusText: '', body: '' }, 'HTTP 502: error'],
    [{ status: 404, statusText: 'Not Found', body: { error: 'x' } }, 'HTTP 404: Not Found'],
    [{ message: 'aborted' }, 'aborted'],
    [{}, 'Remote request failed'],
  ])('%j', (failure, text) => {
    expect(remoteErrorText(failure, BASE)).toBe(text);
  });
});

function executor(reply: (url: string, init?: RequestInit) => Promise<Response>) {
  const seen: { url: string; init?: RequestInit }[] = [];
  const remote = new RemoteExecutor(
    () => ({ baseUrl: BASE, headers: { 'X-API-Key': 'secret-key' } }),
    async (url, init) => {
      seen.push({ url, init });
      return reply(url, init);
    },
  );
  return { remote, seen };
}

describe('the remote executor', () => {
  test('sends the key and a JSON body; answers the parsed body', async () => {
    const { remote, seen } = executor(async () => new Response('{"id":"b1","status":"in_progress"}'));
    await expect(remote.execute('start_backup', { type: 'full' })).resolves.toEqual({ id: 'b1', status: 'in_progress' });
    expect(seen[0].url).toBe(`${BASE}/api/backup`);
    expect(seen[0].init).toMatchObject({
      method: 'POST',
      body: '{"type":"full"}',
      headers: { 'X-API-Key': 'secret-key', 'Content-Type': 'application/json' },
    });
  });

  test('every change carries an identity of its own, a read none', async () => {
    const { remote, seen } = executor(async () => new Response('{}'));
    const idOf = (i: number) => (seen[i].init?.headers as Record<string, string>)['Idempotency-Key'];
    await remote.execute('restore_backup', { backupId: 'H1_1' });
    await remote.execute('restore_backup', { backupId: 'H1_1' });
    await remote.execute('save_config', { config: {} });
    await remote.execute('get_backup_history');
    expect(idOf(0)).toMatch(/^[0-9a-f]{32}$/);
    expect(idOf(1)).toMatch(/^[0-9a-f]{32}$/);
    expect(idOf(1)).not.toBe(idOf(0));
    expect(idOf(2)).toMatch(/^[0-9a-f]{32}$/);
    expect(idOf(3)).toBeUndefined();
  });

  test('container logs answer the logs field, or "" without one', async () => {
    const { remote } = executor(async (url) => new Response(url.includes('/a/') ? '{"logs":"line 1\\n"}' : '{}'));
    await expect(remote.execute('get_container_logs', { containerName: 'a' })).resolves.toBe('line 1\n');
    await expect(remote.execute('get_container_logs', { containerName: 'b' })).resolves.toBe('');
  });

  test('alerts come back as Alert records', async () => {
    const docs = [
      {
        fields: {
          acknowledged: { booleanValue: true },
          acknowledged_at: { timestampValue: '2026-01-02T03:04:05Z' },
          created_at: { timestampValue: '2026-01-01T00:00:00Z' },
          message: { stringValue: 'Disk 91% full' },
          severity: { stringValue: 'critical' },
          title: { stringValue: 'Disk' },
        },
        id: 'al-1',
      },
      { fields: { created_at: { stringValue: 'not a timestamp' }, resolved: { stringValue: 'true' } }, id: 'al-2' },
    ];
    const { remote } = executor(async () => new Response(JSON.stringify(docs)));
    await expect(remote.execute('get_alerts')).resolves.toEqual([
      {
        id: 'al-1', severity: 'critical', category: 'general', title: 'Disk', message: 'Disk 91% full', acknowledged: true,
        created_at: '2026-01-01T00:00:00Z', acknowledged_at: '2026-01-02T03:04:05Z', resolved: false, resolved_at: null,
      },
      {
        id: 'al-2', severity: 'info', category: 'general', title: '', message: '', acknowledged: false,
        created_at: '', acknowledged_at: null, resolved: false, resolved_at: null,
      },
    ]);
  });

  test('a failing status rejects with the body text; no answer at all names the server', async () => {
    const failing = executor(async () => new Response('missing field `type`', { status: 422, statusText: 'Unprocessable Entity' }));
    await expect(failing.remote.execute('start_backup', {})).rejects.toBe('missing field `type`');
    const down = executor(async () => {
      throw new TypeError('Failed to fetch');
    });
    await expect(down.remote.execute('get_services')).rejects.toBe(`Cannot reach ${BASE} — is the daemon running?`);
  });

  test('a command without a route is refused without a request', async () => {
    const { remote, seen } = executor(async () => new Response('{}'));
    expect(remote.canHandle('get_system_info')).toBe(false);
    expect(remote.canHandle('toString')).toBe(false);
    await expect(remote.execute('get_system_info')).rejects.toBe('Reading the system information is not available when the page is used remotely.');
    await expect(remote.execute('sync_config_to_cloud')).rejects.toBe('Sync to Cloud is not available when the page is used remotely.');
    await expect(remote.execute('no_such_command')).rejects.toBe('This action is not available when the page is used remotely.');
    expect(seen).toHaveLength(0);
  });

  test('a single pull answers its own row', async () => {
    const row = { service: 'zelv-ostrel', success: true, short_sha: 'abc1234', size_mb: 2 };
    const { remote } = executor(async () => new Response(JSON.stringify({ results: [row], total_size_mb: 2 })));
    await expect(remote.execute('pull_single_jar', { serviceName: 'zelv-ostrel' })).resolves.toEqual(row);
  });
});

// A daemon that takes the request and never answers (stopped, or a link that carries
// nothing any more): the request ends only when the page gives it up.
const held = (_url: string, init?: RequestInit) =>
  new Promise<Response>((_, reject) => init?.signal?.addEventListener('abort', () => reject(new DOMException('The operation was aborted.', 'AbortError'))));

// What a promise came to, read without awaiting it (the clock is the test's).
const settle = <T>(promise: Promise<T>) => {
  const state: { done: boolean; value?: T; error?: unknown } = { done: false };
  promise.then(
    (value) => Object.assign(state, { done: true, value }),
    (error) => Object.assign(state, { done: true, error }),
  );
  return state;
};

describe('a daemon that does not answer', () => {
  test.each([
    // A read changed nothing: only that no answer came.
    ['a read ends at its limit', 'get_services', QUICK_MS, `${BASE} did not answer within 1 min.`],
    ['a backup runs past it, to its own', 'start_backup', LONG_MS, `${BASE} did not answer within 360 min — ${UNCONFIRMED}.`],
  ])('%s', async (_, command, limit, said) => {
    vi.useFakeTimers();
    try {
      const remote = new RemoteExecutor(() => ({ baseUrl: BASE, headers: {} }), held);
      const run = settle(remote.execute(command, { type: 'full' }));
      await vi.advanceTimersByTimeAsync(limit - 1);
      expect(run.done).toBe(false);
      await vi.advanceTimersByTimeAsync(1);
      expect(run.error).toBe(said);
      expect(gotNoAnswer(run.error)).toBe(true);
    } finally {
      vi.useRealTimers();
    }
  });

  test('a long request waits while the daemon answers its health, and ends when it stops', async () => {
    vi.useFakeTimers();
    try {
      let up = true;
      let asked = 0;
      const remote = new RemoteExecutor(() => ({ baseUrl: BASE, headers: {} }), held, async () => (asked++, up));
      const run = settle(remote.execute('start_backup', { type: 'full' }));
      await vi.advanceTimersByTimeAsync(10 * 60_000);
      expect(run.done).toBe(false);
      // Once before the backup was sent, then at each watch.
      expect(asked).toBe(1 + (10 * 60_000) / WATCH_EVERY_MS);
      up = false;
      await vi.advanceTimersByTimeAsync(WATCH_EVERY_MS);
      expect(run.error).toBe(`${BASE} stopped answering while the request ran — ${UNCONFIRMED}.`);
      // The watch's answer is the last: nothing is asked for a request that has ended.
      await vi.advanceTimersByTimeAsync(WATCH_EVERY_MS * 4);
      expect(asked).toBe(1 + (10 * 60_000) / WATCH_EVERY_MS + 1);
    } finally {
      vi.useRealTimers();
    }
  });

  test('the health check gives up at its limit: the server does not answer', async () => {
    vi.useFakeTimers();
    try {
      const storage = new Map<string, string>([
        ['zentrix.connection.mode', 'remote'],
        ['zentrix.connection.activeServerId', 'a'],
        ['zentrix.servers', JSON.stringify([{ id: 'a', name: 'A', host: '10.1.2.3', port: 9090, apiKey: 'k' }])],
      ]);
      const connection = new ConnectionService(
        { getItem: (k) => storage.get(k) ?? null, setItem: (k, v) => void storage.set(k, v), removeItem: (k) => void storage.delete(k) },
        held,
      );
      connection.setHealth({ reachable: true, checkedAt: 0 });
      const answered = settle(connection.answers());
      const tested = settle(connection.testConnection({ host: '10.1.2.3', port: 9090, apiKey: 'k' }));
      await vi.advanceTimersByTimeAsync(HEALTH_LIMIT_MS - 1);
      expect(answered.done).toBe(false);
      expect(connection.health?.reachable).toBe(true);
      await vi.advanceTimersByTimeAsync(1);
      expect(connection.health?.reachable).toBe(false);
      expect(answered).toEqual({ done: true, value: false });
      expect(tested.error).toBe(`The server does not answer: no reply within ${HEALTH_LIMIT_MS / 1000} s`);
    } finally {
      vi.useRealTimers();
    }
  });
});

// Every command the page's source sends either has a daemon route or words of its own for
// the refusal: a remote refusal never shows a command's name.
test('each command the page sends is routed or refused in words', () => {
  const source = join(import.meta.dirname, '../../src');
  const files = (dir: string): string[] =>
    readdirSync(dir, { withFileTypes: true }).flatMap((e) => (e.isDirectory() ? files(join(dir, e.name)) : e.name.endsWith('.ts') ? [join(dir, e.name)] : []));
  const sent = new Set<string>();
  for (const file of files(source)) {
    for (const m of readFileSync(file, 'utf8').matchAll(/\binvoke(?:Silent)?(?:<[^(]*>)?\(\s*'([a-z_]+)'/g)) sent.add(m[1]);
  }
  expect(sent.size).toBeGreaterThan(60);
  const neither = [...sent].filter((name) => !Object.hasOwn(REMOTE_ROUTES, name) && !Object.hasOwn(LOCAL_ONLY, name) && name !== 'log_error');
  expect(neither).toEqual([]);
  for (const [name, words] of Object.entries(LOCAL_ONLY)) {
    expect(Object.hasOwn(REMOTE_ROUTES, name), name).toBe(false);
    expect(words, name).not.toMatch(/_/);
  }
  expect(REMOTE_SUFFIX).not.toMatch(/remote mode/);
});

describe('the gateway', () => {
  test('a failure shows its toast, goes to log_error without the key, and rejects with its text', async () => {
    const storage = new Map<string, string>([
      ['zentrix.connection.mode', 'remote'],
      ['zentrix.connection.activeServerId', 'a'],
      ['zentrix.servers', JSON.stringify([{ id: 'a', name: 'A', host: '10.1.2.3', port: 9090, apiKey: 'secret-key' }])],
    ]);
    const connection = new ConnectionService({
      getItem: (k) => storage.get(k) ?? null,
      setItem: (k, v) => void storage.set(k, v),
      removeItem: (k) => void storage.delete(k),
    });
    const reports: unknown[] = [];
    vi.stubGlobal('window', {
      __ZENTRIX__: {
        invoke: async (name: string, args: unknown) => {
          reports.push({ name, args });
          return null;
        },
        listen: () => () => {},
      },
    });
    try {
      const notifications = new NotificationService();
      const remote = new RemoteExecutor(() => connection.target(), async () => new Response('Docker is not running', { status: 500 }));
      const gateway = new CommandGateway(connection, notifications, remote);
      await expect(gateway.invoke('get_services')).rejects.toBe('Docker is not running');
      expect(notifications.toasts).toMatchObject([{ message: 'Docker is not running (Start Docker)', severity: 'critical', duration: 0 }]);
      expect(reports).toMatchObject([{ name: 'log_error', args: { command: 'get_services', message: 'Docker is not running' } }]);
      expect(JSON.stringify(reports)).not.toContain('secret-key');

      await expect(gateway.invokeSilent('get_services')).rejects.toBe('Docker is not running');
      expect(notifications.toasts).toHaveLength(1);
      expect(reports).toHaveLength(1);
    } finally {
      vi.unstubAllGlobals();
    }
  });
});

// One active remote server, as the page stores it.
function remoteConnection(fetcher?: FetchLike) {
  const storage = new Map<string, string>([
    ['zentrix.connection.mode', 'remote'],
    ['zentrix.connection.activeServerId', 'a'],
    ['zentrix.servers', JSON.stringify([{ id: 'a', name: 'A', host: '10.1.2.3', port: 9090, apiKey: 'secret-key' }])],
  ]);
  return new ConnectionService(
    { getItem: (k) => storage.get(k) ?? null, setItem: (k, v) => void storage.set(k, v), removeItem: (k) => void storage.delete(k) },
    fetcher,
  );
}

describe('how a remote call ended: what the page says, and when it asks the daemon’s health', () => {
  type End = 'answered ok' | 'answered error' | 'refused before send' | 'dropped after send' | 'timed out';
  const failedToFetch = () => Promise.reject(new TypeError('Failed to fetch'));
  const reply: Record<End, (url: string, init?: RequestInit) => Promise<Response>> = {
    'answered ok': async () => new Response('{"success":true,"backup_id":"b1","size_mb":0,"size_bytes":481280,"duration_seconds":0}'),
    'answered error': async () => new Response('mysqldump exited with 2', { status: 500 }),
    'refused before send': failedToFetch,
    'dropped after send': failedToFetch,
    'timed out': held,
  };
  const backupUnknown = (why: string) => `${BASE} ${why} — ${UNCONFIRMED}.`;
  const cannotReach = `Cannot reach ${BASE} — is the daemon running?`;

  // command, how it ended; what the call rejects with (null: it answered), the toast, the
  // health asks before sending and after the end, and whether the request went out.
  test.each([
    ['start_backup', 'answered ok', null, null, 1, 0, true],
    ['start_backup', 'answered error', 'mysqldump exited with 2', ['error', 'Backup failed: mysqldump exited with 2'], 1, 0, true],
    ['start_backup', 'refused before send', cannotReach, ['error', `Backup failed: ${cannotReach}`], 1, 0, false],
    ['start_backup', 'dropped after send', backupUnknown('did not answer: the connection ended'), ['warning', backupUnknown('did not answer: the connection ended')], 1, 1, true],
    ['start_backup', 'timed out', backupUnknown('did not answer within 360 min'), ['warning', backupUnknown('did not answer within 360 min')], 1, 1, true],
    // A read is sent without asking first, and changed nothing however it ended.
    ['get_backup_history', 'answered ok', null, null, 0, 0, true],
    ['get_backup_history', 'answered error', 'mysqldump exited with 2', ['error', 'mysqldump exited with 2'], 0, 0, true],
    ['get_backup_history', 'refused before send', cannotReach, ['error', cannotReach], 0, 1, true],
    ['get_backup_history', 'dropped after send', cannotReach, ['error', cannotReach], 0, 1, true],
    ['get_backup_history', 'timed out', `${BASE} did not answer within 1 min.`, ['error', `${BASE} did not answer within 1 min.`], 0, 1, true],
  ] as [string, End, string | null, [string, string] | null, number, number, boolean][])(
    '%s %s',
    async (command, end, rejects, toast, asksBefore, asksAfter, sent) => {
      vi.useFakeTimers();
      vi.stubGlobal('window', { __ZENTRIX__: { invoke: async () => null, listen: () => () => {} } });
      try {
        const asks: ('before' | 'during' | 'after')[] = [];
        let phase: 'before' | 'during' | 'after' = 'before';
        let requests = 0;
        // The daemon answers its health while it is asked before the request; after a
        // refusal it answers nothing, and after a drop it is gone.
        const up = () => (end === 'refused before send' || (phase !== 'before' && end !== 'timed out') ? false : true);
        const connection = remoteConnection();
        const remote = new RemoteExecutor(
          () => connection.target(),
          (url, init) => {
            phase = 'during';
            requests++;
            return reply[end](url, init);
          },
          async () => (asks.push(phase), up()),
        );
        const notifications = new NotificationService();
        const gateway = new CommandGateway(connection, notifications, remote);
        const unconfirmed: string[] = [];
        gateway.onUnconfirmed((text) => unconfirmed.push(text));

        const run = settle(gateway.invoke(command, { type: 'full' }, command === 'start_backup' ? 'Backup failed' : undefined));
        const limit = REMOTE_ROUTES[command].limitMs ?? QUICK_MS;
        await vi.advanceTimersByTimeAsync(end === 'timed out' ? limit - 1 : 0);
        // While a request waits, the watch asks; what is asked from its end on is counted.
        const untilEnd = end === 'timed out' ? asks.length : asksBefore;
        phase = 'after';
        await vi.advanceTimersByTimeAsync(end === 'timed out' ? 1 : 0);
        expect(run.done).toBe(true);

        if (rejects === null) expect(run.error).toBeUndefined();
        else expect(run.error).toBe(rejects);
        expect(notifications.toasts.map((t) => [t.severity, t.message])).toEqual(toast ? [toast] : []);
        expect(notifications.toasts.some((t) => /failed/i.test(t.message) && isUnconfirmed(t.message))).toBe(false);
        expect(asks.filter((p) => p === 'before')).toHaveLength(asksBefore);
        expect(asks.length - untilEnd).toBe(asksAfter);
        expect(requests).toBe(sent ? 1 : 0);
        expect(unconfirmed).toEqual(rejects !== null && isUnconfirmed(rejects) ? [rejects] : []);
      } finally {
        vi.unstubAllGlobals();
        vi.useRealTimers();
      }
    },
  );
});

describe('waiting for a server to answer again', () => {
  test('asks every few seconds, one round for every waiter, and ends when it answers', async () => {
    vi.useFakeTimers();
    try {
      let up = false;
      let asked = 0;
      const connection = remoteConnection(async (url) => {
        asked++;
        if (!up) throw new TypeError('Failed to fetch');
        return new Response(url.endsWith('/api/health') ? '{"status":"ok","version":"1"}' : '{}');
      });
      const first = settle(connection.whenAnswering());
      const second = settle(connection.whenAnswering());
      await vi.advanceTimersByTimeAsync(RECHECK_MS * 3);
      expect(asked).toBe(3);
      expect(connection.health?.reachable).toBe(false);
      up = true;
      await vi.advanceTimersByTimeAsync(RECHECK_MS);
      expect(first).toEqual({ done: true, value: true });
      expect(second).toEqual({ done: true, value: true });
      expect(connection.health?.reachable).toBe(true);
      await vi.advanceTimersByTimeAsync(RECHECK_MS * 5);
      expect(asked).toBe(4);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('a poll', () => {
  test('skips its tick while the previous call is pending', async () => {
    vi.useFakeTimers();
    try {
      let calls = 0;
      let finish: () => void = () => {};
      const stop = startPoll(() => {
        calls++;
        return new Promise<void>((ok) => (finish = ok));
      }, 6000);
      await vi.advanceTimersByTimeAsync(0);
      expect(calls).toBe(1);
      await vi.advanceTimersByTimeAsync(6000 * 3);
      expect(calls).toBe(1);
      finish();
      await vi.advanceTimersByTimeAsync(6000);
      expect(calls).toBe(2);
      stop();
      finish();
      await vi.advanceTimersByTimeAsync(60_000);
      expect(calls).toBe(2);
    } finally {
      vi.useRealTimers();
    }
  });
});
