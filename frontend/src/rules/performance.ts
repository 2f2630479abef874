// The JVM memory plan as the core answers it, the figures its screen draws, and the
// settings record its Save and Reset send.

export type GcKind = 'default' | 'serial' | 'g1';

export interface ServiceMemory {
  min_mb: number;
  max_mb: number;
  metaspace_mb: number;
  direct_mb: number | null;
  gc: GcKind;
  extra_flags: string[];
}

export interface Reserves {
  os_mb: number;
  zentrix_mb: number;
  mysql_mb: number;
  other_mb: number;
}

export interface ServicePlan {
  service: string;
  tier: string;
  installed: boolean;
  memory: ServiceMemory;
  estimated_rss_mb: number;
  measured_rss_mb: number | null;
  jvm_args: string[];
}

export interface MemoryPlan {
  total_ram_mb: number;
  reserves: Reserves;
  reserved_total_mb: number;
  jvm_budget_mb: number;
  allocated_mb: number;
  headroom_mb: number;
  fits: boolean;
  auto_tune: boolean;
  enabled: boolean;
  exit_on_oom: boolean;
  services: ServicePlan[];
  warnings: string[];
}

export interface PerformanceConfig {
  enabled: boolean;
  auto_tune: boolean;
  exit_on_oom: boolean;
  reserves: Reserves | null;
  services: Record<string, ServiceMemory>;
}

export const RESERVE_KEYS = ['os_mb', 'zentrix_mb', 'mysql_mb', 'other_mb'] as const;

export const gb = (mb: number): string => (mb / 1024).toFixed(1);
const clampPct = (v: number) => Math.min(100, Math.max(0, v));

// The RAM bar: each part as a share of the installed RAM (0–100 %), and where each part
// sits on a scale that reaches past the RAM when the plan does not fit.
export interface Budget {
  reservedPct: number;
  plannedPct: number;
  unallocatedPct: number;
  reservedGb: string;
  servicesGb: string;
  over: boolean;
  headroomGb: string; // absolute
  // Fractions of the drawn scale (0–1).
  scale: { reserved: number; planned: number; unallocated: number; ram: number; overBy: number };
}

export function budget(plan: MemoryPlan): Budget {
  const total = Math.max(0, plan.total_ram_mb);
  const reserved = Math.max(0, plan.reserved_total_mb);
  const planned = Math.max(0, plan.allocated_mb);
  const share = (mb: number) => (total > 0 ? clampPct((mb / total) * 100) : 0);
  const drawn = Math.max(total, reserved + planned, 1);
  return {
    reservedPct: share(reserved),
    plannedPct: share(planned),
    unallocatedPct: share(total - reserved - planned),
    reservedGb: gb(reserved),
    servicesGb: gb(planned),
    over: !plan.fits,
    headroomGb: gb(Math.abs(plan.headroom_mb)),
    scale: {
      reserved: reserved / drawn,
      planned: planned / drawn,
      unallocated: Math.max(0, total - reserved - planned) / drawn,
      ram: total / drawn,
      overBy: Math.max(0, reserved + planned - total) / drawn,
    },
  };
}

// One scale for every service's planned cost and measured memory.
export function serviceScale(services: ServicePlan[]): number {
  return Math.max(1, ...services.map((s) => Math.max(s.estimated_rss_mb, s.measured_rss_mb ?? 0)));
}

// The form of the edit mode: numbers as typed.
export interface ServiceDraft {
  min: string;
  max: string;
  metaspace: string;
  gc: GcKind;
  flags: string;
  direct_mb: number | null;
}

export interface PlanDraft {
  auto_tune: boolean;
  enabled: boolean;
  exit_on_oom: boolean;
  reserves: Record<(typeof RESERVE_KEYS)[number], string>;
  services: Record<string, ServiceDraft>;
}

export function draftFromPlan(plan: MemoryPlan): PlanDraft {
  const r = plan.reserves;
  return {
    auto_tune: plan.auto_tune,
    enabled: plan.enabled,
    exit_on_oom: plan.exit_on_oom,
    reserves: { os_mb: String(r.os_mb), zentrix_mb: String(r.zentrix_mb), mysql_mb: String(r.mysql_mb), other_mb: String(r.other_mb) },
    services: Object.fromEntries(
      plan.services.map((s) => [
        s.service,
        {
          min: String(s.memory.min_mb),
          max: String(s.memory.max_mb),
          metaspace: String(s.memory.metaspace_mb),
          gc: s.memory.gc,
          flags: s.memory.extra_flags.join(' '),
          direct_mb: s.memory.direct_mb,
        },
      ]),
    ),
  };
}

const count = (v: string) => (/^\d+$/.test(v.trim()) ? Number(v.trim()) : NaN);

// Field id → what to enter, for every field that is not a whole number of megabytes.
export function draftErrors(draft: PlanDraft): Record<string, string> {
  const errors: Record<string, string> = {};
  for (const key of RESERVE_KEYS) if (Number.isNaN(count(draft.reserves[key]))) errors[`reserve-${key}`] = 'Enter whole megabytes.';
  for (const [name, s] of Object.entries(draft.services)) {
    for (const [field, value] of [
      ['min', s.min],
      ['max', s.max],
      ['metaspace', s.metaspace],
    ] as const) {
      if (!(count(value) >= 1)) errors[`${field}-${name}`] = 'Enter whole megabytes, 1 or more.';
    }
  }
  return errors;
}

// The first service (in the plan's order) whose minimum heap is above its maximum.
export function heapConflict(draft: PlanDraft, order: string[]): string | null {
  return order.find((name) => {
    const s = draft.services[name];
    return s !== undefined && count(s.min) > count(s.max);
  }) ?? null;
}

function settingsOf(draft: PlanDraft): Pick<PerformanceConfig, 'reserves' | 'services'> {
  const reserves = Object.fromEntries(RESERVE_KEYS.map((k) => [k, count(draft.reserves[k])])) as unknown as Reserves;
  const services: Record<string, ServiceMemory> = {};
  for (const [name, s] of Object.entries(draft.services)) {
    services[name] = {
      min_mb: count(s.min),
      max_mb: count(s.max),
      metaspace_mb: count(s.metaspace),
      direct_mb: s.direct_mb,
      gc: s.gc,
      extra_flags: s.flags.split(/\s+/).filter(Boolean),
    };
  }
  return { reserves, services };
}

// The plan as edited. Sizing by hand (a reserve or any of a service's settings changed
// since Edit) hands sizing to the operator: with automatic sizing still on, the core
// would size by RAM and ignore what was typed.
export function performanceToSave(draft: PlanDraft, atEdit: PlanDraft): PerformanceConfig {
  const now = settingsOf(draft);
  const changed = JSON.stringify(now) !== JSON.stringify(settingsOf(atEdit));
  return { enabled: draft.enabled, auto_tune: changed ? false : draft.auto_tune, exit_on_oom: draft.exit_on_oom, ...now };
}

export function resetToAuto(plan: MemoryPlan): PerformanceConfig {
  return { enabled: plan.enabled, auto_tune: true, exit_on_oom: plan.exit_on_oom, reserves: null, services: {} };
}

// The service a refused JVM option belongs to, named in the core's refusal
// ("extra_flags of {service}: `…` is not allowed …").
export function refusedFlagService(error: string, services: string[]): string | null {
  const match = /extra_flags of ([^:\s]+):/.exec(error);
  return match && services.includes(match[1]) ? match[1] : null;
}
