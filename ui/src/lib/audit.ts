// The safety audit: the connected radio's settings checked against privacy and security rules,
// each failure with the change-queue entries that fix it. It runs on the page's radio picture.
import { cloneJson, type Json } from './json';
import { readSetting, settingChange, type QueueEntry, type RadioPicture } from './settings';

export type Profile = 'community' | 'hardened';
export type Severity = 'high' | 'medium' | 'low';
export type Status = 'ok' | 'fail' | 'review';
export type Goto = { view: string } | { section: string; setting?: string };

export interface AuditState extends RadioPicture {
  metadata?: Json | null;
  link?: string | null;
}

export interface AuditItem {
  id: string;
  title: string;
  problem: string;
  why: string;
  severity: Severity;
  status: Status;
  detail?: string;
  fix?: QueueEntry[];
  noFix?: string;
  goto?: Goto;
}

export const SEVERITY_PILL: Record<Severity, string> = { high: 'Important', medium: 'Recommended', low: 'Good practice' };
export const PROFILE_TEXT: Record<Profile, string> = {
  community: 'Sensible privacy for a neighbourhood or preparedness mesh: private group channels, no exact positions, nothing sent to the internet.',
  hardened: 'For groups who expect to be watched: also no position sharing, every channel private, fewer ways into each radio.',
};

interface Channel {
  index: number;
  role: string;
  settings: Json;
}

function activeChannels(channels: readonly Json[] | undefined): Channel[] {
  return (channels ?? [])
    .map((c) => ({ index: c.index ?? 0, role: c.role ?? 'DISABLED', settings: c.settings ?? {} }))
    .filter((c) => c.role !== 'DISABLED');
}

export function channelName(c: { index: number; settings?: Json }): string {
  return c.settings?.name || (c.index === 0 ? 'Primary' : `Channel ${c.index}`);
}

export function keyLength(psk: unknown): number {
  if (typeof psk !== 'string' || psk === '') return 0;
  try {
    return atob(psk).length;
  } catch {
    return 0;
  }
}
const isPrivate = (c: Channel) => keyLength(c.settings.psk) >= 16;

// True, false, or null when the version text doesn't start with "major.minor".
export function firmwareAtLeast(version: unknown, major: number, minor: number): boolean | null {
  const m = typeof version === 'string' ? /^(\d+)\.(\d+)/.exec(version) : null;
  if (!m) return null;
  const [a, b] = [Number(m[1]), Number(m[2])];
  return a > major || (a === major && b >= minor);
}

type ChannelEdit = [number, (c: Json) => void];

// One queue entry per edited channel, each able to add its edits onto a queued entry.
export function channelFixes(state: AuditState, summary: string, edits: ChannelEdit[]): QueueEntry[] {
  const copies = new Map<number, Channel>();
  const steps = new Map<number, ((c: Json) => void)[]>();
  const active = activeChannels(state.channels);
  for (const [index, edit] of edits) {
    if (!copies.has(index)) {
      const c = active.find((c) => c.index === index);
      if (!c) continue;
      copies.set(index, cloneJson(c));
      steps.set(index, []);
    }
    edit(copies.get(index)!);
    steps.get(index)!.push(edit);
  }
  return [...copies].map(([index, copy]) => ({
    key: `channel:${index}`,
    label: `Channels \u203a ${channelName(copy)}`,
    from: channelName(copy),
    to: copy,
    change: { kind: 'channel', channel: copy },
    summary,
    mutate: (target: Json) => {
      for (const s of steps.get(index)!) s(target);
      return summary;
    },
  }));
}

const setting = (state: AuditState, kind: 'config' | 'module', path: string, value: unknown) => [
  settingChange(kind, path, value, state),
];

const precisionOf = (c: Channel) => Number(c.settings.moduleSettings?.positionPrecision ?? 0);

function setPrecision(value: number) {
  return (c: Json) => {
    c.settings ??= {};
    c.settings.moduleSettings = { ...(c.settings.moduleSettings ?? {}), positionPrecision: value };
  };
}

