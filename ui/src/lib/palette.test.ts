import { describe, expect, it } from 'vitest';
import { matchEntries, paletteEntries } from './palette';
import type { SettingField } from './settings';

function setup() {
  const ran: string[] = [];
  const deps = {
    go: (v: string) => void ran.push(`view ${v}`),
    openSetting: (s: string, h: string | null = null) => void ran.push(`setting ${s}${h ? ` ${h}` : ''}`),
    setTheme: (t: string) => void ran.push(`theme ${t}`),
  };
  return { ran, deps, entries: paletteEntries(deps) };
}

describe('command palette', () => {
  it('lists the 12 "Go to" and 10 "Do" entries for an empty query', () => {
    const { deps, entries } = setup();
    const shown = matchEntries(entries, '   ', deps);
    expect(shown.filter((e) => e.group === 'Go to')).toHaveLength(12);
    expect(shown.filter((e) => e.group === 'Do')).toHaveLength(10);
    expect(shown).toHaveLength(22);
  });

  it.each(['reboot', '--reboot'])('finds "Restart the radio" for %s through its hint', (q) => {
    const { deps, entries, ran } = setup();
    const shown = matchEntries(entries, q, deps, () => []);
    expect(shown.map((e) => e.label)).toEqual(['Restart the radio']);
    shown[0].run();
    expect(ran).toEqual(['setting actions']);
  });

  it('finds the Dark theme for "theme dark" through its group', () => {
    const { deps, entries, ran } = setup();
    const shown = matchEntries(entries, 'theme dark', deps, () => []);
    expect(shown.map((e) => e.label)).toEqual(['Theme: Dark']);
    shown[0].run();
    expect(ran).toEqual(['theme dark']);
  });

  it('lists matching settings fields after the entries, at most 25', () => {
    const { deps, entries, ran } = setup();
    const field = (i: number) => ({ kind: 'config', section: 'lora', sectionLabel: 'LoRa', label: `Field ${i}`, path: `lora.f${i}` }) as SettingField;
    const shown = matchEntries(entries, 'lora', deps, () => Array.from({ length: 40 }, (_, i) => field(i)));
    const settings = shown.filter((e) => e.group === 'Settings');
    expect(settings).toHaveLength(25);
    expect(shown.indexOf(settings[0])).toBe(shown.length - 25);
    expect(settings[0]).toMatchObject({ label: 'LoRa › Field 0', hint: 'lora.f0' });
    settings[0].run();
    expect(ran).toEqual(['setting config:lora lora.f0']);
  });

  it('finds hop limit fields from the real catalogue', () => {
    const { deps, entries } = setup();
    const rows = matchEntries(entries, 'hop limit', deps).filter((e) => e.group === 'Settings');
    expect(rows.map((r) => r.hint)).toContain('lora.hop_limit');
  });
});
