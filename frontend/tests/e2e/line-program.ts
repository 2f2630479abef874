// A helper program of the test build that prints one line when it is ready and then
// answers each line written to it with one line (the cloud fake and the desktop session
// under tests/support/programs). It ends when its input is closed.
import { spawn, type ChildProcess } from 'node:child_process';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { DAEMON_BINARY } from '../support/daemon';

// The helper programs are built beside the program, in this folder of the build.
export const programPath = (name: string) => join(dirname(DAEMON_BINARY), 'tests', 'support', 'programs', name);

export class LineProgram {
  private readonly waiting: ((line: string) => void)[] = [];
  private readonly exited: Promise<void>;
  private stderr = '';

  private constructor(private readonly child: ChildProcess) {
    this.exited = new Promise((ok) => child.once('exit', () => ok()));
    child.stderr?.on('data', (chunk: Buffer) => (this.stderr += chunk.toString()));
    createInterface({ input: child.stdout! }).on('line', (line) => this.waiting.shift()?.(line));
    // A program that ends answers whoever still waits with an empty line.
    void this.exited.then(() => {
      for (const reader of this.waiting.splice(0)) reader('');
    });
  }

  // Starts the program and waits for its first line.
  static async start(name: string, args: string[], env: NodeJS.ProcessEnv): Promise<{ program: LineProgram; ready: string }> {
    const program = new LineProgram(spawn(programPath(name), args, { env, stdio: ['pipe', 'pipe', 'pipe'] }));
    const ready = await program.next(30_000);
    if (!ready) throw new Error(`${name} did not start: ${program.stderr}`);
    return { program, ready };
  }

  private next(timeout: number): Promise<string> {
    return new Promise((ok, fail) => {
      const timer = setTimeout(() => fail(new Error(`no answer within ${timeout} ms: ${this.stderr}`)), timeout);
      this.waiting.push((line) => {
        clearTimeout(timer);
        ok(line);
      });
    });
  }

  // Sends one request and parses its one-line JSON answer. Requests are answered in order.
  async ask<T>(request: string): Promise<T> {
    const answer = this.next(20_000);
    this.child.stdin!.write(`${request}\n`);
    return JSON.parse(await answer) as T;
  }

  async stop(): Promise<void> {
    this.child.stdin?.end();
    const killer = setTimeout(() => this.child.kill('SIGKILL'), 10_000);
    await this.exited;
    clearTimeout(killer);
  }
}
