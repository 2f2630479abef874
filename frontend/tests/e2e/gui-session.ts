// The setting of the window's end-to-end test: one hospital server as its IT person meets
// it. A MariaDB of the test's own, the cloud fake with the hospital's record, the real
// daemon, a desktop (display, session bus, tray watcher), and the program's window
// started by WebKitWebDriver, which then drives it. The window and the daemon share one
// base directory and the folders of one desktop user, all the test's own.
//
// The spec runs in a network namespace of its own (private-netns.sh): the program's fixed
// ports and the hospital code's mDNS advertisement stay on that namespace's loopback.
import { spawn, spawnSync, type ChildProcess } from 'node:child_process';
import { closeSync, existsSync, mkdirSync, openSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { afterAll, afterEach, beforeAll } from 'vitest';
import { DAEMON_BINARY, freePort, nativeMode, prepareDaemonBase, runDaemon, type Daemon, type DaemonBase } from '../support/daemon';
import { startMariaDb, type MariaDb } from '../support/mariadb';
import { LineProgram } from './line-program';
import { WebDriver, waitUntil } from './webdriver';

export const ARTIFACTS = process.env.ZENTRIX_GUI_ARTIFACTS ?? resolve(import.meta.dirname, '../../../build/test-artifacts/gui');
export const HOSPITAL = 'H1';
// The modules switched on in the hospital's record; the dashboard lists their services.
export const MODULES = ['auth', 'pacs'];
export const API_KEY = 'e2e-window-key-7c41';

export interface GuiSession {
  db: MariaDb;
  prepared: DaemonBase;
  cloud: LineProgram;
  daemon: Daemon;
  desktop: LineProgram;
  driver: WebDriver;
  // The desktop user's environment, in which the window runs.
  env: NodeJS.ProcessEnv;
  // The window's output so far.
  log(): string;
  // The window's exit status once its process has ended, else null.
  exitStatus(): number | null;
  // "pid arguments" of each process the window started (itself included) that still
  // runs, however it was started; a daemon it started goes on by design.
  leftovers(): string[];
  // Runs the program's command line as that user.
  command(args: string[]): { status: number | null; output: string };
  screenshot(name: string): Promise<void>;
}

const WINDOW_MARK = 'ZENTRIX_TEST_WINDOW';

// The processes whose environment holds `entry`, but `except` and the program's daemons.
function processesWith(entry: string, except: number | undefined): string[] {
  const found: string[] = [];
  for (const pid of readdirSync('/proc').filter((name) => /^\d+$/.test(name))) {
    if (Number(pid) === except) continue;
    try {
      if (!readFileSync(`/proc/${pid}/environ`, 'latin1').split('\0').includes(entry)) continue;
      const args = readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').filter(Boolean);
      if (args[1] === 'daemon') continue;
      found.push(`${pid} ${args.join(' ')}`);
    } catch {
      // ended meanwhile, or not ours to read
    }
  }
  return found;
}

function guiEnvironment(prepared: DaemonBase, display: string, bus: string, cloudPort: number): NodeJS.ProcessEnv {
  const home = join(prepared.base, 'desktop');
  for (const dir of ['run', 'data', 'config', 'home']) mkdirSync(join(home, dir), { recursive: true, mode: 0o700 });
  const env: NodeJS.ProcessEnv = {
    ...prepared.env,
    DISPLAY: display,
    GDK_BACKEND: 'x11',
    NO_AT_BRIDGE: '1',
    DBUS_SESSION_BUS_ADDRESS: bus,
    XDG_RUNTIME_DIR: join(home, 'run'),
    XDG_DATA_HOME: join(home, 'data'),
    XDG_CONFIG_HOME: join(home, 'config'),
    HOME: join(home, 'home'),
    FIRESTORE_EMULATOR_HOST: `127.0.0.1:${cloudPort}`,
    STORAGE_EMULATOR_HOST: `http://127.0.0.1:${cloudPort}`,
    ZENTRIX_GUI_AUTOMATION: '1',
    // Inherited by every process the window starts.
    [WINDOW_MARK]: prepared.base,
  };
  delete env.WAYLAND_DISPLAY;
  delete env.WEBKIT_INSPECTOR_SERVER;
  return env;
}

// The driver starts the window through a shell that keeps its output and its exit status.
const WRAPPER = '"$0" > "$2" 2>&1; echo $? > "$1"';

async function startDriver(env: NodeJS.ProcessEnv, logFile: string): Promise<{ process: ChildProcess; url: string }> {
  const port = await freePort();
  const log = openSync(logFile, 'a');
  const driver = spawn('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'], { env, stdio: ['ignore', log, log] });
  closeSync(log);
  const url = `http://127.0.0.1:${port}`;
  await waitUntil(
    'WebKitWebDriver',
    async () => {
      if (driver.exitCode !== null) throw new Error(`WebKitWebDriver ended: ${readFileSync(logFile, 'utf8')}`);
      const status = (await (await fetch(`${url}/status`)).json()) as { value?: { ready?: boolean } };
      return status.value?.ready === true;
    },
    { timeout: 20_000 },
  );
  return { process: driver, url };
}

