// The packet list: every mesh packet received or sent since the page started (kept in memory
// only), and the pure pieces of its table and of the raw packet sender.
import type { Listen } from './api';
import { isObject, type Json } from './json';

export const PACKET_LIMIT = 2000;
export const PACKETS_SHOWN = 500;
export const BROADCAST = 0xffffffff;

export interface PacketRow {
  n: number;
  t: number;
  dir: 'in' | 'out';
  packet: Json;
}

export class PacketListStore {
  rows = $state<PacketRow[]>([]);
  paused = $state(false);
  private next = 1;

  constructor(private deps: { listen: Listen; now?: () => number }) {}

  init() {
    this.deps.listen('radio', (ev) => {
      if (ev.type === 'sent') this.add('out', ev.packet);
      else if (ev.type === 'fromRadio' && isObject(ev.msg.packet)) this.add('in', ev.msg.packet);
    });
  }

  add(dir: 'in' | 'out', packet: Json) {
    if (this.paused) return;
    this.rows.push({ n: this.next++, t: (this.deps.now ?? Date.now)(), dir, packet });
    if (this.rows.length > PACKET_LIMIT) this.rows.splice(0, this.rows.length - PACKET_LIMIT);
  }

  clear() {
    this.rows = [];
  }
}

// "TEXT_MESSAGE_APP" shows as "text message".
export function portLabel(name: string): string {
  return name.replace(/_APP$/, '').toLowerCase().replace(/_/g, ' ');
}

export function packetType(p: Json): string {
  return isObject(p.decoded) ? portLabel(String(p.decoded.portnum ?? 'UNKNOWN_APP')) : 'encrypted';
}

export function payloadBytes(p: Json): Uint8Array | null {
  if (!isObject(p.decoded)) return null;
  const b64 = p.decoded.payload;
  if (b64 === undefined) return new Uint8Array();
  if (typeof b64 !== 'string' || !/^[A-Za-z0-9+/_-]*={0,2}$/.test(b64) || b64.replace(/=+$/, '').length % 4 === 1) return null;
  try {
    const bin = atob(b64.replace(/-/g, '+').replace(/_/g, '/'));
    return Uint8Array.from(bin, (c) => c.charCodeAt(0));
  } catch {
    return null;
  }
}

export function packetSummary(p: Json): string {
  if (!isObject(p.decoded)) return 'Encrypted (not one of your channels)';
  const port = p.decoded.portnum;
  const bytes = payloadBytes(p);
  if ((port === 'TEXT_MESSAGE_APP' || port === 'RANGE_TEST_APP') && bytes) {
    return `\u201c${new TextDecoder().decode(bytes)}\u201d`;
  }
  if (typeof p.decoded.requestId === 'number' && p.decoded.requestId) return `reply to ${hex8(p.decoded.requestId)}`;
  if (bytes && bytes.length) return `${bytes.length} bytes`;
  return '';
}

export const hex8 = (n: number) => (n >>> 0).toString(16).padStart(8, '0');

export function packetHops(p: Json): number | null {
  if (typeof p.hopStart !== 'number' || p.hopStart === 0) return null;
  return p.hopStart - (typeof p.hopLimit === 'number' ? p.hopLimit : 0);
}

export function hexDump(bytes: Uint8Array): string {
  const lines: string[] = [];
  for (let at = 0; at < bytes.length; at += 16) {
    const chunk = [...bytes.subarray(at, at + 16)];
    const hex = chunk.map((b) => b.toString(16).padStart(2, '0')).join(' ').padEnd(47, ' ');
    const text = chunk.map((b) => (b >= 32 && b <= 126 ? String.fromCharCode(b) : '.')).join('');
    lines.push(`${at.toString(16).padStart(4, '0')}  ${hex}  ${text}`);
  }
  return lines.join('\n');
}

// The send form's destination: a number, or the sentence that says why not.
export const BAD_NODE_ID = "That node ID doesn't look right: use !a3f2c19e";
export const NODE_ID_TOO_BIG = 'That node number is too large: node numbers go up to 4294967295 (!ffffffff).';

export function destination(to: string, custom: string): { to: number } | { error: string } {
  if (to === 'everyone') return { to: BROADCAST };
  if (to !== 'custom') return { to: Number(to) };
  const id = custom.trim().replace(/^!/, '');
  if (/^[0-9a-fA-F]{8}$/.test(id)) return { to: parseInt(id, 16) };
  if (!/^[0-9]+$/.test(id)) return { error: BAD_NODE_ID };
  // A decimal number past 32 bits names no node; it would reach the core as another node or as
  // a bad argument.
  const n = Number(id);
  return n > BROADCAST ? { error: NODE_ID_TOO_BIG } : { to: n };
}

// The rows the table shows: by type and filter, the newest 500, newest first.
export function shownRows(rows: readonly PacketRow[], type: string, filter: string, name: (n: number) => string): PacketRow[] {
  const f = filter.trim().toLowerCase();
  const out: PacketRow[] = [];
  for (let i = rows.length - 1; i >= 0 && out.length < PACKETS_SHOWN; i--) {
    const r = rows[i];
    if (type !== 'all' && packetType(r.packet) !== type) continue;
    if (f) {
      const from = typeof r.packet.from === 'number' ? r.packet.from : 0;
      const to = typeof r.packet.to === 'number' ? r.packet.to : 0;
      const hay = [name(from), name(to), '!' + hex8(from), '!' + hex8(to), packetSummary(r.packet)];
      if (!hay.some((h) => h.toLowerCase().includes(f))) continue;
    }
    out.push(r);
  }
  return out;
}

export const SEND_PORTS: [number, string][] = [
  [1, 'TEXT_MESSAGE_APP'], [3, 'POSITION_APP'], [4, 'NODEINFO_APP'], [5, 'ROUTING_APP'], [8, 'WAYPOINT_APP'],
  [10, 'DETECTION_SENSOR_APP'], [256, 'PRIVATE_APP'], [66, 'RANGE_TEST_APP'], [67, 'TELEMETRY_APP'],
  [70, 'TRACEROUTE_APP'], [71, 'NEIGHBORINFO_APP'],
];
