// The Flash firmware screen's rules: which radio and board are chosen, which builds a release
// offers for it, whether flashing may start, and how the job's events read as six steps.
import type { BoardFamily, DeviceEntry, KnownBoard, ProbeState, RadioIdentity, ReleaseTarget, SerialDevice } from './api';
import type { HardwareEntry } from './naming';

export type Family = BoardFamily;
export const CHIP_NAMES: Record<Family, string> = { esp32: 'ESP32', nrf52: 'nRF52840', rp2040: 'RP2040 / RP2350', unknown: 'Unknown chip' };

export const STEPS = [
  ['prepare', 'Get firmware'],
  ['backup', 'Back up settings'],
  ['bootloader', 'Enter update mode'],
  ['write', 'Write firmware'],
  ['reboot', 'Restart'],
  ['verify', "Check it's running"],
] as const;

export interface FlashEvent {
  stage: string;
  message: string;
  percent?: number | null;
  instructions?: string[] | null;
}

export type Board = HardwareEntry & { platformioTarget?: string; architecture?: string; activelySupported?: boolean; hwModel?: number };

export const archFamily = (architecture: string | undefined): Family => {
  const a = String(architecture ?? '');
  return a.startsWith('esp32') ? 'esp32' : a.startsWith('nrf52') ? 'nrf52' : a.startsWith('rp2') ? 'rp2040' : 'unknown';
};

const onlyAlnum = (s: unknown) => String(s ?? '').toLowerCase().replace(/[^a-z0-9]/g, '');

// A serial port whose probe got a Meshtastic answer, with the radio's identity.
export type MeshtasticPort = SerialDevice & { probe: Extract<ProbeState, { state: 'meshtastic' }> };
export const answersAsMeshtastic = (d: DeviceEntry | undefined): d is MeshtasticPort => d?.kind === 'serial' && d.probe?.state === 'meshtastic';

// The radio as the screen may select it: a device, or "wifi" only while connected over TCP.
export function selectedDevice(key: string | null, devices: readonly DeviceEntry[]): DeviceEntry | undefined {
  return devices.find((d) => d.key === key);
}

// The firmware a radio must run to take an update over WiFi, as its card says.
export const WIFI_FIRMWARE = [2, 7, 18] as const;
export function wifiFirmware(version: unknown): boolean {
  const m = typeof version === 'string' ? /^(\d+)\.(\d+)\.(\d+)/.exec(version) : null;
  if (!m) return false;
  const got = m.slice(1, 4).map(Number);
  const at = got.findIndex((n, i) => n !== WIFI_FIRMWARE[i]);
  return at < 0 || got[at] > WIFI_FIRMWARE[at];
}

// What to select when the selection is gone: the first device, else WiFi when connected by
// network to a radio whose firmware can take an update that way.
export function fallbackSelection(key: string | null, devices: readonly DeviceEntry[], tcpReady: boolean, firmware: unknown = null): string | null {
  if (key === 'bluetooth' || (key === 'wifi' && tcpReady) || selectedDevice(key, devices)) return key;
  return devices[0]?.key ?? (tcpReady && wifiFirmware(firmware) ? 'wifi' : null);
}

// How the connected radio is linked ("tcp", "ble", "serial"), or null while none is ready.
export type Link = string | null;
// WiFi and Bluetooth are the connected radio only while it is linked that way; Bluetooth
// otherwise is some nRF52 radio in update mode, which the own node says nothing about.
const isConnectedRadio = (key: string | null, link: Link) => (key === 'wifi' && link === 'tcp') || (key === 'bluetooth' && link === 'ble');

export function chipFamily(key: string | null, devices: readonly DeviceEntry[]): Family {
  if (key === 'wifi') return 'esp32';
  if (key === 'bluetooth') return 'nrf52';
  const d = selectedDevice(key, devices);
  const f = d?.kind === 'serial' ? d.guess?.family : d?.family;
  return f === 'esp32' || f === 'nrf52' || f === 'rp2040' ? f : 'unknown';
}

export function detectBoard(key: string | null, devices: readonly DeviceEntry[], hardware: readonly Board[], ownHwModel: unknown, link: Link = null): Board | null {
  const bySlug = (slug: unknown) => (slug ? (hardware.find((h) => h.hwModelSlug === slug) ?? null) : null);
  const byTarget = (t: unknown) => (t ? (hardware.find((h) => h.platformioTarget === t) ?? null) : null);
  if (key === 'wifi' || key === 'bluetooth') return isConnectedRadio(key, link) ? bySlug(ownHwModel) : null;
  const d = selectedDevice(key, devices);
  if (!d) return null;
  if (d.kind === 'serial') {
    const id: RadioIdentity | KnownBoard | null = answersAsMeshtastic(d) ? d.probe.identity : (d.known ?? null);
    return id ? (byTarget(id.pioEnv) ?? bySlug(id.hwModel)) : null;
  }
  if (d.kind === 'uf2Drive') {
    const drive = onlyAlnum([d.boardId, d.model, d.label].join(' '));
    const candidates = hardware.filter((h) => !String(h.architecture ?? '').startsWith('esp32'));
    return (
      candidates.find((h) => onlyAlnum(h.platformioTarget) !== '' && drive.includes(onlyAlnum(h.platformioTarget))) ??
      candidates.find((h) => onlyAlnum(h.hwModelSlug) !== '' && drive.includes(onlyAlnum(h.hwModelSlug))) ??
      null
    );
  }
  return null;
}

