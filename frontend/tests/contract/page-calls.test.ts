// Every call the browser specs sent through the stand-in bridge (tests/support/browser.ts
// records them), replayed through the program's real command table by the command driver.
// The stand-in answers whatever it is asked; here a name the program does not know, or
// arguments its command cannot read ("invalid args …"), fail. What a command then does
// may fail: each call runs as an unprivileged user in namespaces of its own (no network,
// no other process to see or signal), in a throw-away base folder with the host's
// service tools shadowed.
import { spawn } from 'node:child_process';
import { chownSync, existsSync, mkdirSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, test } from 'vitest';
import { isWebBundle } from '../../src/screens/models';
import { PAGE_CALLS } from '../support/browser';
import { prepareDaemonBase } from '../support/daemon';

const DRIVER = process.env.ZENTRIX_COMMAND_DRIVER ?? '';
const NOBODY = 65534;
// A call still running after this long has read its arguments: a command reads them all
// before it does anything.
const CALL_LIMIT_MS = 30_000;
const PARALLEL = Math.max(2, 2 * Number(process.env.ZENTRIX_JOBS ?? 2));

interface PageCall {
  name: string;
  args: Record<string, unknown>;
}

interface Replay {
  call: PageCall;
  code: number | null;
  answer: string; // the driver's answer: "ok …", "error …" or "unknown"; empty when it gave none
  timedOut: boolean;
}

function driverAvailable(): boolean {
  if (DRIVER && existsSync(DRIVER)) return true;
  if (process.env.CI === 'true') throw new Error('ZENTRIX_COMMAND_DRIVER is not set to the built command driver in CI (scripts/test sets it)');
  return false;
}

function recordedCalls(): PageCall[] {
  const lines = new Set<string>();
  for (const file of existsSync(PAGE_CALLS) ? readdirSync(PAGE_CALLS) : []) {
    for (const line of readFileSync(join(PAGE_CALLS, file), 'utf8').split('\n')) if (line) lines.add(line);
  }
  return [...lines].sort().map((line) => JSON.parse(line) as PageCall);
}

// Runs the driver with `argv` in a base folder of its own, in fresh network, process and
// mount namespaces; as root it drops to nobody first. Every process of the call dies with it.
async function runDriver(argv: string[]): Promise<{ code: number | null; lines: string[]; timedOut: boolean }> {
  const prepared = await prepareDaemonBase('contract-key');
  const base = prepared.base;
  const home = join(base, 'home');
  mkdirSync(home);
  const env: NodeJS.ProcessEnv = {
    ...prepared.env,
    HOME: home,
    XDG_CONFIG_HOME: join(home, '.config'),
    XDG_DATA_HOME: join(home, '.local', 'share'),
    XDG_STATE_HOME: join(home, '.local', 'state'),
    XDG_CACHE_HOME: join(home, '.cache'),
    XDG_RUNTIME_DIR: join(base, 'run'),
    TMPDIR: base,
    ZENTRIX_HOSTS_FILE: join(base, 'hosts'),
    ZENTRIX_MYSQL_PROGRAM_ROOT: join(base, 'mysql'),
  };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const root = process.getuid?.() === 0;
  if (root) chownTree(base);
  const sandbox = root
    ? ['unshare', '--net', '--pid', '--mount-proc', '--fork', '--kill-child', 'setpriv', `--reuid=${NOBODY}`, `--regid=${NOBODY}`, '--clear-groups', '--inh-caps=-all', '--']
    : ['unshare', '--user', '--net', '--pid', '--mount-proc', '--fork', '--kill-child', '--'];
  const child = spawn(sandbox[0], [...sandbox.slice(1), DRIVER, ...argv], { env, stdio: ['ignore', 'pipe', 'pipe'], detached: true });
  let out = '';
  child.stdout.setEncoding('utf8').on('data', (d: string) => (out += d));
  child.stderr.resume();
  let timedOut = false;
  const limit = setTimeout(() => {
    timedOut = true;
    killGroup(child.pid);
  }, CALL_LIMIT_MS);
  const code = await new Promise<number | null>((done) => child.once('close', (c) => done(c)));
  clearTimeout(limit);
  killGroup(child.pid);
  rmSync(base, { recursive: true, force: true });
  return { code, lines: out.split('\n').filter((l) => /^(ok|error) |^unknown$/.test(l)), timedOut };
}

function chownTree(dir: string): void {
  chownSync(dir, NOBODY, NOBODY);
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) chownTree(path);
    else chownSync(path, NOBODY, NOBODY);
  }
}

function killGroup(pid: number | undefined): void {
  try {
    if (pid) process.kill(-pid, 'SIGKILL');
  } catch {
    // already gone
  }
}

async function replay(call: PageCall): Promise<Replay> {
  const run = await runDriver([call.name, JSON.stringify(call.args)]);
  return { call, code: run.code, answer: run.lines.at(-1) ?? '', timedOut: run.timedOut };
}

async function inParallel<T, R>(items: T[], limit: number, work: (item: T) => Promise<R>): Promise<R[]> {
  const results: R[] = new Array(items.length);
  let next = 0;
  const worker = async () => {
    while (next < items.length) {
      const i = next++;
      results[i] = await work(items[i]);
    }
  };
  await Promise.all(Array.from({ length: Math.min(limit, items.length) }, worker));
  return results;
}

const describeWithDriver = driverAvailable() ? describe : describe.skip;

describeWithDriver('the page against the real command table', () => {
  test('every call the specs sent names a command and decodes', { timeout: 30 * 60_000 }, async () => {
    // `plugin:` names go to the window's own facilities, not to a command.
    const calls = recordedCalls().filter((c) => !c.name.startsWith('plugin:'));
    expect(calls.length, `no calls recorded in ${PAGE_CALLS}: run the browser specs first`).toBeGreaterThan(0);
    const replays = await inParallel(calls, PARALLEL, replay);
    const commands = new Set(calls.map((c) => c.name));
    console.log(`page calls replayed: ${calls.length} distinct calls of ${commands.size} commands`);
    const stillRunning = replays.filter((r) => r.timedOut).map((r) => r.call.name);
    if (stillRunning.length) console.log(`still working after ${CALL_LIMIT_MS / 1000} s (arguments read): ${[...new Set(stillRunning)].join(', ')}`);
    const refused = replays
      .filter((r) => !r.timedOut && (r.answer === '' || r.answer === 'unknown' || r.answer.startsWith('error "invalid args')))
      .map((r) => `${r.call.name} ${JSON.stringify(r.call.args)} -> exit ${r.code}: ${r.answer}`);
    expect(refused).toEqual([]);
  });

  test('the JAR download is offered for exactly the services the command takes', async () => {
    const run = await runDriver(['download_service_jar', JSON.stringify({ serviceName: '-', version: '1' })]);
    const valid = /Valid services: ([^"]*)"$/.exec(run.lines.at(-1) ?? '')?.[1]?.split(', ') ?? [];
    expect(valid.length, run.lines.join('\n')).toBeGreaterThan(0);
    for (const service of [...valid, 'zelv-ostrel', 'brindle']) expect(!isWebBundle(service), service).toBe(valid.includes(service));
  });
});
