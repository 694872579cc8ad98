import { describe, expect, it } from 'vitest';
import {
  confirmedPercent, dayBar, estimateText, fixStep, myPacketIds, packetLines, planText, privateChannels, recordedLines, slug, sortFindings, testEstimate,
} from './diagnostics';

const packet = (to: number, outcome: string, extra = {}) => ({ packetId: 1, to, outcome, title: '', ms: null, hops: null, code: null, ...extra });

describe('diagnostics', () => {
  it('sorts findings by level and keeps the order within one', () => {
    const list = [
      { id: 'a', level: 'ok' }, { id: 'b', level: 'problem' }, { id: 'c', level: 'info' },
      { id: 'd', level: 'warn' }, { id: 'e', level: 'problem' },
    ] as const;
    expect(sortFindings(list).map((f) => f.id)).toEqual(['b', 'e', 'd', 'c', 'a']);
  });

  it.each([
    [3, 3, false, 198, 'about 4 minutes'],
    [0, 1, false, 52, 'about 1 minute.'],
    [undefined, 1, true, 30 + 30 + 2 * 46, 'about 3 minutes'],
  ])('hop limit %s, %d packets, channel %s: %d s', (hops, packets, channel, seconds, text) => {
    const s = testEstimate(hops, packets, channel);
    expect(s).toBe(seconds);
    expect(estimateText(s)).toContain(text);
  });

  it('words the plan', () => {
    expect(planText(1, 'Ann', null)).toBe(
      "This transmits: one traceroute (the way there and back), then 1 small test packet that Ann's radio must acknowledge",
    );
    expect(planText(3, 'Ann', 'Team')).toMatch(/3 small test packets that Ann's radio must acknowledge, and as many on Team$/);
  });

  it('offers only enabled channels with a key of their own', () => {
    const key16 = btoa('x'.repeat(16));
    const channels = [
      { index: 0, role: 'PRIMARY', settings: { psk: 'AQ==' } },
      { index: 1, role: 'SECONDARY', settings: { psk: key16, name: 'Team' } },
      { index: 2, role: 'DISABLED', settings: { psk: key16 } },
      { index: 3, role: 'SECONDARY', settings: { psk: key16 } },
      { index: 4, role: 'SECONDARY', settings: { psk: 'not base64!' } },
    ];
    expect(privateChannels(channels)).toEqual([{ index: 1, name: 'Team' }, { index: 3, name: 'Channel 3' }]);
  });

  it('numbers channel packets from 1 after the direct ones', () => {
    const lines = packetLines(
      [packet(5, 'confirmed', { ms: 2345, hops: 1 }), packet(5, 'failed', { code: 'NO_ROUTE' })],
      [packet(0xffffffff, 'repeated', { hops: 2 })],
    );
    expect(lines).toEqual([
      { label: 'Direct 1', word: 'Confirmed', tone: 'ok', timing: '2.3 s, 1 hop' },
      { label: 'Direct 2', word: 'Failed (NO_ROUTE)', tone: 'bad', timing: '' },
      { label: 'Channel 1', word: 'Passed on, no answer', tone: 'warn', timing: '2 hops' },
    ]);
  });

  it('gives no percentage without answered messages, and bars by day', () => {
    expect(confirmedPercent({ sent: 0, confirmed: 0, unconfirmed: 0, failed: 0 })).toBeNull();
    expect(confirmedPercent({ sent: 3, confirmed: 1, unconfirmed: 2, failed: 0 })).toBe(33);
    expect(dayBar(0, 0)).toEqual({ height: 4, tone: 'ok' });
    expect(dayBar(3, 0)).toEqual({ height: 10, tone: 'bad' });
    expect(dayBar(20, 5)).toEqual({ height: 16, tone: 'warn' });
  });

  it.each([
    ['Ann  Marie!', 'Ann-Marie'],
    ['  ***  ', 'radio'],
    ['Über_node-2', 'Über_node-2'],
  ])('slug of %s is %s', (name, out) => expect(slug(name)).toBe(out));

  it('marks recorded radio lines that name my packets', () => {
    const log = [
      { t: 900, source: 'radio', text: 'before' },
      { t: 1000, source: 'radio', text: 'Sending id=0x0000ABCD' },
      { t: 1100, source: 'app', text: 'not the radio' },
      { t: 1200, source: 'radio', text: 'other' },
      { t: 5000, source: 'radio', text: 'after the end' },
    ];
    const mine = myPacketIds([
      { outgoing: true, time: 0, packetId: 0xabcd },
      { outgoing: true, time: -10000, packetId: 0x1200 },
      { outgoing: false, time: 1000, packetId: 0x99 },
    ], 1000);
    expect(mine).toEqual([0xabcd]);
    expect(recordedLines(log, 1000, 2000, mine).map((l) => [l.line.text, l.mine])).toEqual([
      ['Sending id=0x0000ABCD', true],
      ['other', false],
    ]);
  });
});

describe('fixes', () => {
  const api = (keys: boolean | Error) => ({
    exchangeKeys: async () => {
      if (keys instanceof Error) throw keys;
      return keys;
    },
    nodeAction: async () => null,
    acceptKey: async () => null,
  });

  it('switches to This radio without a node, and does nothing else without one', () => {
    expect(fixStep('radioCheck', null, api(true)).kind).toBe('radioTab');
    expect(fixStep('exchangeKeys', null, api(true)).kind).toBe('none');
    expect(fixStep('testConnection', 5, api(true)).kind).toBe('test');
  });

  it.each([
    [true, 'They answered with their node info: keys exchanged.'],
    [false, 'Sent yours; no answer from them yet. Their key arrives with their next node info.'],
  ])('words the key exchange answering %s', async (answer, note) => {
    const step = fixStep('exchangeKeys', 5, api(answer));
    expect(step.kind === 'call' && step.first).toBe('Sending your node info and asking for theirs…');
    expect(step.kind === 'call' && (await step.run())).toBe(note);
  });

  it('passes a failure on for the note', async () => {
    const step = fixStep('exchangeKeys', 5, api(new Error('No radio connected')));
    await expect(step.kind === 'call' && step.run()).rejects.toThrow('No radio connected');
  });
});
