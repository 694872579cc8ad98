// The delivery report's wording: each reported event as a sentence about the packet.

// What happened to a sent packet, as the core names it (`make test` compares this list with the
// core's, `vantrel-dev delivery-kinds`).
export type DeliveryEventKind =
  | 'handed'
  | 'sendFailed'
  | 'queued'
  | 'transmitted'
  | 'retry'
  | 'refused'
  | 'relayHeard'
  | 'repeated'
  | 'ack'
  | 'confirmed'
  | 'error'
  | 'noConfirmation';
export interface DeliveryEvent {
  t: number;
  kind: DeliveryEventKind;
  max?: number;
  free?: number;
  code?: string | number;
  snr?: number;
  via?: number;
  relay?: number;
  by?: number;
  hops?: number;
  detail?: string;
}
export interface DeliveryRecord {
  packetId: number;
  fromNode: number;
  toNode: number;
  time: number;
  hopLimit: number;
  pki: boolean;
  events: DeliveryEvent[];
}
export interface Verdict {
  outcome: string;
  title: string;
  detail: string;
  causes: string[];
  steps: { action: string; label: string }[];
}
export interface DeliveryReply {
  delivery: DeliveryRecord;
  verdict: Verdict;
}

export const BROADCAST = 0xffffffff;

const known = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

export function relayName(ev: DeliveryEvent, name: (num: number) => string): string {
  if (known(ev.via)) return name(ev.via);
  return 'a radio whose ID ends in ' + ((ev.relay ?? 0) & 0xff).toString(16).padStart(2, '0');
}

export function eventText(ev: DeliveryEvent, rec: DeliveryRecord, name: (num: number) => string): string {
  const who = (n: number | undefined) => (!known(n) ? '' : n === rec.fromNode ? 'your radio' : name(n));
  switch (ev.kind) {
    case 'handed':
      return 'Vantrel gave it to your radio';
    case 'queued':
      return 'Your radio queued it' + (known(ev.max) ? ` (${ev.max - (ev.free ?? 0)} of ${ev.max} places in use)` : '');
    case 'transmitted':
      return 'Your radio transmitted it';
    case 'retry':
      return 'Your radio transmitted it again';
    case 'refused':
      return `Your radio refused it (code ${ev.code ?? ''})`;
    case 'relayHeard':
      return `Your radio heard ${relayName(ev, name)} pass it on` + (known(ev.snr) ? ` (at ${ev.snr.toFixed(1)} dB)` : '');
    case 'repeated':
      return rec.events.some((e) => e.kind === 'relayHeard')
        ? 'Your radio counted that as passed on'
        : 'Your radio heard another radio pass it on';
    case 'confirmed': {
      let text = `${known(ev.by) ? name(ev.by) : ''} confirmed it arrived`;
      if (known(ev.hops)) text += ev.hops === 1 ? ' (1 hop)' : ` (${ev.hops} hops)`;
      if (known(ev.hops) && ev.hops !== 0 && known(ev.relay) && ev.relay !== 0) text += `; the answer came through ${relayName(ev, name)}`;
      if (known(ev.snr)) text += `, heard at ${ev.snr.toFixed(1)} dB`;
      return text;
    }
    case 'ack':
      return `${who(ev.by)} acknowledged it`;
    case 'error':
      return `${who(ev.by)} reported ${ev.code ?? ''}`;
    case 'noConfirmation':
      return ev.detail === 'noRepeat' ? 'Your radio gave up: nobody repeated it' : 'Still no confirmation: Vantrel stopped waiting';
    case 'sendFailed':
      return "Couldn't reach your radio" + (ev.detail ? `: ${ev.detail}` : '');
    default:
      // A kind of a record that a newer Vantrel wrote: its name as the core sent it.
      return String(ev.kind);
  }
}

export function eventTime(ev: DeliveryEvent, rec: DeliveryRecord): string {
  return `+${((ev.t - rec.time) / 1000).toFixed(1)} s`;
}

export function relayNote(rec: DeliveryRecord): boolean {
  return rec.events.some((e) => e.kind === 'repeated') && !rec.events.some((e) => e.kind === 'relayHeard');
}

export function footerText(rec: DeliveryRecord): string {
  const kind =
    rec.toNode === BROADCAST
      ? 'Channel message'
      : rec.pki
        ? 'Direct message, end-to-end encrypted'
        : 'Direct message, encrypted with the channel key (no key for them yet)';
  return `${kind} · up to ${rec.hopLimit} hops · packet ${(rec.packetId >>> 0).toString(16).padStart(8, '0')}`;
}

