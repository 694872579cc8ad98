import { describe, expect, it } from 'vitest';
import { restoreEntries } from './backups';
import { findField } from './settings';

const lora = { usePreset: true, modemPreset: 'LONG_FAST', region: 'EU_868', hopLimit: 5, txEnabled: true, txPower: 27 };
const label = (path: string) => `LoRa \u203a ${findField('config', path)?.label}`;

describe('restoreEntries', () => {
  it.each([
    { name: 'one field', held: { ...lora, hopLimit: 6 }, entry: { label: label('lora.hop_limit'), from: 6, to: 5 } },
    {
      name: 'two fields, by name and in order',
      held: { ...lora, hopLimit: 6, region: 'US' },
      entry: { label: `${label('lora.region')}, ${findField('config', 'lora.hop_limit')?.label}`, from: ['United States', '6'], to: [expect.any(String), '5'] },
    },
    // A field left out is at its default, so it doesn't differ from an explicit default.
    { name: 'an absent default beside an explicit one', held: { ...lora, hopLimit: 6, txPower: undefined }, backup: { ...lora, txPower: 0 }, entry: { label: label('lora.hop_limit') } },
  ])('shows a restored section by the fields that differ: $name', ({ held, backup, entry }) => {
    const change = { kind: 'configSection', section: 'lora', value: backup ?? lora };
    const [e] = restoreEntries([change], { owner: null, channels: [], config: { lora: held }, moduleConfig: {} });
    expect(e).toMatchObject({ key: 'configSection:lora', change, ...entry });
  });

  it('keeps the whole section when no known field differs or nothing is held to compare', () => {
    const change = { kind: 'configSection', section: 'lora', value: lora };
    for (const now of [undefined, { owner: null, channels: [], config: { lora }, moduleConfig: {} }])
      expect(restoreEntries([change], now)[0]).toMatchObject({ label: 'LoRa \u203a all settings', from: 'current', to: 'from backup' });
  });
});
