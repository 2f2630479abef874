// The remote shell's result and audit records, and how their figures read.

export interface ShellResult {
  command: string;
  stdout: string;
  stderr: string;
  exit_code: number;
  duration_ms: number;
}

export interface ShellAuditEntry {
  command: string;
  exit_code: number;
  duration_ms: number;
  timestamp: string;
  success: boolean;
}

export const QUICK_COMMANDS = ['docker ps', 'docker stats --no-stream', 'df -h', 'free -m', 'uptime', 'top -bn1'] as const;

// Standard output, then what went to standard error; "No output" when both are empty.
export function shellOutput(result: Pick<ShellResult, 'stdout' | 'stderr'>): string {
  const text = [result.stdout, result.stderr].filter((part) => part).join(result.stdout.endsWith('\n') ? '' : '\n');
  return text || 'No output';
}

export const formatDuration = (ms: number): string => (ms < 1000 ? `${ms} ms` : `${(ms / 1000).toFixed(1)} s`);
