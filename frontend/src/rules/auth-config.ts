// The auth service's configuration rows as the screen lists, filters and edits them.

export interface AuthConfigEntry {
  id: number | null;
  configKey: string;
  configValue: string | null;
  configType: string | null;
  category: string | null;
  description: string | null;
}

export const CONFIG_TYPES = ['STRING', 'NUMBER', 'BOOLEAN'] as const;
export const DEFAULT_CATEGORY = 'shared';

export const typeOf = (entry: Pick<AuthConfigEntry, 'configType'>): string => (entry.configType ?? '').trim().toUpperCase() || 'STRING';

export const sortByKey = (entries: readonly AuthConfigEntry[]): AuthConfigEntry[] =>
  [...entries].sort((a, b) => (a.configKey < b.configKey ? -1 : a.configKey > b.configKey ? 1 : 0));

// Rows whose key, value or category holds the query, ignoring case.
export function filterEntries(entries: readonly AuthConfigEntry[], query: string): AuthConfigEntry[] {
  const q = query.trim().toLowerCase();
  if (!q) return [...entries];
  return entries.filter((e) => [e.configKey, e.configValue, e.category].some((field) => (field ?? '').toLowerCase().includes(q)));
}
