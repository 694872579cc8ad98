// The catalogue of every editable radio and module setting, built once from the catalogue that
// the build generates from our protocol schema (lib/generated/settings-catalogue.json).
import catalogueData from './generated/settings-catalogue.json';
import type { Json } from './json';

export type SettingKind = 'config' | 'module';
export type SettingType = 'bool' | 'string' | 'bytes' | 'float' | 'int' | 'enum' | 'list' | 'unsupported';
export type IntKind = 'int32' | 'uint32' | 'int64' | 'uint64';

export interface SettingChoice {
  name: string;
  label: string;
  help: string;
}

export interface SettingField {
  kind: SettingKind;
  section: string;
  sectionJson: string;
  sectionLabel: string;
  name: string;
  json: string;
  path: string;
  label: string;
  help: string;
  type: SettingType;
  itemType?: SettingType;
  intKind?: IntKind;
  choices: SettingChoice[];
  unit?: string;
  min?: number;
  max?: number;
  deprecated: boolean;
  advanced: boolean;
  diyOnly: boolean;
  keywords: string;
}

export interface SettingSection {
  kind: SettingKind;
  id: string;
  json: string;
  label: string;
  help: string;
  fields: SettingField[];
}

export const SECTION_LABELS: Record<string, string> = {
  device: 'Device',
  position: 'Position',
  power: 'Power',
  network: 'Network',
  display: 'Display',
  lora: 'LoRa',
  bluetooth: 'Bluetooth',
  security: 'Security',
  mqtt: 'MQTT',
  serial: 'Serial',
  external_notification: 'External notification',
  store_forward: 'Store & forward',
  range_test: 'Range test',
  telemetry: 'Telemetry',
  canned_message: 'Canned messages',
  audio: 'Audio',
  remote_hardware: 'Remote hardware',
  neighbor_info: 'Neighbor info',
  ambient_lighting: 'Ambient lighting',
  detection_sensor: 'Detection sensor',
  paxcounter: 'Paxcounter',
  statusmessage: 'Status message',
  tak: 'TAK (team awareness)',
};

const LABEL_ACRONYMS = new Set(
  'gps mqtt tls ip dns ntp lora pin id url led tz ble pa rx tx i2c oled mui psk json sds utc rtttl pax snr rssi gpio tft ttl dfu ota api wifi eth'.split(
    ' ',
  ),
);

// A label from a schema name: sds_secs -> "SDS secs", wifi_psk -> "WiFi PSK".
export function settingLabel(name: string): string {
  const words = name
    .replace(/([a-z])([A-Z])/g, '$1_$2')
    .split('_')
    .filter((w) => w !== '')
    .map((w) => w.toLowerCase());
  const out = words.map((w, i) => {
    if (LABEL_ACRONYMS.has(w)) return w.toUpperCase();
    return i === 0 ? w.charAt(0).toUpperCase() + w.slice(1) : w;
  });
  const first = out.indexOf('WIFI');
  if (first >= 0) out[first] = 'WiFi';
  return out.join(' ');
}

export interface RawChoice {
  name: string;
  label?: string;
  help?: string;
}
export interface RawField {
  name: string;
  json: string;
  type: SettingType;
  itemType?: SettingType;
  intKind?: IntKind;
  choices?: RawChoice[];
  help?: string;
  label?: string;
  description?: string;
  unit?: string;
  min_value?: number;
  max_value?: number;
  keywords?: string;
  deprecated?: boolean;
  deprecated_since?: string;
  admin_only?: boolean;
  diy_only?: boolean;
}
export interface RawSection {
  kind: SettingKind;
  id: string;
  json: string;
  help?: string;
  fields: RawField[];
}

export function buildCatalogue(raw: { sections: RawSection[] }): SettingSection[] {
  return raw.sections.map((s) => {
    const label = SECTION_LABELS[s.id] ?? settingLabel(s.id);
    const fields = s.fields.map(
      (f): SettingField => ({
        kind: s.kind,
        section: s.id,
        sectionJson: s.json,
        sectionLabel: label,
        name: f.name,
        json: f.json,
        path: `${s.id}.${f.name}`,
        label: f.label || settingLabel(f.name),
        help: f.description || f.help || '',
        type: f.type,
        itemType: f.itemType,
        intKind: f.intKind,
        choices: (f.choices ?? []).map((c) => ({ name: c.name, label: c.label || settingLabel(c.name), help: c.help ?? '' })),
        unit: f.unit || undefined,
        min: f.min_value,
        max: f.max_value,
        deprecated: !!f.deprecated || !!f.deprecated_since,
        advanced: !!f.admin_only,
        diyOnly: !!f.diy_only,
        keywords: f.keywords ?? '',
      }),
    );
    return { kind: s.kind, id: s.id, json: s.json, label, help: s.help ?? '', fields };
  });
}

