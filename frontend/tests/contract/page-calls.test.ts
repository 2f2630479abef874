// Every call the browser specs sent through the stand-in bridge (tests/support/browser.ts
// records them), replayed through the program's real command table by the command driver.
// The stand-in answers whatever it is asked; here a name the program does not know,
// arguments its command cannot read ("invalid args …"), or a value of the page's own
// choosing that the command refuses, fail. A value a person typed (its browser test marks it) may
// be refused, and so may the call for the machine it runs on: each call runs as an
// unprivileged user in namespaces of its own (no network, no other process to see or
// signal), in a throw-away base folder with the host's service tools shadowed, where
// there is no daemon, no Docker and no service to act on.
//
// Every command the page's source names must have been replayed: a command no spec makes
// the page send is a failure that names it.
import { spawn } from 'node:child_process';
import { chmodSync, chownSync, copyFileSync, existsSync, linkSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, relative, resolve, sep } from 'node:path';
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { isWebBundle } from '../../src/screens/models';
import { PAGE_CALLS, type RecordedCall } from '../support/browser';
import { nativeMode, prepareDaemonBase, type DaemonOptions } from '../support/daemon';

const DRIVER = process.env.ZENTRIX_COMMAND_DRIVER ?? '';
const NOBODY = 65534;
const PAGE_SOURCE = resolve(import.meta.dirname, '../../src');
// A call still running after this long has read its arguments: a command reads them all
// before it does anything.
const CALL_LIMIT_MS = 30_000;
const PARALLEL = Math.max(2, 2 * Number(process.env.ZENTRIX_JOBS ?? 2));

interface Replay {
  call: RecordedCall;
  code: number | null;
  answer: string; // the driver's answer: "ok …", "error …" or "unknown"; empty when it gave none
  timedOut: boolean;
}

// How a command answers an argument value it does not take, as opposed to the machine it
// runs on: the program's validation failures, less those that speak of the machine's
// state, and the texts of the checks that answer in words of their own.
const MACHINE_STATE = [
  /is only available in native deployment mode/,
  /^Staged updates are only available in native deployment mode/,
  /^No downloaded update to apply for /,
  /^Refusing to kill PID \d+: /,
  /^Cannot determine previous version for /,
  /^Service \S+ is already running/,
  /not configured/,
  /is not set in zentrix\.toml/,
  /^Cannot resolve path '.*': No such file or directory$/,
];
const VALUE_REFUSALS = [/^Unknown /, /^Invalid (?!configuration: )/, /^invalid /, / is not a (file|folder) name/];

function refusedValue(answer: string): string | null {
  if (!answer.startsWith('error ')) return null;
  let text: string;
  try {
    text = JSON.parse(answer.slice('error '.length)) as string;
  } catch {
    return answer;
  }
  if (text.startsWith('Validation failed: ')) {
    const why = text.slice('Validation failed: '.length);
    return MACHINE_STATE.some((m) => m.test(why)) ? null : text;
  }
  return VALUE_REFUSALS.some((v) => v.test(text)) ? text : null;
}

// The driver, its libraries and the program it names, where an unprivileged user can read
// them whatever folder the build lies in: a checkout in a folder only root may enter is
// out of nobody's reach. Hard links where the temporary folder is on the build's file
// system, copies where not. The layout below the folder is the build's own, so that the
// driver finds the program where it was built to.
interface Runtime {
  dir: string;
  driver: string;
  libraries: string;
}

async function output(program: string, args: string[]): Promise<string> {
  const child = spawn(program, args, { stdio: ['ignore', 'pipe', 'ignore'] });
  let out = '';
  child.stdout.setEncoding('utf8').on('data', (d: string) => (out += d));
  await new Promise((done) => child.once('close', done));
  return out;
}

function placeFile(from: string, to: string): void {
  mkdirSync(dirname(to), { recursive: true, mode: 0o755 });
  try {
    linkSync(from, to);
  } catch {
    copyFileSync(from, to);
  }
  chmodSync(to, 0o755);
}

