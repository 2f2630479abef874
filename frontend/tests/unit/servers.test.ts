import { describe, expect, test } from 'vitest';
import { KEY_ACTIVE, KEY_MODE, KEY_SERVERS, loadSettings, newServerId, normalisePort, type StorageLike } from '../../src/rules/servers';
import { ConnectionService } from '../../src/services/connection';

function storage(values: Record<string, string> = {}): StorageLike & { values: Record<string, string> } {
  return {
    values,
    getItem: (k) => (k in values ? values[k] : null),
    setItem: (k, v) => void (values[k] = v),
    removeItem: (k) => void delete values[k],
  };
}

const servers = JSON.stringify([
  { id: 'a', name: 'Ward A', host: '10.0.0.5', port: 9090, apiKey: 'k-a' },
  { id: 'b', name: 'Ward B', host: '10.0.0.6', port: 9091, apiKey: '' },
]);

describe('stored connection settings', () => {
  test.each([
    ['remote with a keyed server', { [KEY_MODE]: 'remote', [KEY_ACTIVE]: 'a', [KEY_SERVERS]: servers }, 'remote'],
    ['remote without a key loads as local', { [KEY_MODE]: 'remote', [KEY_ACTIVE]: 'b', [KEY_SERVERS]: servers }, 'local'],
    ['remote with a missing server', { [KEY_MODE]: 'remote', [KEY_ACTIVE]: 'zz', [KEY_SERVERS]: servers }, 'local'],
    ['remote with unreadable servers', { [KEY_MODE]: 'remote', [KEY_ACTIVE]: 'a', [KEY_SERVERS]: '{oops' }, 'local'],
    ['nothing stored', {}, 'local'],
  ])('%s', (_name, values, mode) => {
    expect(loadSettings(storage(values)).mode).toBe(mode);
  });

  test('a "remote" that cannot hold is written back as local', () => {
    const s = storage({ [KEY_MODE]: 'remote', [KEY_ACTIVE]: 'b', [KEY_SERVERS]: servers });
    const service = new ConnectionService(s, async () => new Response('{}'));
    expect(service.isRemote).toBe(false);
    expect(s.values[KEY_MODE]).toBe('local');
  });

  test.each([
    ['', 9090],
    ['abc', 9090],
    ['0', 9090],
    ['70000', 9090],
    ['8080', 8080],
    [' 9191 ', 9191],
  ])('port %j is stored as %d', (input, port) => expect(normalisePort(input)).toBe(port));
});

describe('server ids', () => {
  test('a random UUID where the page has one', () => {
    expect(newServerId({ randomUUID: () => '0b7c…uuid' }, 0)).toBe('0b7c…uuid');
  });
  test.each([
    [undefined, 1_700_000_000_000, 'srv-loyw3v28'],
    [{}, 35, 'srv-z'],
    [{ randomUUID: () => { throw new Error('insecure context'); } }, 36, 'srv-10'],
  ])('else srv- and the time in base 36 (%#)', (random, now, id) => {
    expect(newServerId(random as never, now)).toBe(id);
  });
});

describe('the connection service', () => {
  test('connect needs a key; removing the active server returns to local; changes are heard and stored', () => {
    const s = storage({ [KEY_SERVERS]: servers });
    const service = new ConnectionService(s, async () => new Response('{}'));
    let heard = 0;
    service.onChange(() => heard++);

    expect(service.connect('b')).toBe(false);
    expect(service.isRemote).toBe(false);
    expect(service.connect('a')).toBe(true);
    expect([service.isRemote, service.baseUrl, service.headers]).toEqual([true, 'http://10.0.0.5:9090', { 'X-API-Key': 'k-a' }]);
    expect([s.values[KEY_MODE], s.values[KEY_ACTIVE]]).toEqual(['remote', 'a']);

    service.removeServer('a');
    expect(service.isRemote).toBe(false);
    expect(s.values[KEY_MODE]).toBe('local');
    expect(KEY_ACTIVE in s.values).toBe(false);
    expect(JSON.parse(s.values[KEY_SERVERS]).map((x: { id: string }) => x.id)).toEqual(['b']);
    expect(heard).toBe(2);
  });

  test('names and hosts are trimmed, a bad port becomes 9090', () => {
    const service = new ConnectionService(storage(), async () => new Response('{}'));
    const saved = service.upsertServer({ name: '  Ward C ', host: ' 10.0.0.7 ', port: 'x', apiKey: '' });
    expect(saved).toMatchObject({ name: 'Ward C', host: '10.0.0.7', port: 9090, apiKey: '' });
  });

  test.each([
    [200, '{"status":"ok","version":"0.12.11","docker_connected":false}', null],
    [401, '', 'HTTP 401'],
    [500, 'boom', 'HTTP 500'],
  ])('testConnection answer %d', async (status, body, error) => {
    const seen: { url: string; headers: unknown }[] = [];
    const service = new ConnectionService(storage(), async (url, init) => {
      seen.push({ url, headers: init?.headers });
      return new Response(body || null, { status });
    });
    const run = service.testConnection({ host: '10.0.0.9', port: 9000, apiKey: 'secret' });
    if (error) await expect(run).rejects.toBe(error);
    else await expect(run).resolves.toMatchObject({ version: '0.12.11' });
    expect(seen).toEqual([{ url: 'http://10.0.0.9:9000/api/health', headers: { 'X-API-Key': 'secret' } }]);
  });

  test.each([
    [200, true],
    [401, false],
    [500, 'HTTP 500'],
  ] as const)('the key check on a keyed route answers %d', async (status, outcome) => {
    const seen: { url: string; headers: unknown }[] = [];
    const service = new ConnectionService(storage(), async (url, init) => {
      seen.push({ url, headers: init?.headers });
      return new Response(null, { status });
    });
    const run = service.keyAccepted({ host: '10.0.0.9', port: 9000, apiKey: 'secret' });
    if (typeof outcome === 'string') await expect(run).rejects.toBe(outcome);
    else await expect(run).resolves.toBe(outcome);
    expect(seen).toEqual([{ url: 'http://10.0.0.9:9000/api/exec/allowed', headers: { 'X-API-Key': 'secret' } }]);
  });

  test('testConnection sends no key header when the server has none', async () => {
    let headers: unknown;
    const service = new ConnectionService(storage(), async (_url, init) => {
      headers = init?.headers;
      return new Response('{}');
    });
    await service.testConnection({ host: 'h', port: 1, apiKey: '' });
    expect(headers).toEqual({});
  });
});