interface Rule {
  id: string;
  hardenedOnly?: boolean;
  title: string | ((p: Profile) => string);
  problem: string | ((p: Profile) => string);
  why: string | ((p: Profile) => string);
  severity: Severity;
  check: (s: AuditState, p: Profile) => { pass: boolean | null; detail?: string; fix?: QueueEntry[]; noFix?: string; goto?: Goto };
}

const RULES: Rule[] = [
  {
    id: 'firmware',
    title: 'Firmware supports encrypted direct messages',
    problem: 'old firmware without encrypted direct messages',
    why: "Firmware 2.5 and newer encrypts direct messages to the recipient's own key, and fixes known security bugs.",
    severity: 'high',
    check: (s) => {
      const v = s.metadata?.firmwareVersion;
      return {
        pass: firmwareAtLeast(v, 2, 5),
        detail: v ? `This radio runs ${v}.` : undefined,
        noFix: 'Update with Flash firmware.',
        goto: { view: 'flash' },
      };
    },
  },
  {
    id: 'region',
    title: 'Region is set',
    problem: "no region set, so it can't transmit",
    why: "Without a region the radio won't transmit at all. Pick the one for your country so you stay within its rules.",
    severity: 'high',
    check: (s) => {
      const r = readSetting(s, 'config', 'lora.region');
      return { pass: !!r && r !== 'UNSET', noFix: 'Choose your region.', goto: { section: 'config:lora', setting: 'lora.region' } };
    },
  },
  {
    id: 'ham',
    title: 'Licensed (ham) mode is off',
    problem: 'ham mode turns encryption off',
    why: 'Ham mode turns encryption off for everything this radio sends, as amateur radio rules require.',
    severity: 'high',
    check: (s) => ({
      pass: !s.owner?.isLicensed,
      fix: [
        {
          key: 'owner:is_licensed',
          label: 'User \u203a Licensed amateur (ham) mode',
          from: true,
          to: false,
          change: { kind: 'owner', field: 'is_licensed', value: false },
        },
      ],
    }),
  },
  {
    id: 'private-channel',
    title: 'Has a private channel',
    problem: 'no private channel',
    why: "The default channel's key is public: anyone can read it. Group talk belongs on a channel with a random key, shared in person.",
    severity: 'high',
    check: (s) => ({
      pass: activeChannels(s.channels).some(isPrivate),
      detail: 'Every channel uses the public default key, a simple key, or no encryption.',
      noFix: "Add a channel with a new random key, or join your group's by QR code.",
      goto: { section: 'channels' },
    }),
  },
  {
    id: 'weak-channels',
    hardenedOnly: true,
    title: 'No extra channels with public keys',
    problem: 'extra channels with public keys',
    why: 'In Hardened mode, every channel besides the primary should have a private key so nothing is sent in the clear by mistake.',
    severity: 'medium',
    check: (s) => {
      const weak = activeChannels(s.channels).filter((c) => c.index !== 0 && !isPrivate(c));
      return {
        pass: weak.length === 0,
        detail: weak.length ? `Public or no key: ${weak.map(channelName).join(', ')}.` : undefined,
        fix: channelFixes(
          s,
          'removed',
          weak.map((c) => [
            c.index,
            (x: Json) => {
              x.role = 'DISABLED';
              x.settings = {};
            },
          ]),
        ),
      };
    },
  },
  {
    id: 'primary-private',
    hardenedOnly: true,
    title: 'Primary channel is private',
    problem: 'the primary channel is public',
    why: "The primary channel carries node info and telemetry. With a private key, outsiders can't even see who's on your mesh.",
    severity: 'medium',
    check: (s) => ({
      pass: !activeChannels(s.channels).some((c) => c.index === 0 && !isPrivate(c)),
      detail: "Your radio won't hear (or be heard by) the public mesh after this. That's usually the point.",
      noFix: 'Give the primary channel a new random key, then share it with the group in person.',
      goto: { section: 'channels' },
    }),
  },
  {
    id: 'position-precision',
    title: (p) => (p === 'community' ? "Position isn't shared precisely" : "Position isn't shared on any channel"),
    problem: (p) => (p === 'community' ? 'it shares an exact position' : 'position is shared on a channel'),
    why: (p) =>
      p === 'community'
        ? 'Exact positions show where people live and meet. Share at neighbourhood level (about 3 km) at most.'
        : 'Each position broadcast says where you are. In Hardened mode, share position only when you choose to.',
    severity: 'high',
    check: (s, p) => {
      const limit = p === 'community' ? 17 : 1;
      const shared = activeChannels(s.channels).filter((c) => precisionOf(c) >= limit);
      const [summary, value] = p === 'community' ? ['position within ~3 km', 13] : ['position not shared', 0];
      return {
        pass: shared.length === 0,
        detail: shared.length ? `Shared on ${shared.map(channelName).join(', ')}.` : undefined,
        fix: channelFixes(s, summary, shared.map((c) => [c.index, setPrecision(value)])),
      };
    },
  },
  {
    id: 'fixed-position',
    title: 'No fixed position set',
    problem: 'a fixed position is broadcast',
    why: "A fixed position is broadcast like a GPS fix. On a radio kept at home, that's your address.",
    severity: 'medium',
    check: (s) => ({
      pass: readSetting(s, 'config', 'position.fixed_position') !== true,
      noFix: 'Fine on a relay in a public place; otherwise remove it.',
      goto: { section: 'fixed' },
    }),
  },
  {
    id: 'mqtt',
    title: 'MQTT (internet bridge) is off',
    problem: 'MQTT sends traffic to the internet',
    why: "MQTT copies mesh traffic to a server on the internet, outside your group's control.",
    severity: 'high',
    check: (s) => ({ pass: readSetting(s, 'module', 'mqtt.enabled') !== true, fix: setting(s, 'module', 'mqtt.enabled', false) }),
  },
  {
    id: 'map-reporting',
    title: 'Not reporting to public maps',
    problem: 'it reports to public maps',
    why: "Map reporting publishes this radio's name and position on public websites.",
    severity: 'high',
    check: (s) => ({
      pass: readSetting(s, 'module', 'mqtt.map_reporting_enabled') !== true,
      fix: setting(s, 'module', 'mqtt.map_reporting_enabled', false),
    }),
  },
  {
    id: 'uplink',
    title: "Channels aren't bridged to MQTT",
    problem: 'channels are bridged to MQTT',
    why: "Uplink sends a channel's messages to MQTT servers; downlink brings internet traffic in.",
    severity: 'medium',
    check: (s) => {
      const bridged = activeChannels(s.channels).filter((c) => c.settings.uplinkEnabled || c.settings.downlinkEnabled);
      return {
        pass: bridged.length === 0,
        detail: bridged.length ? `Bridged: ${bridged.map(channelName).join(', ')}.` : undefined,
        fix: channelFixes(
          s,
          'MQTT uplink/downlink off',
          bridged.map((c) => [
            c.index,
            (x: Json) => {
              x.settings ??= {};
              x.settings.uplinkEnabled = false;
              x.settings.downlinkEnabled = false;
            },
          ]),
        ),
      };
    },
  },
  {
    id: 'ok-to-mqtt',
    title: "Others' gateways may not upload your messages",
    problem: "others' gateways may upload your messages",
    why: "With \u201cOK to MQTT\u201d on, other people's internet gateways are allowed to upload what you send.",
    severity: 'medium',
    check: (s) => ({
      pass: readSetting(s, 'config', 'lora.config_ok_to_mqtt') !== true,
      fix: setting(s, 'config', 'lora.config_ok_to_mqtt', false),
    }),
  },
  {
    id: 'ignore-mqtt',
    title: 'Ignores traffic from the internet',
    problem: 'it accepts traffic from the internet',
    why: 'Messages that arrived through MQTT can come from anywhere and anyone.',
    severity: 'low',
    check: (s) => ({ pass: readSetting(s, 'config', 'lora.ignore_mqtt') === true, fix: setting(s, 'config', 'lora.ignore_mqtt', true) }),
  },
  {
    id: 'bt-pin',
    title: 'Bluetooth needs a private PIN',
    problem: 'Bluetooth has no private PIN',
    why: 'With no PIN anyone nearby can connect and take over the radio. The usual fixed PIN, 907218, is public knowledge.',
    severity: 'high',
    check: (s) => {
      const enabled = readSetting(s, 'config', 'bluetooth.enabled') === true;
      const mode = readSetting(s, 'config', 'bluetooth.mode');
      const pin = Number(readSetting(s, 'config', 'bluetooth.fixed_pin'));
      const pass = !enabled || mode === 'RANDOM_PIN' || (mode === 'FIXED_PIN' && pin !== 907218 && pin !== 0);
      const overBle = s.link === 'ble';
      return {
        pass,
        detail: mode === 'NO_PIN' ? 'Pairing needs no PIN.' : 'Pairing uses the default PIN 907218.',
        fix: overBle ? undefined : setting(s, 'config', 'bluetooth.mode', 'RANDOM_PIN'),
        noFix: overBle ? 'Vantrel is connected over Bluetooth; change the PIN while connected by USB to avoid losing the link.' : undefined,
        goto: overBle ? { section: 'config:bluetooth', setting: 'bluetooth.mode' } : undefined,
      };
    },
  },
  {
    id: 'debug-log',
    title: 'Debug log API is off',
    problem: 'the debug log API is on',
    why: 'Debug output can include message details and keys.',
    severity: 'medium',
    check: (s) => ({
      pass: readSetting(s, 'config', 'security.debug_log_api_enabled') !== true,
      fix: setting(s, 'config', 'security.debug_log_api_enabled', false),
    }),
  },
  {
    id: 'admin-channel',
    title: 'Legacy admin channel is off',
    problem: 'the legacy admin channel is on',
    why: "The old admin channel lets anyone with that channel's key change this radio's settings. Admin keys are safer.",
    severity: 'medium',
    check: (s) => ({
      pass: readSetting(s, 'config', 'security.admin_channel_enabled') !== true,
      fix: setting(s, 'config', 'security.admin_channel_enabled', false),
    }),
  },
  {
    id: 'names',
    title: "Names don't identify anyone",
    problem: 'names may identify someone',
    why: 'Long and short names are broadcast to everyone in range. Use something generic, not a real name, street or group.',
    severity: 'medium',
    check: (s) => ({
      pass: null,
      detail: s.owner ? `Broadcasting \u201c${s.owner.longName ?? ''}\u201d / \u201c${s.owner.shortName ?? ''}\u201d.` : undefined,
      goto: { section: 'user' },
    }),
  },
  {
    id: 'wifi',
    hardenedOnly: true,
    title: 'WiFi is off',
    problem: 'WiFi is on',
    why: 'Every radio interface is a way in. Leave WiFi off unless this radio is a gateway.',
    severity: 'low',
    check: (s) => {
      const overNet = s.link === 'tcp';
      return {
        pass: readSetting(s, 'config', 'network.wifi_enabled') !== true,
        fix: overNet ? undefined : setting(s, 'config', 'network.wifi_enabled', false),
        noFix: overNet ? 'Vantrel is connected over the network; turning WiFi off would cut the connection.' : undefined,
        goto: overNet ? { section: 'config:network', setting: 'network.wifi_enabled' } : undefined,
      };
    },
  },
  {
    id: 'serial',
    hardenedOnly: true,
    title: 'USB serial console is off on unattended radios',
    problem: 'the USB console is on',
    why: "Over USB there's no password: anyone holding the radio can read its keys. Turn this off on relays and radios you leave somewhere.",
    severity: 'low',
    check: (s) => {
      const overUsb = s.link === 'serial';
      return {
        pass: readSetting(s, 'config', 'security.serial_enabled') === true ? null : true,
        detail: 'Leave it on for radios you carry and manage with Vantrel over USB.',
        fix: overUsb ? undefined : setting(s, 'config', 'security.serial_enabled', false),
        noFix: overUsb ? 'Vantrel is connected over USB; turning this off would cut the connection.' : undefined,
      };
    },
  },
  {
    id: 'admin-key',
    hardenedOnly: true,
    title: 'An admin key is set',
    problem: 'no admin key',
    why: "Lets your group's trusted admin radio manage this one over the air, authenticated, without the legacy admin channel.",
    severity: 'low',
    check: (s) => {
      const keys = readSetting(s, 'config', 'security.admin_key');
      const some = Array.isArray(keys) && keys.some((k) => typeof k === 'string' && k !== '');
      return {
        pass: some ? true : null,
        noFix: "Add the public key of your group's admin radio.",
        goto: { section: 'config:security', setting: 'security.admin_key' },
      };
    },
  },
];

