import { afterEach, beforeEach, expect, test, vi } from 'vitest';
import { NO_BRIDGE_TEXT, invokeLocal, listenLocal } from '../../src/bridge/bridge';
import { installMockBridge, type ZentrixMock } from '../../src/bridge/mock';

beforeEach(() => vi.stubGlobal('window', {}));
afterEach(() => vi.unstubAllGlobals());

const mock = () => (window as unknown as { __zentrixMock: ZentrixMock }).__zentrixMock;

test('without the window, a local call fails like any other call', async () => {
  await expect(invokeLocal('get_services')).rejects.toBe(NO_BRIDGE_TEXT);
  expect(() => listenLocal('install-progress', () => {})()).not.toThrow();
});

test('calls answer the result or reject with one text, whatever the bridge rejected with', async () => {
  installMockBridge({ get_unread_count: { value: 4 }, save_config: { error: 'Validation failed: port' } });
  await expect(invokeLocal('get_unread_count')).resolves.toBe(4);
  await expect(invokeLocal('save_config', { config: {} })).rejects.toBe('Validation failed: port');
  await expect(invokeLocal('nope')).rejects.toBe('Command nope not found');
  (window as unknown as { __ZENTRIX__: { invoke: () => Promise<never> } }).__ZENTRIX__.invoke = () => Promise.reject(new Error('gone'));
  await expect(invokeLocal('x')).rejects.toBe('gone');
  expect(mock().calls.map((c) => [c.name, c.args])).toEqual([
    ['get_unread_count', {}],
    ['save_config', { config: {} }],
    ['nope', {}],
  ]);
});

test('listeners get each payload in order until they stop listening', () => {
  installMockBridge({});
  const seen: unknown[] = [];
  const stop = listenLocal<{ percent: number }>('install-progress', (p) => seen.push(p.percent));
  mock().emit('install-progress', { percent: 10 });
  mock().emit('other', { percent: 99 });
  mock().emit('install-progress', { percent: 60 });
  stop();
  stop();
  mock().emit('install-progress', { percent: 100 });
  expect(seen).toEqual([10, 60]);
});
