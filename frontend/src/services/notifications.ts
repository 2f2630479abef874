import { DEFAULT_DURATION, type Severity } from '../rules/toast';

export interface Toast {
  id: number;
  message: string;
  severity: Severity;
  duration: number;
}

// The toasts on screen. Each one with a duration leaves by itself; critical ones stay
// until the operator dismisses them.
export class NotificationService {
  private next = 1;
  private timers = new Map<number, ReturnType<typeof setTimeout>>();
  private listeners = new Set<() => void>();
  toasts: Toast[] = [];

  onChange(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private changed(): void {
    for (const listener of [...this.listeners]) listener();
  }

  show({ message, severity, duration }: { message: string; severity: Severity; duration?: number }): number {
    // The same words again replace the toast that says them: repeats never pile up.
    for (const same of this.toasts.filter((t) => t.message === message && t.severity === severity)) this.drop(same.id);
    const toast: Toast = { id: this.next++, message, severity, duration: duration ?? DEFAULT_DURATION[severity] };
    this.toasts = [...this.toasts, toast];
    if (toast.duration > 0) this.timers.set(toast.id, setTimeout(() => this.dismiss(toast.id), toast.duration));
    this.changed();
    return toast.id;
  }

  success(message: string, duration = DEFAULT_DURATION.success): number {
    return this.show({ message, severity: 'success', duration });
  }

  warning(message: string, duration = DEFAULT_DURATION.warning): number {
    return this.show({ message, severity: 'warning', duration });
  }

  error(message: string, duration = DEFAULT_DURATION.error): number {
    return this.show({ message, severity: 'error', duration });
  }

  critical(message: string, duration = DEFAULT_DURATION.critical): number {
    return this.show({ message, severity: 'critical', duration });
  }

  dismiss(id: number): void {
    if (this.drop(id)) this.changed();
  }

  private drop(id: number): boolean {
    const timer = this.timers.get(id);
    if (timer !== undefined) clearTimeout(timer);
    this.timers.delete(id);
    const before = this.toasts.length;
    this.toasts = this.toasts.filter((t) => t.id !== id);
    return this.toasts.length !== before;
  }
}
