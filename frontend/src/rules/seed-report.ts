// A seeding run's report: each section's created and skipped rows and its errors.

export interface SeedSection {
  name: string;
  created: number;
  skipped: number;
  errors: string[];
}

export interface SeedReport {
  sections: SeedSection[];
}

export interface SeedTotals {
  created: number;
  skipped: number;
  errors: number;
}

export function seedTotals(report: SeedReport | null | undefined): SeedTotals {
  const totals = { created: 0, skipped: 0, errors: 0 };
  for (const s of report?.sections ?? []) {
    totals.created += s.created || 0;
    totals.skipped += s.skipped || 0;
    totals.errors += s.errors?.length ?? 0;
  }
  return totals;
}
