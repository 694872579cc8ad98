// What the Diagnostics screen computes from the core's answers: finding order, outcome words,
// the connection test's plan text and time estimate, the history table's numbers, the file name
// of a diagnostic file and the radio-log recording.
import type { ConnTestPacket, ConnTestStep, Finding } from './api';
import { BROADCAST } from './delivery';
import type { Json } from './json';
import type { LogEntry } from './radio.svelte';
import { countText, plural } from './plural';

const LEVEL_ORDER: Record<string, number> = { problem: 0, warn: 1, info: 2, ok: 3 };

// Problems first, then warnings, information and what is fine; the order within a level kept.
export function sortFindings<T extends Pick<Finding, 'level'>>(list: readonly T[]): T[] {
  return list
    .map((f, i) => [f, i] as const)
    .sort((a, b) => (LEVEL_ORDER[a[0].level] ?? 4) - (LEVEL_ORDER[b[0].level] ?? 4) || a[1] - b[1])
    .map(([f]) => f);
}

const OUTCOMES: Record<string, string> = {
  confirmed: 'Confirmed',
  repeated: 'Passed on, no answer',
  failed: 'Failed',
  unconfirmed: 'No answer',
  waiting: 'No answer yet',
};
export const outcomeWord = (code: string) => OUTCOMES[code] ?? code;


// How long a connection test may take, in seconds: the traceroute's two ways, then each packet
// with its hops, twice as many with a comparison channel.
export function testEstimate(hopLimit: number | null | undefined, packets: number, channel: boolean): number {
  const h = typeof hopLimit === 'number' && hopLimit >= 0 ? hopLimit : 3;
  return 30 + 10 * h + packets * (22 + 8 * h) * (channel ? 2 : 1);
}

export function planText(packets: number, name: string, channelName: string | null): string {
  return (
    `This transmits: one traceroute (the way there and back), then ${packets} small test ${plural(packets, 'packet')} that ${name}'s radio must acknowledge` +
    (channelName !== null ? `, and as many on ${channelName}` : '')
  );
}

export function estimateText(seconds: number): string {
  const minutes = Math.ceil(seconds / 60);
  return `Test packets go to a private port, so they don't show in anyone's chat. It takes up to about ${minutes} ${seconds > 60 ? 'minutes' : 'minute'}.`;
}

function base64Length(text: string): number {
  try {
    return atob(text.replace(/-/g, '+').replace(/_/g, '/')).length;
  } catch {
    return 0;
  }
}

// Channels a comparison may use: enabled, with a key of at least 16 bytes of their own.
export function privateChannels(channels: readonly Json[]): { index: number; name: string }[] {
  return channels
    .filter((c) => c.role && c.role !== 'DISABLED' && base64Length(String(c.settings?.psk ?? '')) >= 16)
    .map((c) => ({ index: c.index ?? 0, name: c.settings?.name || `Channel ${c.index ?? 0}` }));
}

// The progress line for a "connTest" event, or null for a step that leaves the line as it is.
export function stepText(ev: ConnTestStep): string | null {
  if (ev.step === 'trace') return 'Traceroute: asking the way there and back…';
  if (ev.step === 'packet') return `Test packet ${ev.i} of ${ev.of}…`;
  if (ev.step === 'channel') return `Channel packet ${ev.i} of ${ev.of}…`;
  return null;
}

export interface PacketLine {
  label: string;
  word: string;
  tone: 'ok' | 'bad' | 'warn';
  timing: string;
}

// One line per test packet, direct ones first; each group numbered from 1.
export function packetLines(direct: readonly ConnTestPacket[], channel: readonly ConnTestPacket[]): PacketLine[] {
  const counts = { Direct: 0, Channel: 0 };
  return [...direct, ...channel].map((p) => {
    const group = p.to === BROADCAST ? 'Channel' : 'Direct';
    const n = ++counts[group];
    const word = outcomeWord(p.outcome) + (p.code ? ` (${p.code})` : '');
    const parts: string[] = [];
    if (typeof p.ms === 'number') parts.push(`${(p.ms / 1000).toFixed(1)} s`);
    if (typeof p.hops === 'number') parts.push(countText(p.hops, 'hop'));
    return { label: `${group} ${n}`, word, tone: p.outcome === 'confirmed' ? 'ok' : p.outcome === 'failed' ? 'bad' : 'warn', timing: parts.join(', ') };
  });
}