const STATUS_ORDER: Record<Status, number> = { fail: 0, review: 1, ok: 2 };
const SEVERITY_ORDER: Record<Severity, number> = { high: 0, medium: 1, low: 2 };
const pick = <T>(v: T | ((p: Profile) => T), p: Profile) => (typeof v === 'function' ? (v as (p: Profile) => T)(p) : v);

export function runSafetyAudit(state: AuditState, profile: Profile): AuditItem[] {
  const items: AuditItem[] = [];
  for (const rule of RULES) {
    if (rule.hardenedOnly && profile !== 'hardened') continue;
    const r = rule.check(state, profile);
    const status: Status = r.pass === true ? 'ok' : r.pass === false ? 'fail' : 'review';
    const item: AuditItem = {
      id: rule.id,
      title: pick(rule.title, profile),
      problem: pick(rule.problem, profile),
      why: pick(rule.why, profile),
      severity: rule.severity,
      status,
    };
    if (r.detail) item.detail = r.detail;
    if (status !== 'ok' && r.fix && r.fix.length > 0) item.fix = r.fix;
    else if (r.noFix) item.noFix = r.noFix;
    if (r.goto) item.goto = r.goto;
    items.push(item);
  }
  return items
    .map((item, i) => ({ item, i }))
    .sort((a, b) => STATUS_ORDER[a.item.status] - STATUS_ORDER[b.item.status] || SEVERITY_ORDER[a.item.severity] - SEVERITY_ORDER[b.item.severity] || a.i - b.i)
    .map((x) => x.item);
}