async function privateRuntime(driver: string): Promise<Runtime> {
  // The build's root: the nearest folder above the driver that holds the program.
  let root = dirname(driver);
  while (!existsSync(join(root, 'zelv-zentrix')) && dirname(root) !== root) root = dirname(root);
  const dir = mkdtempSync(join(tmpdir(), 'zentrix-command-driver-'));
  chmodSync(dir, 0o755);
  const placed = join(dir, relative(root, driver));
  placeFile(driver, placed);
  if (existsSync(join(root, 'zelv-zentrix'))) placeFile(join(root, 'zelv-zentrix'), join(dir, 'zelv-zentrix'));
  const libraries = join(dir, 'lib');
  mkdirSync(libraries, { mode: 0o755 });
  // The libraries the loader finds for the driver outside the system's folders: the build's own.
  for (const line of (await output('ldd', [driver])).split('\n')) {
    const path = /=>\s+(\/\S+)/.exec(line)?.[1];
    if (path && !/^\/(usr|lib|lib64|etc)\//.test(path)) placeFile(path, join(libraries, path.split(sep).at(-1) ?? ''));
  }
  for (let d = dirname(placed); d.startsWith(dir); d = dirname(d)) chmodSync(d, 0o755);
  return { dir, driver: placed, libraries };
}

let runtime: Runtime | null = null;

function driverAvailable(): boolean {
  if (DRIVER && existsSync(DRIVER)) return true;
  if (process.env.CI === 'true') throw new Error('ZENTRIX_COMMAND_DRIVER is not set to the built command driver in CI (scripts/test sets it)');
  return false;
}

function recordedCalls(): RecordedCall[] {
  const lines = new Set<string>();
  for (const file of existsSync(PAGE_CALLS) ? readdirSync(PAGE_CALLS) : []) {
    for (const line of readFileSync(join(PAGE_CALLS, file), 'utf8').split('\n')) if (line) lines.add(line);
  }
  return [...lines].sort().map((line) => JSON.parse(line) as RecordedCall);
}

// The page's source files that call commands: not the remote-route table (it maps names to
// the daemon's routes) nor the stand-in bridge (its answers for `npm run dev`).
function pageSources(dir = PAGE_SOURCE): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) return pageSources(path);
    const own = relative(PAGE_SOURCE, path).split(sep).join('/');
    return entry.name.endsWith('.ts') && own !== 'gateway/remote-routes.ts' && own !== 'bridge/mock.ts' ? [path] : [];
  });
}