// Registers the test file's hooks; the fields are set once its beforeAll has run.
export function useGuiSession(run: boolean): GuiSession {
  const session = {} as GuiSession;
  let driverProcess: ChildProcess | undefined;
  beforeAll(async () => {
    if (!run) return;
    mkdirSync(ARTIFACTS, { recursive: true });
    session.db = await startMariaDb();
    session.db.sql("CREATE DATABASE ward; CREATE TABLE ward.patients (id INT PRIMARY KEY, name VARCHAR(40)); INSERT INTO ward.patients VALUES (1, 'Ada');");
    const db = session.db;
    session.prepared = await prepareDaemonBase(API_KEY, {
      settings: (base) =>
        `setup_completed = true\nmysql_host = "127.0.0.1"\nmysql_port = ${db.port}\nmysql_user = "${db.user}"\nmysql_password = "${db.password}"\n${nativeMode(base)}`,
    });
    const { base, env: baseEnv } = session.prepared;
    // The boot task is in place, as on a set-up server: the window does not install it again.
    writeFileSync(join(base, 'boot-task.json'), JSON.stringify({ command: DAEMON_BINARY, arguments: ['daemon'], environment: { ZENTRIX_BASE_DIR: base } }));
    writeFileSync(join(base, 'systemd', 'zelv-zentrix.service'), '[Service]\nExecStart=/bin/true\n');

    const cloud = await LineProgram.start('cloud_fake_server', [HOSPITAL, ...MODULES], baseEnv);
    session.cloud = cloud.program;
    const cloudPort = Number(cloud.ready);
    const desktop = await LineProgram.start('gui_desktop', [], baseEnv);
    session.desktop = desktop.program;
    const { display, bus } = JSON.parse(desktop.ready) as { display: string; bus: string };
    session.env = guiEnvironment(session.prepared, display, bus, cloudPort);
    session.daemon = await runDaemon(session.prepared, {
      FIRESTORE_EMULATOR_HOST: session.env.FIRESTORE_EMULATOR_HOST,
      STORAGE_EMULATOR_HOST: session.env.STORAGE_EMULATOR_HOST,
    });

    const guiLog = join(base, 'window.log');
    const statusFile = join(base, 'window.status');
    session.log = () => (existsSync(guiLog) ? readFileSync(guiLog, 'utf8') : '');
    session.exitStatus = () => (existsSync(statusFile) ? Number(readFileSync(statusFile, 'utf8').trim()) : null);
    session.command = (args) => {
      const run = spawnSync(DAEMON_BINARY, args, { env: session.env, encoding: 'utf8', timeout: 60_000 });
      return { status: run.status, output: `${run.stdout}${run.stderr}` };
    };
    const driver = await startDriver(session.env, join(base, 'webdriver.log'));
    driverProcess = driver.process;
    // The WebDriver carries the mark too: it started the window.
    session.leftovers = () => processesWith(`${WINDOW_MARK}=${base}`, driver.process.pid);
    session.driver = await WebDriver.start(driver.url, {
      'webkitgtk:browserOptions': { binary: '/bin/sh', args: ['-c', WRAPPER, DAEMON_BINARY, statusFile, guiLog] },
    });
    session.screenshot = async (name) => writeFileSync(join(ARTIFACTS, `${name}.png`), await session.driver.screenshot());
  }, 180_000);
  // What the window showed and what it and the WebDriver wrote when a test failed: the
  // folder with their logs goes when the file's tests end.
  afterEach(async ({ task }) => {
    if (!session.driver || !task.result?.errors?.length) return;
    const name = task.name.toLowerCase().replace(/[^a-z0-9]+/g, '-').slice(0, 60);
    await session.screenshot(`failed-${name}`).catch(() => undefined);
    mkdirSync(ARTIFACTS, { recursive: true });
    for (const log of ['window.log', 'webdriver.log', 'window.status']) {
      const file = join(session.prepared.base, log);
      if (existsSync(file)) writeFileSync(join(ARTIFACTS, `failed-${name}-${log}`), readFileSync(file));
    }
    const status = session.exitStatus();
    console.error(`window ${status === null ? 'still running' : `ended with ${status}`}; its last lines:\n${session.log().split('\n').slice(-40).join('\n')}`);
  });
  afterAll(async () => {
    await session.driver?.quit().catch(() => undefined);
    if (driverProcess && driverProcess.exitCode === null) {
      const ended = new Promise((ok) => driverProcess!.once('exit', ok));
      driverProcess.kill('SIGTERM');
      await ended;
    }
    await session.daemon?.stop();
    await session.cloud?.stop();
    await session.desktop?.stop();
    await session.db?.stop();
    if (session.prepared) rmSync(session.prepared.base, { recursive: true, force: true });
  }, 60_000);
  return session;
}
