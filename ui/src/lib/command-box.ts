// The command box's history of earlier command lines (newest first) and its running order.
import type { OutputLine } from './api';
import { errorText } from './json';

export interface CommandHistory {
  entries: string[];
  pos: number; // -1: not going through the history
}

// The command box's state, kept by the screen so the output outlives a switch of tabs.
export interface CommandBoxState {
  text: string;
  out: OutputLine[];
  busy: boolean;
  history: CommandHistory;
}

export const emptyHistory = (): CommandHistory => ({ entries: [], pos: -1 });

// A line run: at the head unless it already is; the position starts over.
export function remember(h: CommandHistory, line: string): void {
  if (h.entries[0] !== line) h.entries.unshift(line);
  h.pos = -1;
}

// Up: one older, stopping at the oldest; null when there is no history (the field stays).
export function older(h: CommandHistory): string | null {
  if (h.entries.length === 0) return null;
  h.pos = Math.min(h.pos + 1, h.entries.length - 1);
  return h.entries[h.pos];
}

// Down: one newer; past the newest the field empties.
export function newer(h: CommandHistory): string {
  h.pos = Math.max(h.pos - 1, -1);
  return h.pos < 0 ? '' : h.entries[h.pos];
}

// Runs one command line: the echo, the history, then the core's lines or its failure as one line.
export async function runLine(
  text: string,
  check: boolean,
  h: CommandHistory,
  out: OutputLine[],
  run: (line: string, dryRun: boolean) => Promise<OutputLine[]>,
): Promise<void> {
  const line = text.trim();
  if (line === '') return;
  out.push({ level: 'cmd', text: `${check ? '(check) ' : ''}$ ${line}` });
  remember(h, line);
  try {
    const lines = await run(line, check);
    if (Array.isArray(lines)) out.push(...lines);
  } catch (e) {
    out.push({ level: 'error', text: errorText(e) });
  }
}

// Colours of output lines by level, shared by the command box and the script output.
export const LEVEL_CLASS: Record<string, string> = {
  error: 'text-bad',
  warn: 'text-warn',
  did: 'text-text',
  info: 'text-muted',
  cmd: 'text-accent-ink font-bold',
};
