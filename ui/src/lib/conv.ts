// Conversation keys: "ch:<channel index>" for a channel, "dm:<node number>" for a direct
// conversation; the one writer and the one reader.
export type ConvKey = string;

export const channelConv = (index: number): ConvKey => `ch:${index}`;
export const dmConv = (num: number): ConvKey => `dm:${num >>> 0}`;
export const isDm = (conv: ConvKey) => conv.startsWith('dm:');

// The partner of a direct conversation, or null for a channel.
export function partnerOf(conv: ConvKey): number | null {
  return isDm(conv) ? Number(conv.slice(3)) >>> 0 : null;
}

// The channel index of a channel conversation, or null for a direct one.
export function channelIndexOf(conv: ConvKey): number | null {
  return isDm(conv) ? null : Number(conv.slice(3)) || 0;
}