export interface Tally {
  sent: number;
  confirmed: number;
  unconfirmed: number;
  failed: number;
}

// The confirmed share of the answered messages, or null when none was answered.
export function confirmedPercent(t: Tally): number | null {
  const answered = t.confirmed + t.unconfirmed + t.failed;
  return answered > 0 ? Math.round((t.confirmed * 100) / answered) : null;
}

export function dayBar(sent: number, confirmed: number): { height: number; tone: 'ok' | 'bad' | 'warn' } {
  return {
    height: Math.max(4, Math.min(16, 4 + 2 * sent)),
    tone: confirmed >= sent ? 'ok' : confirmed === 0 ? 'bad' : 'warn',
  };
}

// A name as part of a file name: letters, digits, underscore, hyphen and blanks kept, blanks
// turned into hyphens.
export function slug(name: string): string {
  const kept = name.replace(/[^\p{L}\p{N}_\- ]/gu, '').trim().replace(/\s+/g, '-');
  return kept === '' ? 'radio' : kept;
}

export const diagFileName = (mine: string, theirs: string) => `vantrel-diagnostics-${slug(mine)}-for-${slug(theirs)}.json`;

export const DIAG_FILTER = [{ name: 'Vantrel diagnostics', extensions: ['json'] }];

export const RECENT_LOG_MS = 120_000;

// The radio's log lines within a recording, each marked when it names one of my packets.
export function recordedLines(log: readonly LogEntry[], start: number, end: number, myPackets: readonly number[]): { line: LogEntry; mine: boolean }[] {
  const ids = myPackets.map((p) => (p >>> 0).toString(16).padStart(8, '0'));
  return log
    .filter((l) => l.source === 'radio' && l.t >= start && l.t <= end)
    .map((line) => {
      const text = line.text.toLowerCase();
      return { line, mine: ids.some((id) => text.includes(id)) };
    });
}

// Packet ids of my chat messages sent no earlier than 5 s before the recording began.
export function myPacketIds(messages: readonly { outgoing: boolean; time: number; packetId: number }[], start: number): number[] {
  return messages.filter((m) => m.outgoing && m.time >= start - 5000 && m.packetId).map((m) => m.packetId);
}

export type FixStep = { kind: 'none' } | { kind: 'test' } | { kind: 'radioTab' } | { kind: 'call'; first?: string; run: () => Promise<string> };

// What a finding's fix does: open the test panel or the This radio tab, or call the core and
// word its answer. Only "radioCheck" works without a chosen node.
export function fixStep(
  code: string | null,
  node: number | null,
  api: { exchangeKeys(n: number): Promise<boolean>; nodeAction(n: number, a: string): Promise<unknown>; acceptKey(n: number): Promise<unknown> },
): FixStep {
  if (code === 'radioCheck') return { kind: 'radioTab' };
  if (!code || node === null) return { kind: 'none' };
  switch (code) {
    case 'testConnection':
      return { kind: 'test' };
    case 'exchangeKeys':
      return {
        kind: 'call',
        first: 'Sending your node info and asking for theirs…',
        run: async () =>
          (await api.exchangeKeys(node))
            ? 'They answered with their node info: keys exchanged.'
            : 'Sent yours; no answer from them yet. Their key arrives with their next node info.',
      };
    case 'favourite':
      return { kind: 'call', run: async () => (await api.nodeAction(node, 'favorite'), 'Favourited on your radio. Ask them to favourite you too.') };
    case 'acceptKey':
      return { kind: 'call', run: async () => (await api.acceptKey(node), 'Accepted.') };
    default:
      return { kind: 'none' };
  }
}
