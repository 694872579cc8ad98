// Names the screens show for connections, boards and firmware.
import { channelIndexOf, partnerOf } from './conv';

export type ConnectTarget =
  | { kind: 'serial'; port: string }
  | { kind: 'tcp'; host: string; port: number }
  | { kind: 'ble'; id: string; name: string };

export interface HardwareEntry {
  hwModelSlug?: string;
  displayName?: string;
  [k: string]: unknown;
}

export function targetLabel(target: ConnectTarget | null | undefined): string {
  if (!target) return '';
  if (target.kind === 'serial') return `USB · ${target.port}`;
  if (target.kind === 'tcp') return `Network · ${target.host}:${target.port}`;
  return `Bluetooth · ${target.name ?? ''}`;
}

// A board our tables lack arrives as its number (a newer firmware's board): "Unknown (250)".
export function hardwareName(model: string | number | null | undefined, list: readonly HardwareEntry[]): string {
  if (typeof model === 'number') return `Unknown (${model})`;
  const text = String(model ?? '');
  const entry = list.find((h) => h.hwModelSlug === text);
  if (entry?.displayName) return entry.displayName;
  return text
    .toLowerCase()
    .split('_')
    .filter((w) => w !== '')
    .map((w) => (w.length <= 2 ? w.toUpperCase() : w[0].toUpperCase() + w.slice(1)))
    .join(' ');
}

// The first three dot-separated parts: "2.7.15.abc1234" reads "2.7.15".
export function shortFirmware(version: string | null | undefined): string {
  return String(version ?? '').split('.').slice(0, 3).join('.');
}

const FAMILIES: Record<string, string> = { esp32: 'ESP32', nrf52: 'nRF52840', rp2040: 'RP2040' };
export function familyName(family: string | null | undefined): string {
  return FAMILIES[String(family)] ?? '';
}

// "!" and eight hex digits, the usual way to write a node number.
export function nodeId(num: number | null | undefined): string {
  if (typeof num !== 'number' || !Number.isFinite(num)) return '';
  return '!' + (num >>> 0).toString(16).padStart(8, '0');
}

export type NodeTable = Record<number, { user?: Record<string, any> } & Record<string, any>>;
export type RowTable = Record<number, { info?: Record<string, any> } & Record<string, any>>;

// A node's name: the radio's own node table first, then the history's row; the node id without
// a user record. Empty names fall back to the other one.
export function nodeNameIn(radioNodes: NodeTable, rows: RowTable, num: number, short = false): string {
  const user = radioNodes[num]?.user ?? rows[num]?.info?.user;
  if (user && typeof user === 'object') {
    const long = typeof user.longName === 'string' ? user.longName : '';
    const shortName = typeof user.shortName === 'string' ? user.shortName : '';
    const name = short ? shortName || long : long || shortName;
    if (name) return name;
  }
  return nodeId(num);
}

// "LONG_FAST" reads "LongFast".
export function presetName(preset: string | null | undefined): string {
  return String(preset || 'LONG_FAST')
    .split('_')
    .map((p) => (p ? p[0] + p.slice(1).toLowerCase() : ''))
    .join('');
}

export function conversationTitleIn(
  conv: string,
  channels: readonly Record<string, any>[],
  preset: string | null | undefined,
  name: (num: number) => string,
): string {
  const partner = partnerOf(conv);
  if (partner !== null) return name(partner);
  const index = channelIndexOf(conv) ?? 0;
  const channel = channels.find((c) => (c.index ?? 0) === index);
  const set = channel?.settings?.name;
  if (typeof set === 'string' && set !== '') return set;
  return index === 0 ? presetName(preset) : `Channel ${index}`;
}

export function utf8Length(text: string): number {
  return new TextEncoder().encode(text).length;
}

export function signalBars(snr: number | null | undefined): number {
  if (typeof snr !== 'number' || !Number.isFinite(snr)) return 0;
  if (snr >= 5) return 3;
  if (snr >= -5) return 2;
  if (snr >= -12) return 1;
  return 0;
}

// Hop counts: "direct", "1 hop", "<n> hops"; nothing when unknown.
export function hopText(hops: number | null | undefined, direct = 'direct'): string {
  if (typeof hops !== 'number' || !Number.isFinite(hops) || hops < 0) return '';
  if (hops === 0) return direct;
  return hops === 1 ? '1 hop' : `${hops} hops`;
}

// How long ago a time (ms) was, rounded down.
export function ageText(time: number | null | undefined, now: number): string {
  if (typeof time !== 'number' || !time) return 'never';
  const s = Math.max(0, Math.floor((now - time) / 1000));
  if (s < 60) return 'just now';
  if (s < 3600) return `${Math.floor(s / 60)} min ago`;
  if (s < 86400) return `${Math.floor(s / 3600)} h ago`;
  return `${Math.floor(s / 86400)} d ago`;
}

export function batteryText(level: number | null | undefined): string {
  if (typeof level !== 'number' || !Number.isFinite(level)) return '';
  return level > 100 ? 'Powered' : `${level}%`;
}

// The first 16 bytes of a Base64 key as eight groups of four hex digits; not Base64: its first
// 16 characters.
export function keyFingerprint(key: string): string {
  const text = String(key ?? '');
  let bytes: Uint8Array | null = null;
  if (/^[A-Za-z0-9+/]*={0,2}$/.test(text) && text.length % 4 === 0) {
    try {
      bytes = Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
    } catch {
      bytes = null;
    }
  }
  if (!bytes) return text.slice(0, 16);
  const hex = Array.from(bytes.slice(0, 16), (b) => b.toString(16).padStart(2, '0').toUpperCase()).join('');
  return (hex.match(/.{1,4}/g) ?? []).join(' ');
}

// Whether a channel key is a private one: at least 16 bytes once decoded.
export function isPrivateKey(psk: string | null | undefined): boolean {
  if (typeof psk !== 'string' || psk === '') return false;
  try {
    return atob(psk).length >= 16;
  } catch {
    return false;
  }
}

// A position in degrees from a node's integer fields; none when missing or both 0.
export function positionOf(node: Record<string, any> | null | undefined): { lat: number; lon: number } | null {
  const p = node?.position;
  if (!p || typeof p.latitudeI !== 'number' || typeof p.longitudeI !== 'number') return null;
  if (p.latitudeI === 0 && p.longitudeI === 0) return null;
  return { lat: p.latitudeI * 1e-7, lon: p.longitudeI * 1e-7 };
}

export function roleText(role: string | null | undefined): string {
  return String(role ?? 'CLIENT').toLowerCase().replaceAll('_', ' ');
}
