import { describe, expect, it } from 'vitest';
import {
  findField, listFromInput, numberFromInput, readSetting, SECTIONS, searchSettings, settingChange, settingLabel, settingValue,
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
    expect(region.choices[0]).toEqual({ name: 'UNSET', label: 'Not set', help: '' });
    expect(findField('config', 'power.sds_secs')!.label).toBe('SDS secs');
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
