import { describe, expect, it, vi } from 'vitest';
import { ChangeQueue, formatValue } from './changes.svelte';
import type { QueueEntry } from './settings';

const entry = (key: string, from: unknown, to: unknown, kind = 'config'): QueueEntry => ({
  key,
  label: key,
  from,
  to,
  change: kind === 'channel' ? { kind, channel: to } : { kind, section: 'lora', field: 'hop_limit', value: to },
});

function queue(apply: (dest: number | null, c: unknown[]) => Promise<unknown> = async () => 1) {
  const log = vi.fn();
  const q = new ChangeQueue({ applyChanges: apply, cliCommands: async () => ['meshtastic --set lora.hop_limit 4'], log });
  return { q, log };
}

describe('ChangeQueue', () => {
  it('drops an entry set back to the radio value, but keeps channel entries', () => {
    const { q } = queue();
    q.set(entry('config:lora.hop_limit', 3, 4));
    q.set(entry('config:lora.hop_limit', 4, 5));
    expect(q.get('config:lora.hop_limit')).toMatchObject({ from: 3, to: 5 });
    q.set(entry('config:lora.hop_limit', 5, 3));
    expect(q.count).toBe(0);
    const ch = { index: 1, role: 'SECONDARY', settings: { name: 'a' } };
    q.set(entry('channel:1', 'a', 'a', 'channel'));
    q.set(entry('channel:1', ch, ch, 'channel'));
    expect(q.count).toBe(1);
  });

  it('adds up mutations of one channel', () => {
    const { q } = queue();
    const ch = { index: 0, role: 'PRIMARY', settings: { name: 'x', moduleSettings: { positionPrecision: 32 }, uplinkEnabled: true } };
    q.set(entry('channel:0', 'x', ch, 'channel'));
    const fix = (summary: string, step: (c: any) => void): QueueEntry => ({
      ...entry('channel:0', 'x', ch, 'channel'),
      mutate: (c) => (step(c), summary),
    });
    q.queue([
      fix('position within ~3 km', (c) => (c.settings.moduleSettings.positionPrecision = 13)),
      fix('MQTT uplink/downlink off', (c) => ((c.settings.uplinkEnabled = false), (c.settings.downlinkEnabled = false))),
    ]);
    const e = q.get('channel:0')!;
    expect(q.count).toBe(1);
    expect(e.summary).toBe('position within ~3 km, MQTT uplink/downlink off');
    expect((e.change.channel as any).settings).toMatchObject({ moduleSettings: { positionPrecision: 13 }, uplinkEnabled: false });
  });

  it('replaces everything on restore and clears on a new target', () => {
    const { q } = queue();
    q.set(entry('a', 1, 2));
    q.replaceAll([entry('b', 1, 2)]);
    expect(q.items.map((i) => i.key)).toEqual(['b']);
    q.setDest(null);
    expect(q.count).toBe(1);
    q.setDest(0xab);
    expect(q.count).toBe(0);
  });

  it('applies: success empties the queue and logs, failure keeps the items', async () => {
    const { q, log } = queue();
    q.set(entry('a', 1, 2));
    await q.apply();
    expect(q.result).toEqual({ ok: true, message: 'Saved 1 change. The radio may restart to apply it; Vantrel reconnects by itself.' });
    expect(log).toHaveBeenCalledWith('Applied 1 settings change in 1 update');
    expect(q.count).toBe(0);
    const two = queue(async () => 2);
    two.q.set(entry('a', 1, 2));
    two.q.set(entry('b', 1, 2));
    await two.q.apply();
    expect(two.log).toHaveBeenCalledWith('Applied 2 settings changes in 2 updates');

    const failing = queue(async () => {
      throw new Error('The radio did not answer.');
    }).q;
    failing.setDest(5);
    failing.set(entry('a', 1, 2));
    failing.set(entry('b', 1, 2));
    await failing.apply();
    expect(failing.result).toEqual({ ok: false, message: 'The radio did not answer.' });
    expect(failing.count).toBe(2);
    expect(failing.applying).toBe(false);

    const remote = queue().q;
    remote.setDest(5);
    remote.set(entry('a', 1, 2));
    remote.set(entry('b', 1, 2));
    await remote.apply();
    expect(remote.result!.message).toBe('Sent 2 changes to the remote node, and it acknowledged them.');
  });
});

describe('formatValue', () => {
  it.each([
    [null, '(empty)'],
    ['', '(empty)'],
    [true, 'on'],
    [[], '(none)'],
    [[1, 2], '1, 2'],
    [{ role: 'DISABLED' }, '(removed)'],
    [{ role: 'SECONDARY', index: 2, settings: {} }, 'unnamed'],
    [{ role: 'PRIMARY', index: 0, settings: {} }, 'Primary'],
    [{ role: 'PRIMARY', settings: { name: 'Ops' } }, 'Ops'],
    [{ a: 1 }, '\u2026'],
    ['x'.repeat(41), 'x'.repeat(37) + '\u2026'],
    ['x'.repeat(40), 'x'.repeat(40)],
  ])('%j', (v, text) => expect(formatValue(v)).toBe(text));
  it('uses the choice label', () => expect(formatValue('EU_868', { EU_868: 'EU 868' })).toBe('EU 868'));
});