// The board picker: boards of the chip family matching the search, supported boards first.
export function pickerList(hardware: readonly Board[], family: Family, search: string): Board[] {
  const q = search.trim().toLowerCase();
  return hardware
    .filter((h) => family === 'unknown' || archFamily(h.architecture) === family)
    .filter((h) => `${h.displayName ?? ''} ${h.platformioTarget ?? ''}`.toLowerCase().includes(q))
    .sort((a, b) => Number(!!b.activelySupported) - Number(!!a.activelySupported) || String(a.displayName).localeCompare(String(b.displayName)));
}

export const VARIANTS = [
  ['', 'Standard screen'],
  ['-tft', 'Touch interface (MUI)'],
  ['-inkhud', 'InkHUD (e-paper)'],
] as const;

// The builds a release has for a board; null while the targets are unknown.
export function variantsFor(target: string | undefined, targets: readonly ReleaseTarget[] | null): (typeof VARIANTS)[number][] | null {
  if (!targets || !target) return null;
  const boards = new Set(targets.map((t) => t.board));
  return VARIANTS.filter(([suffix]) => boards.has(target + suffix));
}

export interface FlashChoice {
  key: string | null;
  devices: readonly DeviceEntry[];
  tcpReady: boolean;
  source: 'release' | 'file' | null;
  file: string | null;
  release: string | null;
  board: Board | null;
  variants: readonly unknown[] | null;
  mode: 'update' | 'full';
}

export function flashAllowed(c: FlashChoice): boolean {
  const d = selectedDevice(c.key, c.devices);
  const wireless = (c.key === 'wifi' && c.tcpReady) || c.key === 'bluetooth';
  if (!d && !wireless) return false;
  if (c.source === null) return false;
  if (c.source === 'file' && !c.file) return false;
  if (c.source === 'release' && (!c.release || !c.board || (c.variants !== null && c.variants.length === 0))) return false;
  if (d?.kind === 'uf2Drive' && d.family === 'esp32') return false;
  if (wireless && c.mode === 'full') return false;
  return true;
}

// A radio running Meshtastic on a USB port: one answering on its port, or the one this program
// holds. Updates over WiFi and Bluetooth keep the settings and take no backup.
export function backupPossible(key: string | null, devices: readonly DeviceEntry[]): boolean {
  const d = selectedDevice(key, devices);
  return d?.kind === 'serial' && (d.probe?.state === 'meshtastic' || d.probe?.state === 'inUse');
}

export type StepState = 'failed' | 'skipped' | 'done' | 'active' | 'pending';

// How each of the six steps shows, from the events so far.
export function stepStates(events: readonly FlashEvent[], finished: boolean, failed: boolean): { id: string; name: string; state: StepState; after: boolean }[] {
  const seen = new Set(events.map((e) => (e.stage === 'manual' ? 'bootloader' : e.stage)));
  let current = -1;
  STEPS.forEach(([id], i) => seen.has(id) && (current = i));
  return STEPS.map(([id, name], i) => {
    let state: StepState;
    if (i === current && failed) state = 'failed';
    else if (!seen.has(id) && (i < current || finished)) state = 'skipped';
    else if (seen.has(id) && (i < current || finished)) state = 'done';
    else if (i === current) state = 'active';
    else state = 'pending';
    return { id, name, state, after: i > current };
  });
}

// What a screen reader hears of the steps: only the one in progress, or the one that failed;
// nothing once the job is done (its outcome says that).
export function stepNews(steps: readonly { name: string; state: StepState }[]): string {
  const st = steps.find((x) => x.state === 'active' || x.state === 'failed');
  return st ? `${st.name}: ${st.state === 'failed' ? 'failed' : 'in progress'}` : '';
}

export function detailLines(events: readonly FlashEvent[]): string[] {
  const out: string[] = [];
  events.forEach((e, i) => {
    if (i > 0 && events[i - 1].message === e.message) return;
    out.push(`[${e.stage}] ${e.message}`);
  });
  return out;
}

export function deviceLabel(d: DeviceEntry): string {
  if (d.kind === 'uf2Drive') return `${d.model || d.label} · update drive`;
  const name = answersAsMeshtastic(d) ? d.probe.identity?.longName || 'Meshtastic radio' : d.usb?.product || d.guess?.bridge || 'USB device';
  return `${name} · ${d.port}`;
}
