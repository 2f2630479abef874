// A MariaDB server of the test file's own, started on a copy of the pristine data folder that
// scripts/test prepares beside its MariaDB peer (ZENTRIX_TEST_MYSQL_TEMPLATE): a backup
// dumps every database of its server and a restore rewrites them, so the server is the
// spec's alone. Binary logging as the peer has it; a spare loopback port.
import { execFileSync, spawn, type ChildProcess } from 'node:child_process';
import { cpSync, existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { freePort } from './daemon';

const TEMPLATE = process.env.ZENTRIX_TEST_MYSQL_TEMPLATE ?? '';

// Skips locally when scripts/test did not prepare the peer; in CI that is a failure.
export function mariaDbAvailable(): boolean {
  if (TEMPLATE && existsSync(TEMPLATE)) return true;
  if (process.env.CI === 'true') throw new Error('ZENTRIX_TEST_MYSQL_TEMPLATE is not set in CI (scripts/test sets it)');
  return false;
}

export interface MariaDb {
  port: number;
  user: string;
  password: string;
  // Runs statements as root and returns the output rows, tab-separated, without headers.
  sql(statements: string): string;
  stop(): Promise<void>;
}

// The settings lines (TOML) that point the daemon at the server, as root.
export const databaseLogin = (db: MariaDb) =>
  `mysql_host = "127.0.0.1"\nmysql_port = ${db.port}\nmysql_user = "${db.user}"\nmysql_password = "${db.password}"\n`;

export async function startMariaDb(): Promise<MariaDb> {
  const dir = mkdtempSync(join(tmpdir(), 'zentrix-frontend-mariadb-'));
  cpSync(TEMPLATE, join(dir, 'data'), { recursive: true });
  for (const sub of ['binlog', 'tmp']) mkdirSync(join(dir, sub));
  const port = await freePort();
  const socket = join(dir, 'sock');
  const args = [
    '--no-defaults',
    `--datadir=${join(dir, 'data')}`,
    `--port=${port}`,
    '--bind-address=127.0.0.1',
    `--socket=${socket}`,
    `--pid-file=${join(dir, 'pid')}`,
    `--log-error=${join(dir, 'error.log')}`,
    // A starting server deletes the temporary files in its tmpdir: its own, not /tmp.
    `--tmpdir=${join(dir, 'tmp')}`,
    '--skip-name-resolve',
    `--log-bin=${join(dir, 'binlog', 'mysql-bin')}`,
    '--server-id=1',
    '--binlog-format=ROW',
  ];
  if (process.getuid?.() === 0) args.push('--user=root');
  const child: ChildProcess = spawn('mariadbd', args, { stdio: 'ignore' });
  const exited = new Promise<void>((ok) => child.once('exit', () => ok()));
  const password = 'frontend-backup-pw';
  const client = (pw: string | null, statements: string) =>
    execFileSync('mariadb', ['--no-defaults', '-uroot', `-S${socket}`, '-N', '-B', '-e', statements], {
      encoding: 'utf8',
      env: { ...process.env, ...(pw ? { MYSQL_PWD: pw } : {}) },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
  const server: MariaDb = {
    port,
    user: 'root',
    password,
    sql: (statements) => client(password, statements),
    stop: async () => {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      const killer = setTimeout(() => child.kill('SIGKILL'), 20_000);
      await exited;
      clearTimeout(killer);
      rmSync(dir, { recursive: true, force: true });
    },
  };
  const deadline = Date.now() + 60_000;
  for (;;) {
    try {
      // The fresh server's root has no password yet: it gets the one the daemon is given.
      client(null, `ALTER USER root@localhost IDENTIFIED BY '${password}'; ALTER USER root@'127.0.0.1' IDENTIFIED BY '${password}';`);
      return server;
    } catch {
      // not up yet
    }
    if (child.exitCode !== null || Date.now() > deadline) {
      await server.stop();
      throw new Error('mariadbd did not come up');
    }
    await new Promise((r) => setTimeout(r, 200));
  }
}
