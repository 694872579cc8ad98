// How a conversation's thread is laid out: reactions grouped under their message, day
// separators, runs of messages from one sender, reply quotes and which status lines show.
import type { StoredMessage } from './chat.svelte';
import { isDm } from './conv';

export interface ReactionChip {
  emoji: string;
  count: number;
  mine: boolean;
}
export interface ThreadRow {
  msg: StoredMessage;
  day: string | null; // the separator before it, if any
  continues: boolean;
  quote: { who: string; text: string } | null;
  showStatus: boolean;
}

export const GROUP_MS = 300_000;
export const QUOTE_CHARS = 80;
export const REACTIONS = ['👍', '❤️', '😂', '🙏', '✅', '❓'];

export const STATUS_TEXT: Record<string, string> = {
  sending: 'Waiting for the mesh…',
  sent: 'Repeated by the mesh',
  unconfirmed: 'Not confirmed',
  delivered: 'Delivered',
  failed: 'Not sent',
};

export function reactionSummary(list: readonly StoredMessage[]): Map<number, ReactionChip[]> {
  const out = new Map<number, ReactionChip[]>();
  for (const m of list) {
    if (!m.emoji) continue;
    let chips = out.get(m.replyId);
    if (!chips) out.set(m.replyId, (chips = []));
    const chip = chips.find((c) => c.emoji === m.text);
    if (chip) {
      chip.count += 1;
      chip.mine ||= m.outgoing;
    } else chips.push({ emoji: m.text, count: 1, mine: m.outgoing });
  }
  return out;
}

const dayStart = (t: number) => {
  const d = new Date(t);
  d.setHours(0, 0, 0, 0);
  return d.getTime();
};
export const sameDay = (a: number, b: number) => dayStart(a) === dayStart(b);

export function dayLabel(t: number, now: number, locale?: string): string {
  if (sameDay(t, now)) return 'Today';
  if (sameDay(t, now - 86_400_000)) return 'Yesterday';
  return new Date(t).toLocaleDateString(locale, { weekday: 'long', month: 'long', day: 'numeric' });
}

export function quoteText(text: string): string {
  const chars = Array.from(text);
  return chars.length > QUOTE_CHARS ? chars.slice(0, QUOTE_CHARS).join('') + '…' : text;
}

export function threadRows(
  list: readonly StoredMessage[],
  now: number,
  name: (num: number) => string,
  locale?: string,
): ThreadRow[] {
  const shown = list.filter((m) => !m.emoji);
  const byPacket = new Map<number, StoredMessage>();
  for (const m of list) if (m.packetId) byPacket.set(m.packetId, m);
  let newestOut = -1;
  for (let i = shown.length - 1; i >= 0; i--)
    if (shown[i].outgoing) {
      newestOut = i;
      break;
    }
  return shown.map((msg, i) => {
    const prev = i > 0 ? shown[i - 1] : null;
    const newDay = !prev || !sameDay(prev.time, msg.time);
    const continues =
      !!prev && !newDay && prev.fromNode === msg.fromNode && prev.outgoing === msg.outgoing && msg.time - prev.time < GROUP_MS;
    const quoted = msg.replyId ? byPacket.get(msg.replyId) : undefined;
    return {
      msg,
      day: newDay ? dayLabel(msg.time, now, locale) : null,
      continues,
      quote: quoted ? { who: quoted.outgoing ? 'You' : name(quoted.fromNode), text: quoteText(quoted.text) } : null,
      showStatus: msg.outgoing && (i === newestOut || msg.status === 'failed' || msg.status === 'sending'),
    };
  });
}

// Hour and minute today, else the short month and day.
export function listTime(t: number, now: number, locale?: string): string {
  const d = new Date(t);
  return sameDay(t, now)
    ? d.toLocaleTimeString(locale, { hour: '2-digit', minute: '2-digit' })
    : d.toLocaleDateString(locale, { month: 'short', day: 'numeric' });
}

export function previewText(m: StoredMessage | null, shortName: (num: number) => string): string {
  if (!m) return 'Nothing yet';
  if (m.outgoing) return `You: ${m.text}`;
  if (!isDm(m.conv)) return `${shortName(m.fromNode)}: ${m.text}`;
  return m.text;
}
