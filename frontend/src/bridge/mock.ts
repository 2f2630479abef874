// A stand-in for the desktop shell's bridge, with the same API. `npm run dev` installs it
// with DEV_ANSWERS; the browser tests install it before the page loads (its source is
// sent into the page, so the function keeps to itself: no imports, no outside names) and
// then steer it through window.__zentrixMock.

export interface MockAnswer {
  value?: unknown; // resolves with this (null when absent)
  error?: string; // rejects with this text
  hang?: boolean; // stays pending until released
  delayMs?: number; // settles after this long
}

export interface MockCall {
  name: string;
  args: Record<string, unknown>;
  at: number;
}

export interface ZentrixMock {
  calls: MockCall[];
  answers: Record<string, MockAnswer>;
  set(name: string, answer: MockAnswer): void;
  emit(event: string, payload: unknown): void;
  count(name: string): number;
  release(name: string, answer?: MockAnswer): number;
}

export function installMockBridge(answers: Record<string, MockAnswer>): void {
  const target = window as unknown as Record<string, unknown>;
  const table: Record<string, MockAnswer> = { ...answers };
  const calls: MockCall[] = [];
  const listeners = new Map<string, Set<(e: { event: string; id: number; payload: unknown }) => void>>();
  let eventId = 0;
  const held: { name: string; resolve: (v: unknown) => void; reject: (e: unknown) => void }[] = [];

  const settle = (answer: MockAnswer): Promise<unknown> =>
    answer.error !== undefined
      ? Promise.reject(answer.error)
      : Promise.resolve(answer.value === undefined ? null : JSON.parse(JSON.stringify(answer.value)));

  const mock: ZentrixMock = {
    calls,
    answers: table,
    set: (name, answer) => {
      table[name] = answer;
    },
    emit: (event, payload) => {
      eventId++;
      for (const handler of listeners.get(event) ?? []) handler({ event, id: eventId, payload });
    },
    count: (name) => calls.filter((c) => c.name === name).length,
    release: (name, answer = { value: null }) => {
      let released = 0;
      for (let i = held.length - 1; i >= 0; i--) {
        if (held[i].name !== name) continue;
        const [entry] = held.splice(i, 1);
        settle(answer).then(entry.resolve, entry.reject);
        released++;
      }
      return released;
    },
  };
  target.__zentrixMock = mock;
  target.__ZENTRIX__ = {
    invoke: (name: string, args?: Record<string, unknown>) => {
      calls.push({ name, args: args ?? {}, at: Date.now() });
      const answer = table[name];
      if (!answer) return Promise.reject(`Command ${name} not found`);
      if (answer.hang) return new Promise((resolve, reject) => held.push({ name, resolve, reject }));
      if (answer.delayMs) return new Promise((r) => setTimeout(r, answer.delayMs)).then(() => settle(answer));
      return settle(answer);
    },
    listen: (event: string, handler: (e: { event: string; id: number; payload: unknown }) => void) => {
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      set.add(handler);
      return () => {
        set.delete(handler);
      };
    },
  };
}

// What the shell's own commands answer on a set-up development machine.
export const DEV_ANSWERS: Record<string, MockAnswer> = {
  get_config: {
    value: {
      hospital_code: 'DEMO01',
      server_ip: '192.168.1.20',
      deployment_mode: 'docker',
      setup_completed: true,
      production_mode: false,
      daemon: { port: 9090, api_key: '' },
    },
  },
  get_unread_count: { value: 3 },
  is_elevated: { value: true },
  check_system_clock: {
    value: { checked: true, ok: true, skew_seconds: 0, tolerance_seconds: 120, timezone_offset: '+00:00', message: 'Clock OK' },
  },
  get_command_activity: { value: [] },
  process_pending_commands: { value: null },
  send_status_heartbeat: { value: null },
  log_error: { value: null },
  restart_as_admin: { error: 'Elevation was cancelled.' },
};
