// The real daemon of the test build (scripts/test exports ZENTRIX_TEST_BINARY), in a
// private base directory, on a free loopback port, with an API key. Everything it could
// touch of the machine points into that directory: no Docker Engine, no host service
// tools, no boot unit or autostart entry outside it.
import { spawn, type ChildProcess } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export const DAEMON_BINARY = process.env.ZENTRIX_TEST_BINARY ?? '';

// Skips locally when the binary is missing; in CI a missing peer is a failure.
export function daemonAvailable(): boolean {
  if (DAEMON_BINARY && existsSync(DAEMON_BINARY)) return true;
  if (process.env.CI === 'true') throw new Error('ZENTRIX_TEST_BINARY is not set to the built program in CI (scripts/test sets it)');
  return false;
}

export async function freePort(): Promise<number> {
  return new Promise((ok, fail) => {
    const probe = createServer();
    probe.once('error', fail);
    probe.listen(0, '127.0.0.1', () => {
      const address = probe.address();
      const port = typeof address === 'object' && address ? address.port : 0;
      probe.close(() => ok(port));
    });
  });
}

export interface Daemon {
  port: number;
  apiKey: string;
  base: string;
  stop(): Promise<void>;
  // kill -9, as a crash or the OOM killer ends it; resolves once it has gone.
  kill(): Promise<void>;
  log(): string;
}

export interface DaemonOptions {
  // Top-level settings of zentrix.toml beside the test's own (TOML lines), given the base
  // directory the daemon will run in: a database to back up, native mode and its folders.
  settings?: (base: string) => string;
}

// The settings of a daemon in native mode, its programs and logs in the base directory.
export const nativeMode = (base: string) =>
  `deployment_mode = "native"\njars_dir = "${join(base, 'jars')}"\nnative_logs_dir = "${join(base, 'logs')}"\n`;

// A base directory of the daemon's own and the environment that points everything the
// program could touch of the machine into it. The GUI of a test can run in the same
// environment: the same machine's window and daemon.
export interface DaemonBase {
  base: string;
  port: number;
  apiKey: string;
  env: NodeJS.ProcessEnv;
}

export async function prepareDaemonBase(apiKey: string, options: DaemonOptions = {}): Promise<DaemonBase> {
  const base = mkdtempSync(join(tmpdir(), 'zentrix-frontend-daemon-'));
  const port = await freePort();
  writeFileSync(
    join(base, 'zentrix.toml'),
    `backup_enabled = false\ntelemetry_enabled = false\n${options.settings?.(base) ?? ''}\n[daemon]\nport = ${port}\napi_key = "${apiKey}"\n`,
    { mode: 0o600 },
  );
  const tools = join(base, 'host-tools');
  mkdirSync(tools);
  for (const tool of ['service', 'systemctl']) {
    writeFileSync(join(tools, tool), '#!/bin/sh\nexit 0\n');
    chmodSync(join(tools, tool), 0o755);
  }
  for (const dir of ['run', 'autostart', 'systemd', 'docker', 'data', 'profile', 'jars', 'logs']) mkdirSync(join(base, dir), { recursive: true });
  const env: NodeJS.ProcessEnv = {
    ...process.env,
    ZENTRIX_BASE_DIR: base,
    ZENTRIX_RUNTIME_DIR: join(base, 'run'),
    ZENTRIX_AUTOSTART_DIR: join(base, 'autostart'),
    ZENTRIX_SYSTEMD_UNIT_DIR: join(base, 'systemd'),
    ZENTRIX_DOCKER_DIR: join(base, 'docker'),
    ZENTRIX_DATA_DIR: join(base, 'data'),
    ZENTRIX_PROFILE_DIR: join(base, 'profile'),
    DOCKER_HOST: `unix://${join(base, 'no-docker.sock')}`,
    PATH: `${tools}:${process.env.PATH ?? ''}`,
    ASAN_OPTIONS: 'detect_leaks=0',
  };
  return { base, port, apiKey, env };
}

export async function startDaemon(apiKey: string, options: DaemonOptions = {}): Promise<Daemon> {
  return runDaemon(await prepareDaemonBase(apiKey, options));
}

// Runs `zelv-zentrix daemon` in a prepared base directory, with `env` on top of its own.
export async function runDaemon({ base, port, apiKey, env: own }: DaemonBase, env: NodeJS.ProcessEnv = {}): Promise<Daemon> {
  const child: ChildProcess = spawn(DAEMON_BINARY, ['daemon'], { env: { ...own, ...env }, stdio: 'ignore' });
  const exited = new Promise<void>((ok) => child.once('exit', () => ok()));
  const daemon: Daemon = {
    port,
    apiKey,
    base,
    log: () => {
      try {
        return readFileSync(join(base, 'daemon.log'), 'utf8');
      } catch {
        return '';
      }
    },
    stop: async () => {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      const killer = setTimeout(() => child.kill('SIGKILL'), 10_000);
      await exited;
      clearTimeout(killer);
    },
    kill: async () => {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
      await exited;
    },
  };
  const deadline = Date.now() + 30_000;
  for (;;) {
    try {
      const answer = await fetch(`http://127.0.0.1:${port}/api/health`);
      if (answer.ok) return daemon;
    } catch {
      // not listening yet
    }
    if (child.exitCode !== null || Date.now() > deadline) {
      await daemon.stop();
      throw new Error(`the daemon did not start on port ${port}:\n${daemon.log()}`);
    }
    await new Promise((r) => setTimeout(r, 100));
  }
}

export function removeBase(daemon: Daemon): void {
  rmSync(daemon.base, { recursive: true, force: true });
}