export const SECTIONS: readonly SettingSection[] = buildCatalogue(catalogueData as { sections: RawSection[] });
export const FIELDS: readonly SettingField[] = SECTIONS.flatMap((s) => s.fields);

export function sectionOf(kind: string, id: string): SettingSection | undefined {
  return SECTIONS.find((s) => s.kind === kind && s.id === id);
}

export function findField(kind: string, path: string): SettingField | undefined {
  return FIELDS.find((f) => f.kind === kind && f.path === path);
}

export function settingDefault(f: SettingField): unknown {
  switch (f.type) {
    case 'bool':
      return false;
    case 'int':
    case 'float':
      return 0;
    case 'enum':
      return f.choices[0]?.name ?? '';
    case 'list':
      return [];
    default:
      return '';
  }
}

// The value in protobuf-JSON settings; an absent field is at its default.
export function settingValue(f: SettingField, settings: Json | null | undefined): unknown {
  const v = settings?.[f.sectionJson]?.[f.json];
  return v === undefined || v === null ? settingDefault(f) : v;
}

export interface RadioPicture {
  config?: Json;
  moduleConfig?: Json;
  channels?: Json[];
  owner?: Json | null;
}

export function settingsOf(state: RadioPicture, kind: SettingKind): Json {
  return (kind === 'config' ? state.config : state.moduleConfig) ?? {};
}

export function readSetting(state: RadioPicture, kind: SettingKind, path: string): unknown {
  const f = findField(kind, path);
  return f ? settingValue(f, settingsOf(state, kind)) : undefined;
}

export interface QueueChange {
  kind: string;
  [k: string]: unknown;
}
export interface QueueEntry {
  key: string;
  label: string;
  from: unknown;
  to: unknown;
  change: QueueChange;
  names?: Record<string, string>;
  summary?: string;
  mutate?: (copy: Json) => string;
}

export function choiceNames(f: SettingField): Record<string, string> | undefined {
  return f.type === 'enum' ? Object.fromEntries(f.choices.map((c) => [c.name, c.label])) : undefined;
}

// A change-queue entry for one setting, from the radio's current value.
export function settingChange(kind: SettingKind, path: string, value: unknown, state: RadioPicture): QueueEntry {
  const f = findField(kind, path);
  if (!f) throw new Error(`unknown setting ${path}`);
  return {
    key: `${kind}:${path}`,
    label: `${f.sectionLabel} \u203a ${f.label}`,
    from: settingValue(f, settingsOf(state, kind)),
    to: value,
    change: { kind, section: f.section, field: f.name, value },
    names: choiceNames(f),
  };
}

const SEARCH_LIMIT = 60;
const searchTexts = new Map<SettingField, string>();
function searchText(f: SettingField): string {
  let t = searchTexts.get(f);
  if (t === undefined) {
    t = [f.label, f.path, f.help, f.keywords, f.section].join(' ').toLowerCase();
    searchTexts.set(f, t);
  }
  return t;
}

// Fields whose label, path, help, keywords or section name hold every word, in catalogue order.
export function searchSettings(text: string): SettingField[] {
  const words = text.toLowerCase().split(/\s+/).filter((w) => w !== '');
  if (words.length === 0) return [];
  const out: SettingField[] = [];
  for (const f of FIELDS) {
    const t = searchText(f);
    if (words.every((w) => t.includes(w))) {
      out.push(f);
      if (out.length === SEARCH_LIMIT) break;
    }
  }
  return out;
}

// What a value reads as in a row's menu and hints.
export function valueText(f: SettingField, v: unknown): string {
  if (f.type === 'enum') return f.choices.find((c) => c.name === v)?.label ?? String(v);
  if (typeof v === 'boolean') return v ? 'on' : 'off';
  if (Array.isArray(v)) return v.join(', ');
  return String(v ?? '');
}

