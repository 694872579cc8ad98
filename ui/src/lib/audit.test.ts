import { describe, expect, it } from 'vitest';
import { firmwareAtLeast, privacyRisks, runSafetyAudit, type AuditItem, type AuditState } from './audit';
import { ChangeQueue } from './changes.svelte';

const PRIVATE = btoa('k'.repeat(32));
const base = (over: Partial<AuditState> = {}): AuditState => ({
  config: { lora: { region: 'EU_868' } },
  moduleConfig: {},
  channels: [{ index: 0, role: 'PRIMARY', settings: { psk: 'AQ==' } }],
  owner: { longName: 'Heron 12', shortName: 'HE12' },
  metadata: { firmwareVersion: '2.7.15.abc' },
  link: 'tcp',
  ...over,
});
const item = (s: AuditState, id: string, profile: 'community' | 'hardened' = 'community') => runSafetyAudit(s, profile).find((i) => i.id === id);

describe('firmwareAtLeast', () => {
  it.each([
    ['2.4.3', false],
    ['2.5.0', true],
    ['3.0.1', true],
    ['v2.5', null],
    [undefined, null],
  ])('%s', (v, want) => expect(firmwareAtLeast(v, 2, 5)).toBe(want));
});

describe('runSafetyAudit', () => {
  it('has 15 rules in the community profile and 20 in the hardened one, failures first by severity', () => {
    const c = runSafetyAudit(base(), 'community');
    expect(c.length).toBe(15);
    expect(runSafetyAudit(base(), 'hardened').length).toBe(20);
    const rank = { fail: 0, review: 1, ok: 2 } as const;
    expect(c.map((i) => rank[i.status])).toEqual([...c.map((i) => rank[i.status])].sort());
    expect(c[0]).toMatchObject({ id: 'private-channel', status: 'fail' });
  });

  it('puts firmware in review without metadata', () => {
    expect(item(base({ metadata: null }), 'firmware')!.status).toBe('review');
    expect(item(base({ metadata: { firmwareVersion: '2.4.3' } }), 'firmware')).toMatchObject({ status: 'fail', detail: 'This radio runs 2.4.3.' });
  });

  it('with only the public primary: private-channel and primary-private fail, weak-channels passes', () => {
    const s = base();
    expect(item(s, 'private-channel', 'hardened')!.status).toBe('fail');
    expect(item(s, 'primary-private', 'hardened')!.status).toBe('fail');
    expect(item(s, 'weak-channels', 'hardened')!.status).toBe('ok');
  });

  it('judges the Bluetooth PIN and drops the fix over Bluetooth', () => {
    const bt = (bluetooth: object, link = 'tcp') => item(base({ config: { lora: { region: 'US' }, bluetooth }, link }), 'bt-pin')!;
    expect(bt({ enabled: true, mode: 'FIXED_PIN', fixedPin: 0 })).toMatchObject({ status: 'fail', detail: 'Pairing uses the default PIN 907218.' });
    expect(bt({ enabled: true, mode: 'FIXED_PIN', fixedPin: 123456 }).status).toBe('ok');
    expect(bt({ enabled: false, mode: 'NO_PIN' }).status).toBe('ok');
    const overBle = bt({ enabled: true, mode: 'NO_PIN' }, 'ble');
    expect(overBle.fix).toBeUndefined();
    expect(overBle.noFix).toMatch(/connected over Bluetooth/);
  });

  it('keeps the fix off links it would cut', () => {
    const s = (link: string) => base({ config: { lora: { region: 'US' }, network: { wifiEnabled: true }, security: { serialEnabled: true } }, link });
    expect(item(s('tcp'), 'wifi', 'hardened')!.fix).toBeUndefined();
    expect(item(s('serial'), 'wifi', 'hardened')!.fix).toHaveLength(1);
    expect(item(s('serial'), 'serial', 'hardened')!.status).toBe('review');
    expect(item(s('serial'), 'serial', 'hardened')!.fix).toBeUndefined();
  });

  it('adds two channel fixes of one channel into one queued change', () => {
    const s = base({ channels: [{ index: 0, role: 'PRIMARY', settings: { psk: PRIVATE, uplinkEnabled: true, moduleSettings: { positionPrecision: 32 } } }] });
    const q = new ChangeQueue({ applyChanges: async () => 1, cliCommands: async () => [] });
    for (const id of ['position-precision', 'uplink']) q.queue(item(s, id)!.fix!);
    expect(q.count).toBe(1);
    const e = q.get('channel:0')!;
    expect(e.summary).toBe('position within ~3 km, MQTT uplink/downlink off');
    expect((e.change.channel as any).settings).toMatchObject({ uplinkEnabled: false, downlinkEnabled: false, moduleSettings: { positionPrecision: 13 } });
  });
});

describe('privacyRisks', () => {
  const it_ = (id: string, severity: AuditItem['severity'], status: AuditItem['status']): AuditItem => ({ id, title: id, problem: `${id} problem`, why: '', severity, status });
  it.each([
    ['nothing failing', [it_('a', 'high', 'ok'), it_('b', 'medium', 'fail')], null],
    ['one high failure', [it_('a', 'high', 'fail'), it_('b', 'high', 'review')], { lead: '1 privacy risk on this radio:', problems: 'a problem.' }],
    ['two', [it_('a', 'high', 'fail'), it_('b', 'low', 'fail'), it_('c', 'high', 'fail')], { lead: '2 privacy risks on this radio:', problems: 'a problem; c problem.' }],
  ])('%s', (_name, items, want) => {
    expect(privacyRisks(items)).toEqual(want);
  });

  it('counts the public primary channel of a fresh radio', () => {
    expect(privacyRisks(runSafetyAudit(base(), 'community'))?.lead).toMatch(/^\d+ privacy risks? on this radio:$/);
  });
});
