// Log lines as the log browser and the log viewer keep them.

export type LogLevel = 'ERROR' | 'WARN' | 'INFO' | 'DEBUG' | 'TRACE' | 'FATAL' | '';

export interface LogLine {
  num: number;
  text: string;
  level: LogLevel;
  ts: number | null;
}

export const LINE_PATTERN = /^(\d{4}-\d{2}-\d{2}[ T]\d{2}:\d{2}:\d{2}(?:[.,]\d{3})?)?\s*(ERROR|WARN(?:ING)?|INFO|DEBUG|TRACE|FATAL)?\b/;

export function parseLine(text: string, num: number): LogLine {
  const match = LINE_PATTERN.exec(text);
  const word = match?.[2]?.toUpperCase() ?? '';
  const level = (word === 'WARNING' ? 'WARN' : word) as LogLevel;
  let ts: number | null = null;
  if (match?.[1]) {
    // Without a zone the date-time reads as local time, as the files are written.
    const value = new Date(match[1].replace(' ', 'T').replace(',', '.')).getTime();
    ts = Number.isNaN(value) ? null : value;
  }
  return { num, text, level, ts };
}

export function parseLines(content: string, firstNum: number): LogLine[] {
  if (content === '') return [];
  return content.split('\n').map((text, i) => parseLine(text, firstNum + i));
}

export type LineClass = 'error' | 'warning' | 'debug' | 'info' | '';

const ERROR = /\b(ERROR|SEVERE|FATAL)\b|Exception[: ]|^\s*at\s+[\w$]+(\.[\w$<>]+)+\(/;
const WARN = /\bWARN(ING)?\b/;
const DEBUG = /\b(DEBUG|TRACE)\b/;
const INFO = /\bINFO\b/;

function classOf(text: string): LineClass {
  if (ERROR.test(text)) return 'error';
  if (WARN.test(text)) return 'warning';
  if (DEBUG.test(text)) return 'debug';
  if (INFO.test(text)) return 'info';
  return '';
}

// The class of each line; a line starting with white space continues the line above.
export function classifyLines(lines: string[]): LineClass[] {
  const out: LineClass[] = [];
  for (let i = 0; i < lines.length; i++) {
    const text = lines[i];
    out.push(i > 0 && /^\s/.test(text) && text.trim() !== '' ? out[i - 1] : classOf(text));
  }
  return out;
}

export type ViewerFilter = 'all' | 'warn' | 'error';

export function passesViewerFilter(cls: LineClass, filter: ViewerFilter): boolean {
  if (filter === 'error') return cls === 'error';
  if (filter === 'warn') return cls === 'error' || cls === 'warning';
  return true;
}

export const PAGE_SIZE = 500;
export const BUFFER_CAP = 5000;

// Appends followed lines, numbered after the last one, and keeps only the newest `cap`.
export function appendFollowed(buffer: LogLine[], texts: string[], cap = BUFFER_CAP): LogLine[] {
  const start = buffer.length ? buffer[buffer.length - 1].num + 1 : 1;
  const added = texts.map((t, i) => parseLine(t, start + i));
  const all = buffer.concat(added);
  return all.length > cap ? all.slice(all.length - cap) : all;
}

// Time ranges of the log browser's filter, in minutes (0: all time).
export const TIME_RANGES: { label: string; minutes: number }[] = [
  { label: 'All time', minutes: 0 },
  { label: 'Last 10 min', minutes: 10 },
  { label: 'Last 1 h', minutes: 60 },
  { label: 'Last 6 h', minutes: 360 },
  { label: 'Last 24 h', minutes: 1440 },
];

export function passesFilters(line: LogLine, level: string, minutes: number, now: number): boolean {
  if (level !== 'ALL' && line.level !== level) return false;
  if (minutes > 0 && line.ts !== null && line.ts < now - minutes * 60_000) return false;
  return true;
}

// "Previous page" goes back one page, never before the start.
export const previousOffset = (offset: number): number => Math.max(0, offset - PAGE_SIZE);
