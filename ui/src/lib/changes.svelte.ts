// The change queue: every settings edit waits here until the user reviews and applies them
// together; the target is the connected radio (null) or a remote node's number.
import { cloneJson, errorText, isObject, type Json } from './json';
import type { QueueEntry } from './settings';
import { countText } from './plural';

export interface ChangeQueueDeps {
  applyChanges: (dest: number | null, changes: Json[]) => Promise<unknown>;
  cliCommands: (dest: number | null, changes: Json[]) => Promise<string[]>;
  log?: (text: string) => void;
}

export interface ApplyResult {
  ok: boolean;
  message: string;
}

const same = (a: unknown, b: unknown) => JSON.stringify(a) === JSON.stringify(b);

export class ChangeQueue {
  items = $state<QueueEntry[]>([]);
  dest = $state<number | null>(null);
  applying = $state(false);
  result = $state<ApplyResult | null>(null);
  reviewing = $state(false);
  count = $derived(this.items.length);

  constructor(private deps: ChangeQueueDeps) {}

  has(key: string) {
    return this.items.some((i) => i.key === key);
  }
  get(key: string): QueueEntry | undefined {
    return this.items.find((i) => i.key === key);
  }

  // Stores an entry under its key, keeping the first "from"; setting a value back to the radio's
  // own drops the entry (channel entries stay: a channel is a whole record).
  set(entry: QueueEntry) {
    const at = this.items.findIndex((i) => i.key === entry.key);
    const from = at >= 0 ? this.items[at].from : entry.from;
    const { mutate: _, ...plain } = entry;
    if (same(from, plain.to) && plain.change.kind !== 'channel') {
      if (at >= 0) this.items.splice(at, 1);
      return;
    }
    const stored = { ...plain, from };
    if (at >= 0) this.items[at] = stored;
    else this.items.push(stored);
  }

  // Several entries; a channel entry with a mutation step edits the queued channel instead, so
  // fixes of one channel add up.
  queue(entries: QueueEntry[]) {
    for (const e of entries) {
      const existing = this.get(e.key);
      if (e.mutate && existing && existing.change.kind === 'channel') {
        const copy = cloneJson(existing.to) as Json;
        const summary = e.mutate(copy);
        const joined = [existing.summary, summary].filter((s) => s).join(', ');
        this.set({
          key: e.key,
          label: e.label,
          from: existing.from,
          to: copy,
          change: { kind: 'channel', channel: copy },
          summary: joined || undefined,
        });
      } else {
        this.set(e);
      }
    }
  }

  replaceAll(entries: QueueEntry[]) {
    this.items = entries.map(({ mutate: _, ...e }) => e);
  }
  revert(key: string) {
    this.items = this.items.filter((i) => i.key !== key);
  }
  clear() {
    this.items = [];
    this.result = null;
  }
  setDest(target: number | null) {
    if (target !== this.dest) this.clear();
    this.dest = target;
  }
  review() {
    this.result = null;
    this.reviewing = true;
  }
  close() {
    this.reviewing = false;
    if (this.result?.ok) this.result = null;
  }

  private changes(): Json[] {
    return this.items.map((i) => $state.snapshot(i.change) as Json);
  }

  cli(): Promise<string[]> {
    return this.deps.cliCommands(this.dest, this.changes());
  }

  async apply() {
    this.applying = true;
    this.result = null;
    const n = this.items.length;
    try {
      const updates = await this.deps.applyChanges(this.dest, this.changes());
      const count = countText(n, 'change');
      const them = n === 1 ? 'it' : 'them';
      this.result = {
        ok: true,
        message:
          this.dest === null
            ? `Saved ${count}. The radio may restart to apply ${them}; Vantrel reconnects by itself.`
            : `Sent ${count} to the remote node, and it acknowledged ${them}.`,
      };
      this.items = [];
      this.deps.log?.(`Applied ${countText(n, 'settings change')} in ${countText(Number(updates) || 0, 'update')}`);
    } catch (e) {
      this.result = { ok: false, message: errorText(e) };
    } finally {
      this.applying = false;
    }
  }
}

// A from or to value as the review table shows it.
export function formatValue(v: unknown, names?: Record<string, string>): string {
  if (names && typeof v === 'string' && v in names) v = names[v];
  if (v === null || v === undefined || v === '') return '(empty)';
  if (typeof v === 'boolean') return v ? 'on' : 'off';
  if (Array.isArray(v)) return v.length === 0 ? '(none)' : v.join(', ');
  if (isObject(v)) {
    if (!('role' in v)) return '\u2026';
    if (v.role === 'DISABLED') return '(removed)';
    const name = v.settings?.name;
    if (name) return String(name);
    return (v.index ?? 0) !== 0 ? 'unnamed' : 'Primary';
  }
  const t = String(v);
  return t.length > 40 ? `${t.slice(0, 37)}\u2026` : t;
}
