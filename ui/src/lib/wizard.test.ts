import { describe, expect, it } from 'vitest';
import type { AuditState } from './audit';
import { ChangeQueue } from './changes.svelte';
import { DISCARD_REMOTE_QUESTION, genericNames, namesComplete, queueWizard, wizardEntries, type WizardAnswers } from './wizard';

const KEY = btoa('k'.repeat(32));
const ch = (index: number) => ({ index, role: index === 0 ? 'PRIMARY' : 'SECONDARY', settings: { name: `c${index}`, psk: KEY } });
const state = (channels: object[]): AuditState => ({
  config: { lora: { region: 'EU_868', ignoreMqtt: true } },
  moduleConfig: {},
  channels,
  owner: { longName: 'Heron 12', shortName: 'HE12' },
  metadata: { firmwareVersion: '2.7.0' },
  link: 'tcp',
});
const answers = (over: Partial<WizardAnswers> = {}): WizardAnswers => ({
  longName: 'Heron 12',
  shortName: 'HE12',
  region: 'EU_868',
  mode: 'new',
  channelName: ' team ',
  linkChannels: [],
  profile: 'community',
  ...over,
});
const channelKeys = (entries: { key: string }[]) => entries.filter((e) => e.key.startsWith('channel:')).map((e) => e.key);

describe('the setup wizard', () => {
  it('suggests generic names from two bytes', () => {
    expect(genericNames(new Uint8Array([17, 95]))).toEqual({ longName: 'Cypress 15', shortName: 'CY15' });
    expect(namesComplete({ longName: 'a', shortName: 'ABCDE' })).toBe(false);
    expect(namesComplete({ longName: '   ', shortName: 'AB' })).toBe(false);
  });

  it('community: the new channel takes the first free slot with precision 13', () => {
    const e = wizardEntries(answers(), state([ch(0), ch(1), ch(2)]), () => KEY);
    const placed = e.find((x) => x.key === 'channel:3')!;
    expect(placed.to).toEqual({ index: 3, role: 'SECONDARY', settings: { name: 'team', psk: KEY, moduleSettings: { positionPrecision: 13 } } });
    expect(placed.summary).toBe('new channel, random key');
    expect(channelKeys(wizardEntries(answers(), state([0, 1, 2, 3, 4, 5, 6, 7].map(ch)), () => KEY))).toEqual([]);
  });

  it('hardened: the new channel replaces the primary and its audit fix is not queued twice', () => {
    const s = state([{ index: 0, role: 'PRIMARY', settings: { psk: 'AQ==', moduleSettings: { positionPrecision: 32 } } }]);
    const e = wizardEntries(answers({ profile: 'hardened' }), s, () => KEY);
    expect(channelKeys(e)).toEqual(['channel:0']);
    expect(e.find((x) => x.key === 'channel:0')!.to).toMatchObject({ role: 'PRIMARY', settings: { moduleSettings: { positionPrecision: 0 } } });
  });

  it('keeping everything with the same names and region queues only audit fixes', () => {
    const s = state([ch(0)]);
    s.moduleConfig = { mqtt: { enabled: true } };
    const e = wizardEntries(answers({ mode: 'keep' }), s);
    expect(e.map((x) => x.key)).toEqual(['module:mqtt.enabled']);
    expect(wizardEntries(answers({ mode: 'keep', region: 'US', longName: 'Otter 40' }), s).map((x) => x.key)).toEqual([
      'owner:long_name',
      'config:lora.region',
      'module:mqtt.enabled',
    ]);
  });
});

describe('queueing the wizard', () => {
  const entry = { key: 'owner:long_name', label: 'x', from: 'a', to: 'b', change: { kind: 'owner', field: 'long_name', value: 'b' } };
  const remoteQueue = () => {
    const q = new ChangeQueue({ applyChanges: async () => 1, cliCommands: async () => [] });
    q.setDest(0xab);
    q.set({ key: 'config:lora.hop_limit', label: 'y', from: 3, to: 4, change: { kind: 'config', section: 'lora', field: 'hop_limit', value: 4 } });
    return q;
  };
  it('asks before dropping remote changes, and declining keeps them', async () => {
    const q = remoteQueue();
    const asked: string[] = [];
    expect(await queueWizard(q, [entry], (t) => (asked.push(t), false))).toBe(false);
    expect(asked).toEqual([DISCARD_REMOTE_QUESTION]);
    expect([q.dest, q.count]).toEqual([0xab, 1]);
    expect(await queueWizard(q, [entry], async () => true)).toBe(true);
    expect([q.dest, q.items.map((i) => i.key)]).toEqual([null, ['owner:long_name']]);
  });
  it('does not ask without remote changes', async () => {
    const q = new ChangeQueue({ applyChanges: async () => 1, cliCommands: async () => [] });
    expect(await queueWizard(q, [entry], () => { throw new Error('asked'); })).toBe(true);
    expect(q.count).toBe(1);
  });
});
