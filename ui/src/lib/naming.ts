// Names the screens show for connections, boards and firmware.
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
  if (target.kind === 'tcp') return `Network · ${target.host}`;
  return `Bluetooth · ${(target as { name?: string }).name ?? ''}`;
}

export function hardwareName(model: string | null | undefined, list: readonly HardwareEntry[]): string {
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
