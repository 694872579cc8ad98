import { describe, expect, it } from 'vitest';
import catalogueData from './generated/settings-catalogue.json';
import {
  changeProblem, findField, listFromInput, numberFromInput, PRESET_LOCK_TEXT, readSetting, SECTIONS, searchSettings, settingChange,
  settingLabel, settingLock, settingProblem, settingValue, type RawSection,
} from './settings';

describe('settingLabel', () => {
  it.each([
    ['sds_secs', 'SDS secs'],
    ['ipv6_enabled', 'Ipv6 enabled'],
    ['allow_undefined_pin_access', 'Allow undefined PIN access'],
    ['json_enabled', 'JSON enabled'],
    ['wifi_psk', 'WiFi PSK'],
    ['wifiWifi', 'WiFi WIFI'],
    ['__hop__limit', 'Hop limit'],
    ['EU_N_868', 'Eu n 868'],
  ])('%s -> %s', (name, label) => expect(settingLabel(name)).toBe(label));
});

describe('the catalogue', () => {
  it('has the radio sections, then the module sections, without the session key and screen layout', () => {
    const ids = SECTIONS.map((s) => `${s.kind}:${s.id}`);
    expect(ids.slice(0, 8)).toEqual(['device', 'position', 'power', 'network', 'display', 'lora', 'bluetooth', 'security'].map((s) => `config:${s}`));
    expect(ids.length).toBe(25);
    expect(ids).not.toContain('config:sessionkey');
    expect(ids).not.toContain('config:device_ui');
    const labels = Object.fromEntries(SECTIONS.map((s) => [s.id, s.label]));
    expect([labels.traffic_management, labels.zozi_beacon, labels.store_forward]).toEqual(['Traffic management', 'Zozi beacon', 'Store & forward']);
  });

  it('reads types, limits and flags from the schema', () => {
    const hop = findField('config', 'lora.hop_limit')!;
    expect([hop.type, hop.min, hop.max, hop.json]).toEqual(['int', 0, 7, 'hopLimit']);
    expect(findField('config', 'position.position_broadcast_secs')).toMatchObject({ min: undefined, max: undefined, unit: 's' });
    expect(findField('config', 'position.rx_gpio')!.diyOnly).toBe(true);
    expect(findField('config', 'lora.ignore_incoming')).toMatchObject({ type: 'list', itemType: 'int' });
    expect(findField('config', 'network.ipv4_config')!.type).toBe('unsupported');
    const region = findField('config', 'lora.region')!;
    expect(region.choices[0]).toMatchObject({ name: 'UNSET', label: 'Not set' });
    expect(findField('config', 'power.sds_secs')!.label).toBe('Super deep sleep time');
    expect(findField('config', 'lora.hop_limit')!.intKind).toBe('uint32');
    expect(findField('config', 'lora.tx_power')!.intKind).toBe('int32');
  });

  it('gives defaults for absent fields', () => {
    const state = { config: { lora: { hopLimit: 5 } }, moduleConfig: {} };
    expect(readSetting(state, 'config', 'lora.hop_limit')).toBe(5);
    expect(readSetting(state, 'config', 'lora.region')).toBe('UNSET');
    expect(readSetting(state, 'config', 'lora.tx_enabled')).toBe(false);
    expect(readSetting(state, 'config', 'lora.ignore_incoming')).toEqual([]);
    expect(readSetting(state, 'config', 'lora.nothing')).toBeUndefined();
    expect(settingValue(findField('module', 'mqtt.address')!, {})).toBe('');
  });
});

describe('searchSettings', () => {
  it('finds by words, keywords and limits the count', () => {
    expect(searchSettings('hop limit').map((f) => f.path)).toContain('lora.hop_limit');
    expect(searchSettings('TTL').map((f) => f.path)).toContain('lora.hop_limit');
    expect(searchSettings('   ')).toEqual([]);
    expect(searchSettings('e').length).toBe(60);
  });
});

describe('settingChange', () => {
  it('builds the entry from the current value, with choice names for enums', () => {
    const e = settingChange('config', 'lora.region', 'EU_868', { config: { lora: { region: 'US' } } });
    expect(e).toMatchObject({
      key: 'config:lora.region',
      label: 'LoRa \u203a Region',
      from: 'US',
      to: 'EU_868',
      change: { kind: 'config', section: 'lora', field: 'region', value: 'EU_868' },
    });
    expect(e.names!.EU_868).toBe('Europe 868 MHz');
    expect(() => settingChange('config', 'lora.nope', 1, {})).toThrow('unknown setting lora.nope');
  });
});

