// The hospital's messages as the inbox receives them, and how it labels and counts them.

export interface MessageAttachment {
  filename: string;
  file_url: string;
  file_size: number | null;
  mime_type: string | null;
}

export interface HospitalMessage {
  id: string;
  message_type: string;
  priority: string;
  subject: string;
  body: string | null;
  attachments: MessageAttachment[];
  read: boolean;
  created_at: string;
  created_by: string | null;
}

export type MessageIcon = 'key' | 'settings' | 'warning' | 'folder' | 'info';

const TYPES: Record<string, { label: string; icon: MessageIcon }> = {
  sa_key: { label: 'SA Key', icon: 'key' },
  config_update: { label: 'Config', icon: 'settings' },
  alert: { label: 'Alert', icon: 'warning' },
  file: { label: 'File', icon: 'folder' },
};

export function messageType(type: string): { label: string; icon: MessageIcon } {
  return Object.hasOwn(TYPES, type) ? TYPES[type] : { label: 'Info', icon: 'info' };
}

// What the program can do with a fetched attachment, by the end of its name as written
// (the core goes by the same, case and all).
export type AttachmentKind = 'config' | 'certificate' | null;

export function attachmentKind(fileName: string): AttachmentKind {
  if (['.json', '.sql'].some((end) => fileName.endsWith(end))) return 'config';
  if (['.pem', '.crt', '.cer', '.key'].some((end) => fileName.endsWith(end))) return 'certificate';
  return null;
}

export const isHighPriority = (m: HospitalMessage): boolean => m.priority === 'high' || m.priority === 'critical';

export function inboxCounts(messages: HospitalMessage[]): { total: number; unread: number; high: number } {
  return {
    total: messages.length,
    unread: messages.filter((m) => !m.read).length,
    high: messages.filter(isHighPriority).length,
  };
}