export function defaultProfile(passphraseMode: boolean): Profile {
  return passphraseMode ? 'hardened' : 'community';
}

// The connected radio as the audit reads it.
export function auditState(radio: {
  config: Json;
  moduleConfig: Json;
  channels: Json[];
  myNode: Json | null;
  metadata: Json | null;
  target: { kind: string } | null;
}): AuditState {
  return {
    config: radio.config,
    moduleConfig: radio.moduleConfig,
    channels: radio.channels,
    owner: radio.myNode?.user ?? null,
    metadata: radio.metadata,
    link: radio.target?.kind ?? null,
  };
}

// Every entry of the fix is queued under its key.
export function fixQueued(item: AuditItem, has: (key: string) => boolean): boolean {
  return !!item.fix && item.fix.every((e) => has(e.key));
}

// The chat screen's privacy line: the failing high-severity items, or null when there are none.
export function privacyRisks(items: AuditItem[]): { lead: string; problems: string } | null {
  const risks = items.filter((i) => i.status === 'fail' && i.severity === 'high');
  if (risks.length === 0) return null;
  return {
    lead: `${risks.length} privacy ${risks.length === 1 ? 'risk' : 'risks'} on this radio:`,
    problems: `${risks.map((i) => i.problem).join('; ')}.`,
  };
}