describe('inputs', () => {
  const int = findField('config', 'lora.hop_limit')!;
  const float = findField('config', 'lora.frequency_offset')!;
  it.each([
    [int, '', 0],
    [int, ' 4 ', 4],
    [int, 'abc', undefined],
    [int, '4.5', undefined],
    [float, '12.5', 12.5],
    [float, 'x', undefined],
  ])('number input %#', (f, text, v) => expect(numberFromInput(f, text)).toBe(v));
  it('splits list inputs', () => {
    expect(listFromInput(findField('config', 'lora.ignore_incoming')!, '1, 2,,3 ')).toEqual([1, 2, 3]);
  });
});

describe('labels and help', () => {
  it('gives every section help, and every field and choice a label and help of its own', () => {
    // The generated file itself: a label there is written, not made from the schema name.
    const missing: string[] = [];
    for (const s of (catalogueData as { sections: RawSection[] }).sections) {
      if (!s.help) missing.push(`${s.id}: help`);
      for (const f of s.fields) {
        if (!f.help && !f.description) missing.push(`${s.id}.${f.name}: help`);
        if (!f.label) missing.push(`${s.id}.${f.name}: label`);
        for (const c of f.choices ?? []) {
          if (!c.help) missing.push(`${s.id}.${f.name} ${c.name}: help`);
          if (!c.label) missing.push(`${s.id}.${f.name} ${c.name}: label`);
        }
      }
    }
    expect(missing).toEqual([]);
    expect(findField('config', 'lora.config_ok_to_mqtt')!.label).toBe('Allow forwarding to MQTT');
    expect(findField('config', 'lora.fem_lna_mode')!.label).toBe('Receive amplifier');
    expect(findField('config', 'lora.fem_lna_mode')!.choices.map((c) => c.label)).toEqual(['Off', 'On', 'Not fitted']);
  });
});

describe('settingProblem', () => {
  const f = (path: string, kind: 'config' | 'module' = 'config') => findField(kind, path)!;
  it.each([
    ['lora.hop_limit', 9, 'Hop limit must be a whole number from 0 to 7.'],
    ['lora.hop_limit', -3, 'Hop limit must be a whole number from 0 to 7.'],
    ['lora.hop_limit', 7, undefined],
    ['lora.hop_limit', 0, undefined],
    ['lora.tx_power', 31, 'Transmit power must be a whole number from 0 to 30.'],
    ['lora.spread_factor', 4, 'Spreading factor must be a whole number from 5 to 12.'],
    ['position.position_broadcast_secs', -1, 'Position interval must be a whole number from 0 to 4294967295.'],
    ['position.position_broadcast_secs', 4294967296, 'Position interval must be a whole number from 0 to 4294967295.'],
    ['position.position_broadcast_secs', 900, undefined],
    ['lora.ignore_incoming', [1, -2], 'Each of Ignored nodes must be a whole number from 0 to 4294967295.'],
    ['lora.ignore_incoming', [1, Number.NaN], 'Each of Ignored nodes must be a whole number from 0 to 4294967295.'],
    ['lora.ignore_incoming', [1, 2], undefined],
    ['lora.frequency_offset', -1.5, undefined],
    ['lora.region', 'US', undefined],
  ])('%s = %s', (path, value, problem) => expect(settingProblem(f(path), value)).toBe(problem));

  it('covers module fields and names the section in the review', () => {
    expect(settingProblem(f('ambient_lighting.red', 'module'), 256)).toBe('Red must be a whole number from 0 to 255.');
    expect(changeProblem({ kind: 'config', section: 'lora', field: 'hop_limit', value: 12 })).toBe(
      'LoRa \u203a Hop limit must be a whole number from 0 to 7.',
    );
    expect(changeProblem({ kind: 'config', section: 'lora', field: 'hop_limit', value: 3 })).toBeUndefined();
    expect(changeProblem({ kind: 'owner', field: 'long_name', value: 'x' })).toBeUndefined();
  });
});

describe('settingLock', () => {
  it('holds bandwidth, spreading factor and coding rate while a preset is used', () => {
    for (const p of ['lora.bandwidth', 'lora.spread_factor', 'lora.coding_rate']) {
      expect(settingLock(findField('config', p)!, true)).toBe(PRESET_LOCK_TEXT);
      expect(settingLock(findField('config', p)!, false)).toBeUndefined();
    }
    expect(settingLock(findField('config', 'lora.hop_limit')!, true)).toBeUndefined();
  });
});