// A number input's text as the value to queue: undefined queues nothing.
export function numberFromInput(f: SettingField, text: string): number | undefined {
  const t = text.trim();
  if (t === '') return 0;
  if (f.type === 'int') {
    if (!/^[+-]?\d+$/.test(t)) return undefined;
    return parseInt(t, 10);
  }
  const n = Number(t);
  return Number.isFinite(n) ? n : undefined;
}

const INT_RANGES: Record<IntKind, [string, string]> = {
  int32: ['-2147483648', '2147483647'],
  uint32: ['0', '4294967295'],
  int64: ['-9223372036854775808', '9223372036854775807'],
  uint64: ['0', '18446744073709551615'],
};

export interface SettingRange {
  whole: boolean;
  min?: number;
  max?: number;
  text: string; // "a whole number from 0 to 7"
}

// The values a number setting may take: the schema's limits where it sets them, else the range
// of the field's integer kind. The core checks the same table before anything is sent.
export function settingRange(f: SettingField): SettingRange | undefined {
  const numeric = f.type === 'int' || f.type === 'float' || (f.type === 'list' && f.itemType === 'int');
  if (!numeric) return undefined;
  const whole = f.type !== 'float';
  const kind = f.intKind ? INT_RANGES[f.intKind] : undefined;
  const minText = f.min !== undefined ? String(f.min) : kind?.[0];
  const maxText = f.max !== undefined ? String(f.max) : kind?.[1];
  if (minText === undefined && maxText === undefined) return whole ? { whole, text: 'a whole number' } : undefined;
  const what = whole ? 'a whole number' : 'a number';
  const text =
    minText !== undefined && maxText !== undefined
      ? `${what} from ${minText} to ${maxText}`
      : minText !== undefined
        ? `${what} of at least ${minText}`
        : `${what} of at most ${maxText}`;
  return { whole, min: minText === undefined ? undefined : Number(minText), max: maxText === undefined ? undefined : Number(maxText), text };
}

function outside(r: SettingRange, v: unknown): boolean {
  const n = typeof v === 'string' && v.trim() !== '' ? Number(v) : v;
  if (typeof n !== 'number' || !Number.isFinite(n)) return true;
  if (r.whole && !Number.isInteger(n)) return true;
  return (r.min !== undefined && n < r.min) || (r.max !== undefined && n > r.max);
}

// Why a value can't be sent for this setting ("Hop limit must be a whole number from 0 to 7."),
// or undefined when it can.
export function settingProblem(f: SettingField, v: unknown): string | undefined {
  const r = settingRange(f);
  if (!r) return undefined;
  const bad = f.type === 'list' ? (Array.isArray(v) ? v.some((x) => outside(r, x)) : false) : outside(r, v);
  if (!bad) return undefined;
  return f.type === 'list' ? `Each of ${f.label} must be ${r.text}.` : `${f.label} must be ${r.text}.`;
}

// The problem of a queued change's value, for the kinds that name one setting.
export function changeProblem(change: QueueChange): string | undefined {
  if (change.kind !== 'config' && change.kind !== 'module') return undefined;
  const f = FIELDS.find((x) => x.kind === change.kind && x.section === change.section && x.name === change.field);
  if (!f) return undefined;
  const problem = settingProblem(f, change.value);
  return problem && `${f.sectionLabel} \u203a ${problem}`;
}

const PRESET_FIELDS = new Set(['lora.bandwidth', 'lora.spread_factor', 'lora.coding_rate']);
export const PRESET_LOCK_TEXT = 'Set by the modem preset while "Use preset" is on. Turn it off to set this by hand.';

// Why a setting can't be edited right now: the radio settings a preset decides while "Use
// preset" (shown value `usePreset`) is on.
export function settingLock(f: SettingField, usePreset: unknown): string | undefined {
  return f.kind === 'config' && PRESET_FIELDS.has(f.path) && usePreset === true ? PRESET_LOCK_TEXT : undefined;
}

// A comma-separated list input as the list to queue.
export function listFromInput(f: SettingField, text: string): unknown[] {
  const pieces = text
    .split(',')
    .map((p) => p.trim())
    .filter((p) => p !== '');
  return f.itemType === 'int' ? pieces.map((p) => Number(p)) : pieces;
}
