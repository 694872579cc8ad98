import { describe, expect, it } from 'vitest';
import type { StoredMessage } from './chat.svelte';
import { previewText, quoteText, reactionSummary, threadRows } from './thread';

let nextId = 1;
const msg = (over: Partial<StoredMessage>): StoredMessage => ({
  id: nextId++, conv: 'ch:0', packetId: nextId * 10, fromNode: 5, toNode: 0xffffffff, text: 't', time: 0,
  outgoing: false, status: 'sent', error: null, replyId: 0, emoji: false, ...over,
});
const at = (h: number, m: number, day = 10) => new Date(2026, 5, day, h, m).getTime();
const name = (n: number) => `N${n}`;

describe('thread layout', () => {
  it('groups a sender within five minutes and the same day', () => {
    const times = [at(23, 20), at(23, 24), at(23, 28), at(23, 32), at(23, 36), at(23, 40), at(23, 46), at(0, 1, 11)];
    const rows = threadRows(times.map((time) => msg({ time })), at(12, 0, 11), name);
    expect(rows.map((r) => r.continues)).toEqual([false, true, true, true, true, true, false, false]);
    expect(rows.map((r) => r.day)).toEqual(['Yesterday', null, null, null, null, null, null, 'Today']);
  });

  it('a change of sender or direction starts a group', () => {
    const rows = threadRows([msg({ time: 1 }), msg({ time: 2, fromNode: 6 }), msg({ time: 3, fromNode: 6, outgoing: true })], 10, name);
    expect(rows.map((r) => r.continues)).toEqual([false, false, false]);
  });

  it('quotes only loaded messages, reactions included, cut at 80 characters', () => {
    const long = msg({ packetId: 500, text: 'é'.repeat(81) });
    const mine = msg({ packetId: 501, text: 'me', outgoing: true });
    const reaction = msg({ packetId: 502, text: '👍', emoji: true, replyId: 500 });
    const rows = threadRows([long, mine, reaction, msg({ replyId: 500 }), msg({ replyId: 501 }), msg({ replyId: 502 }), msg({ replyId: 999 })], 0, name);
    expect(rows.map((r) => r.quote)).toEqual([
      null, null,
      { who: 'N5', text: 'é'.repeat(80) + '…' },
      { who: 'You', text: 'me' },
      { who: 'N5', text: '👍' },
      null,
    ]);
    expect(quoteText('x'.repeat(80))).toBe('x'.repeat(80));
  });

  it('shows the status of the newest outgoing message and of failed or sending ones', () => {
    const list = [
      msg({ outgoing: true, status: 'failed' }), msg({ outgoing: true, status: 'delivered' }), msg({ outgoing: true, status: 'sending' }),
      msg({ outgoing: true, status: 'sent' }), msg({ outgoing: true, status: 'unconfirmed' }), msg({ outgoing: false }),
    ];
    expect(threadRows(list, 0, name).map((r) => r.showStatus)).toEqual([true, false, true, false, true, false]);
  });

  it('sums reactions per message and emoji in order of first appearance', () => {
    const r = reactionSummary([
      msg({ emoji: true, replyId: 7, text: '👍' }), msg({ emoji: true, replyId: 7, text: '❤️', outgoing: true }),
      msg({ emoji: true, replyId: 7, text: '👍' }), msg({ emoji: true, replyId: 8, text: '👍' }), msg({ replyId: 7, text: 'not a reaction' }),
    ]);
    expect(r.get(7)).toEqual([{ emoji: '👍', count: 2, mine: false }, { emoji: '❤️', count: 1, mine: true }]);
    expect(r.get(8)).toEqual([{ emoji: '👍', count: 1, mine: false }]);
  });

  it.each([
    [null, 'Nothing yet'],
    [msg({ outgoing: true, text: 'a' }), 'You: a'],
    [msg({ text: 'b' }), 'N5: b'],
    [msg({ conv: 'dm:5', text: 'c' }), 'c'],
  ])('preview %#', (m, text) => expect(previewText(m, name)).toBe(text));
});
