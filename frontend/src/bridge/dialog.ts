import { invokeLocal } from './bridge';

export interface OpenDialogOptions {
  title: string;
  directory?: boolean;
  filters?: { name: string; extensions: string[] }[];
}

// The window's own file or folder chooser: the chosen path, or null when cancelled.
export async function choosePath(options: OpenDialogOptions): Promise<string | null> {
  const chosen = await invokeLocal<string | string[] | null>('plugin:dialog|open', { options: { ...options, multiple: false } });
  if (Array.isArray(chosen)) return chosen[0] ?? null;
  return chosen || null;
}
