import { isUnconfirmed } from '../gateway/remote-executor';

export type Severity = 'success' | 'warning' | 'error' | 'critical';

export interface ToastSpec {
  message: string;
  severity: Severity;
  duration: number; // ms; 0 stays until dismissed
}

export const DEFAULT_DURATION: Record<Severity, number> = {
  success: 3000,
  warning: 5000,
  error: 5000,
  critical: 0,
};

// A refusal: the action was not done, nothing is broken, and the text says what would let
// it be done. It is read and goes; it never stays on top of the screen like a fault.
const REFUSAL = /would end with it|is not available when the page is used remotely/;
export const REFUSAL_DURATION = 10_000;

export const isRefusal = (text: string): boolean => REFUSAL.test(text);

// The toast a failed command shows: how bad it is and what the operator can do about it.
export function errorToast(error: string): ToastSpec {
  if (isRefusal(error)) return { message: error, severity: 'error', duration: REFUSAL_DURATION };
  // Nothing is known to have failed: the operator is told so, and the toast waits for them.
  if (isUnconfirmed(error)) return { message: error, severity: 'warning', duration: 0 };
  const severity: Severity =
    error.includes('not running') || error.includes('Disk space')
      ? 'critical'
      : error.includes('not found') || error.includes('expired')
        ? 'warning'
        : 'error';
  const action = error.includes('Docker') ? 'Start Docker' : error.includes('credentials') ? 'Check Settings' : null;
  return {
    message: action ? `${error} (${action})` : error,
    severity,
    duration: severity === 'critical' ? 0 : 5000,
  };
}
