// Channel slots as the settings screen edits them: the eight records, key descriptions,
// precision choices, and where the channels of a link go.
import { cloneJson, type Json } from './json';
import type { QueueEntry } from './settings';
import { countText } from './plural';

export const SLOTS = 8;

export interface KeyDescription {
  text: string;
  bad: boolean;
}

function base64Length(psk: string): number | null {
  if (!/^[A-Za-z0-9+/]*={0,2}$/.test(psk) || psk.length % 4 !== 0) return null;
  try {
    return atob(psk).length;
  } catch {
    return null;
  }
}

export function keyDescription(psk: string | null | undefined): KeyDescription {
  if (!psk) return { text: 'No encryption', bad: true };
  if (psk === 'AQ==') return { text: 'Default key (public)', bad: true };
  const n = base64Length(psk);
  if (n === null) return { text: 'Not a valid key', bad: true };
  if (n === 0) return { text: 'No encryption', bad: true };
  if (n === 1) return { text: 'Simple key (public)', bad: true };
  if (n === 32) return { text: 'Private key (256-bit)', bad: false };
  if (n === 16) return { text: 'Private key (128-bit)', bad: false };
  return { text: 'Private key', bad: false };
}

export const PRECISIONS: readonly [number, string][] = [
  [0, "Don't share position"],
  [10, 'Within ~23 km'],
  [11, 'Within ~12 km'],
  [12, 'Within ~6 km'],
  [13, 'Within ~3 km'],
  [14, 'Within ~1.5 km'],
  [15, 'Within ~700 m'],
  [16, 'Within ~350 m'],
  [17, 'Within ~180 m'],
  [18, 'Within ~90 m'],
  [19, 'Within ~45 m'],
  [32, 'Exact position'],
];

// 32 random bytes as standard Base64.
export function randomKey(random: (b: Uint8Array) => Uint8Array = (b) => crypto.getRandomValues(b)): string {
  const bytes = random(new Uint8Array(32));
  return btoa(String.fromCharCode(...bytes));
}

const empty = (index: number, role: string): Json => ({ index, role, settings: {} });

// The radio's record of slot i, or an empty disabled one.
export function committedSlot(channels: readonly Json[], i: number): Json {
  const c = channels.find((c) => (c.index ?? 0) === i);
  return c ? { index: c.index ?? 0, role: c.role ?? 'DISABLED', settings: c.settings ?? {} } : empty(i, 'DISABLED');
}

// What slot i shows: the queued record, else the radio's, else an empty one (slot 0 primary).
export function shownSlot(channels: readonly Json[], queued: unknown, i: number): Json {
  if (queued && typeof queued === 'object') return queued as Json;
  const c = channels.find((c) => (c.index ?? 0) === i);
  if (c) return { index: c.index ?? 0, role: c.role ?? 'DISABLED', settings: c.settings ?? {} };
  return empty(i, i === 0 ? 'PRIMARY' : 'DISABLED');
}

export const active = (c: Json) => c.role !== 'DISABLED';

export function slotName(c: Json, i: number): string {
  return c.settings?.name || (i === 0 ? 'Primary' : `Channel ${i}`);
}

export function summaryOf(c: Json): string {
  if (c.role === 'DISABLED') return '(empty)';
  return c.settings?.name || 'unnamed';
}

// The queue entry for slot i holding the edited record.
export function channelEntry(copy: Json, committed: Json, i: number): QueueEntry {
  return {
    key: `channel:${i}`,
    label: `Channels \u203a ${slotName(copy, i)}`,
    from: summaryOf(committed),
    to: copy,
    change: { kind: 'channel', channel: copy },
  };
}

export interface LinkPlan {
  slot: number;
  record: Json;
}

// "Add to my channels": each named link channel not already present takes the lowest free
// slot above 0.
export function planAdd(shown: readonly Json[], link: readonly Json[]): LinkPlan[] {
  const used = new Set(shown.filter(active).map((c) => c.settings?.name).filter((n) => n));
  const free = shown.map((c, i) => (i > 0 && !active(c) ? i : -1)).filter((i) => i > 0);
  const out: LinkPlan[] = [];
  for (const settings of link) {
    const name = settings?.name;
    if (!name || used.has(name)) continue;
    const slot = free.shift();
    if (slot === undefined) break;
    out.push({ slot, record: { index: slot, role: 'SECONDARY', settings: cloneJson(settings) } });
    used.add(name);
  }
  return out;
}

// "Replace all my channels": link channel k to slot k, the active slots past the link removed.
export function planReplace(shown: readonly Json[], link: readonly Json[]): LinkPlan[] {
  const out: LinkPlan[] = link.slice(0, SLOTS).map((settings, k) => ({
    slot: k,
    record: { index: k, role: k === 0 ? 'PRIMARY' : 'SECONDARY', settings: cloneJson(settings) },
  }));
  for (let i = link.length; i < SLOTS; i++)
    if (active(shown[i])) out.push({ slot: i, record: { index: i, role: 'DISABLED', settings: {} } });
  return out;
}

export function linkSummary(link: { channels: Json[]; lora: Json | null }): string {
  const n = link.channels.length;
  const names = link.channels.map((c) => c?.name || '(default)').join(', ');
  return `This link has ${countText(n, 'channel')}: ${names}${link.lora ? ', plus radio (LoRa) settings' : ''}. `;
}
