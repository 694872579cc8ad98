// The Logs screen's pure pieces: line colours, filtering, and the lab tools' command lines.
import type { LogEntry } from './radio.svelte';

export type LineTone = 'bad' | 'warn' | 'faint' | 'normal';

export function lineTone(text: string): LineTone {
  if (/\bERROR\b/.test(text) || /fail|error/i.test(text)) return 'bad';
  if (/\bWARN\b/.test(text)) return 'warn';
  if (/\bDEBUG\b/.test(text)) return 'faint';
  return 'normal';
}

export const SOURCE_NAMES: Record<string, string> = { radio: 'radio console', flash: 'flashing', app: 'Vantrel' };

export function filterLines(lines: readonly LogEntry[], source: string, filter: string): LogEntry[] {
  const f = filter.toLowerCase();
  return lines.filter((l) => (source === 'all' || l.source === source) && (!f || l.text.toLowerCase().includes(f)));
}

// The mask of one GPIO pin (0 to 63), bit n for pin n; a bigint, since a number keeps 53 bits.
export function gpioPinMask(pin: number): bigint {
  return 1n << BigInt(pin);
}

// Whether deleting chunk `deleted` (null: all) closes the saved log being viewed: a chunk is
// named by its id, so the open one is compared by its id, never by its start time.
export function deleteClosesView(viewing: { id: number; start: number } | null, deleted: number | null): boolean {
  return viewing !== null && (deleted === null || deleted === viewing.id);
}

export function saveLinesText(lines: readonly LogEntry[]): string {
  return lines.map((l) => `${new Date(l.t).toISOString()} [${l.source}] ${l.text}`).join('\n');
}

// The tunnel runs inside the running Vantrel, reached by the vantrel command of the same user, so
// neither connection words nor sudo belong on the line; Vantrel itself needs the network right.
export const TUNNEL_COMMAND = 'vantrel --tunnel';
export const TUNNEL_RIGHT_COMMAND = 'sudo setcap cap_net_admin+ep "$(command -v vantrel)"';

export const BAUDS = [9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600];