// The commands the page's code names: every literal that is the name of a command, since
// a screen may keep the name in a table or a variable before it calls it; and every name
// handed straight to a call, command or not.
function namedCommands(sources: string[], table: Set<string>): { named: Set<string>; strangers: Set<string> } {
  const named = new Set<string>();
  const strangers = new Set<string>();
  for (const file of sources) {
    const text = readFileSync(file, 'utf8');
    for (const m of text.matchAll(/(['"`])([a-z][a-z0-9_]*)\1/g)) if (table.has(m[2])) named.add(m[2]);
    for (const m of text.matchAll(/\binvoke(?:Silent|Local)?(?:<[^()]*?>)?\(\s*(['"`])([^'"`]+)\1/g)) {
      if (!m[2].startsWith('plugin:') && !table.has(m[2])) strangers.add(m[2]);
    }
  }
  return { named, strangers };
}

// Runs the driver with `argv` in a base folder of its own, in fresh network, process and
// mount namespaces; as root it drops to nobody first. Every process of the call dies with it.
async function runDriver(argv: string[], options: DaemonOptions = {}): Promise<{ code: number | null; out: string; err: string; timedOut: boolean }> {
  if (!runtime) throw new Error('the command driver was not placed where nobody may read it');
  // No daemon key: the stand-in's settings have none, and the page sends back the key it
  // was given (a base folder with a key refuses its removal).
  const prepared = await prepareDaemonBase('', options);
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
    LD_LIBRARY_PATH: runtime.libraries,
  };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const root = process.getuid?.() === 0;
  if (root) chownTree(base);
  const sandbox = root
    ? ['unshare', '--net', '--pid', '--mount-proc', '--fork', '--kill-child', 'setpriv', `--reuid=${NOBODY}`, `--regid=${NOBODY}`, '--clear-groups', '--inh-caps=-all', '--']
    : ['unshare', '--user', '--net', '--pid', '--mount-proc', '--fork', '--kill-child', '--'];
  const child = spawn(sandbox[0], [...sandbox.slice(1), runtime.driver, ...argv], { env, stdio: ['ignore', 'pipe', 'pipe'], detached: true });
  let out = '';
  let err = '';
  child.stdout.setEncoding('utf8').on('data', (d: string) => (out += d));
  child.stderr.setEncoding('utf8').on('data', (d: string) => (err = (err + d).slice(-4000)));
  let timedOut = false;
  const limit = setTimeout(() => {
    timedOut = true;
    killGroup(child.pid);
  }, CALL_LIMIT_MS);
  const code = await new Promise<number | null>((done) => child.once('close', (c) => done(c)));
  clearTimeout(limit);
  killGroup(child.pid);
  rmSync(base, { recursive: true, force: true });
  return { code, out, err, timedOut };
}

const answerLines = (out: string) => out.split('\n').filter((l) => /^(ok|error) |^unknown$/.test(l));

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

// A command that only works in native mode is tried again in a native base folder, so
// that its arguments meet the checks behind the mode's.
async function replay(call: RecordedCall): Promise<Replay> {
  const argv = [call.name, JSON.stringify(call.args)];
  let run = await runDriver(argv);
  let answer = answerLines(run.out).at(-1) ?? '';
  if (/only available in native deployment mode/.test(answer)) {
    run = await runDriver(argv, { settings: nativeMode });
    answer = answerLines(run.out).at(-1) ?? '';
  }
  return { call, code: run.code, answer, timedOut: run.timedOut };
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
  let table = new Set<string>();

  beforeAll(async () => {
    runtime = await privateRuntime(resolve(DRIVER));
    // The driver must start as the user the calls run as: calls that each end with the
    // loader's exit 127 would say nothing of the page.
    const probe = await runDriver(['--list']);
    if (probe.code !== 0) {
      throw new Error(
        `the command driver does not start as an unprivileged user from ${runtime.dir} (exit ${probe.code}); ` +
          `its copies of ${DRIVER} and its libraries must be readable there: ${probe.err.trim() || probe.out.trim()}`,
      );
    }
    table = new Set(probe.out.split('\n').map((l) => l.split(' ')[0]).filter(Boolean));
  }, 120_000);

  afterAll(() => {
    if (runtime) rmSync(runtime.dir, { recursive: true, force: true });
  });

  test('every call the specs sent names a command, decodes, and its values are taken', { timeout: 30 * 60_000 }, async () => {
    // `plugin:` names go to the window's own facilities, not to a command.
    const calls = recordedCalls().filter((c) => !c.name.startsWith('plugin:'));
    expect(calls.length, `no calls recorded in ${PAGE_CALLS}: run the browser specs first`).toBeGreaterThan(0);
    const started = Date.now();
    const replays = await inParallel(calls, PARALLEL, replay);
    const commands = new Set(calls.map((c) => c.name));
    console.log(`page calls replayed: ${calls.length} distinct calls of ${commands.size} commands in ${Math.round((Date.now() - started) / 1000)} s`);
    const stillRunning = replays.filter((r) => r.timedOut).map((r) => r.call.name);
    if (stillRunning.length) console.log(`still working after ${CALL_LIMIT_MS / 1000} s (arguments read): ${[...new Set(stillRunning)].join(', ')}`);
    const shown = (r: Replay) => `${r.call.name} ${JSON.stringify(r.call.args)} -> exit ${r.code}: ${r.answer}`;
    const refused = replays
      .filter((r) => !r.timedOut && (r.answer === '' || r.answer === 'unknown' || r.answer.startsWith('error "invalid args') || r.answer.startsWith('error "Unexpected error')))
      .map(shown);
    expect(refused, 'calls the program cannot take as the page sent them').toEqual([]);
    // A typed value may be refused: the person is told why.
    const valueRefused = replays.filter((r) => !r.timedOut && !r.call.typed?.length && refusedValue(r.answer) !== null).map(shown);
    expect(valueRefused, 'calls whose values, chosen by the page, the command refuses').toEqual([]);
  });

  test('every command the page names is sent by a spec and replayed', () => {
    const { named, strangers } = namedCommands(pageSources(), table);
    expect([...strangers], 'names the page calls that are no command of the program').toEqual([]);
    const replayed = new Set(recordedCalls().map((c) => c.name));
    const missing = [...named].filter((name) => !replayed.has(name)).sort();
    expect(missing, 'commands of the page that no browser spec made it send').toEqual([]);
  });

  test('the JAR download is offered for exactly the services the command takes', async () => {
    const run = await runDriver(['download_service_jar', JSON.stringify({ serviceName: '-', version: '1' })]);
    const last = answerLines(run.out).at(-1) ?? '';
    const valid = /Valid services: ([^"]*)"$/.exec(last)?.[1]?.split(', ') ?? [];
    expect(valid.length, last).toBeGreaterThan(0);
    for (const service of [...valid, 'zelv-ostrel', 'brindle']) expect(!isWebBundle(service), service).toBe(valid.includes(service));
  });
});
