import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import {
  CheckPhrases,
  EventPhrases,
  OptionBySpelling,
  OptionReference,
  SchedulePhrases,
  ScriptSettings,
  optionLine,
  referenceFillIns,
  referenceOptions,
  referenceSettings,
  referenceWords,
  scriptSetting,
} from './script-ref';

const tally = (key: 'kind' | 'status') =>
  OptionReference.reduce<Record<string, number>>((t, o) => ({ ...t, [o[key]]: (t[o[key]] ?? 0) + 1 }), {});

describe('option reference', () => {
  it('holds 100 options with the totals of status and kind', () => {
    expect(OptionReference).toHaveLength(100);
    expect(tally('status')).toEqual({ ok: 67, noEffect: 13, vantrelOnly: 13, connection: 4, notYet: 3 });
    expect(tally('kind')).toEqual({ settings: 34, danger: 9, other: 57 });
  });

  // The core's option table is the other half of the same syntax: same options, order and keys.
  it('names the options of the core command line, in its order and with its keys', () => {
    const source = readFileSync(new URL('../../../src/cli/options.cpp', import.meta.url), 'utf8');
    const table = source.slice(source.indexOf('kCliOptions = {{'), source.indexOf('}};'));
    const core = [...table.matchAll(/^\s*(?:opt2?\(|\{\{)(.*)$/gm)].map((m) => {
      const quoted = [...m[1].matchAll(/"([^"]*)"/g)].map((q) => q[1]);
      const names = quoted.filter((q) => q.startsWith('--'));
      return { names, dest: quoted[quoted.findIndex((q) => !q.startsWith('-'))] };
    });
    expect(core.filter((c) => c.names[0] !== '--help')).toEqual(
      OptionReference.map((o) => ({ names: o.names, dest: o.dest })),
    );
  });

  it('finds every spelling, and keeps the two quoted help texts', () => {
    expect(OptionBySpelling.size).toBe(OptionReference.reduce((n, o) => n + o.names.length, 0));
    expect(OptionBySpelling.get('--seturl')?.dest).toBe('ch_set_url');
    expect(OptionBySpelling.get('--ch-longmoderate')?.names[0]).toBe('--ch-longmod');
    expect(OptionBySpelling.get('--subnet')?.dest).toBe('tunnel_net');
    expect(OptionBySpelling.get('--help')).toBeUndefined();
    expect(OptionBySpelling.get('--reply')?.help).toBe(
      "Reply to received messages on the channel they were received. If '--ch-index' is set, only messages on that channel are replied to.",
    );
    expect(OptionBySpelling.get('--listen')?.help).toBe(
      'Just stay open and listen to the protobuf stream. Enables debug logging.',
    );
    for (const o of OptionReference) expect(o.help, o.names[0]).toMatch(/^[A-Z].*\.$/);
  });
});

describe('script phrases and settings', () => {
  it('has the phrase tables the editor and the panel offer', () => {
    expect(EventPhrases).toHaveLength(10);
    expect(CheckPhrases).toHaveLength(7);
    expect(SchedulePhrases.map((p) => p.insert)).toEqual([
      'day at 20:00',
      'monday at 9:00',
      'tuesday at 9:00',
      'wednesday at 9:00',
      'thursday at 9:00',
      'friday at 9:00',
      'saturday at 9:00',
      'sunday at 9:00',
      '5m',
      '15m',
      '30m',
      '1h',
      '6h',
      '12h',
    ]);
  });

  it('offers no unsupported or outdated setting, and finds one by path or JSON names', () => {
    expect(ScriptSettings.some((f) => f.path === 'network.ipv4_config')).toBe(false);
    expect(ScriptSettings.some((f) => f.deprecated)).toBe(false);
    expect(scriptSetting('lora.hop_limit')?.path).toBe('lora.hop_limit');
    expect(scriptSetting('externalNotification.alertMessage')?.path).toBe('external_notification.alert_message');
    expect(scriptSetting('lora.nothing')).toBeUndefined();
  });
});

describe('reference panel searches', () => {
  it('shows every option of a group whose name matches, and never the connection ones', () => {
    expect(referenceOptions('tunnel').map((g) => [g.group, g.options.length])).toEqual([['Tunnel', 2]]);
    expect(referenceOptions('').flatMap((g) => g.options)).toHaveLength(96);
    expect(referenceOptions('serial').flatMap((g) => g.options.map((o) => o.names[0]))).toEqual(['--seriallog', '--noproto', '--power-riden']);
    expect(referenceOptions('zzzz')).toEqual([]);
  });

  it('leaves the other weekdays out after every, and drops groups without a match', () => {
    expect(referenceWords('tuesday').groups).toEqual([]);
    expect(referenceWords('monday').groups.map((g) => [g.title, g.phrases.map((p) => p.insert)])).toEqual([
      ['After every', ['monday at 9:00']],
    ]);
    expect(referenceWords('').groups.map((g) => g.phrases.length)).toEqual([10, 8, 7]);
    expect(referenceWords('pause').words.map((w) => w.word)).toEqual(['wait']);
  });

  it('finds settings by words of their label or section, at most 200, and fill-ins by their about', () => {
    expect(referenceSettings('hop').map((f) => f.path)).toContain('lora.hop_limit');
    expect(referenceSettings('MQTT').every((f) => /mqtt/i.test([f.path, f.label, f.help, f.sectionLabel].join(' ')))).toBe(true);
    expect(referenceSettings('').length).toBe(Math.min(200, ScriptSettings.length));
    expect(referenceFillIns('!id').map((p) => p.insert)).toEqual(['{sender_id}', '{node_id}']);
    expect(optionLine(OptionBySpelling.get('--sendtext')!)).toBe('meshtastic --sendtext ');
    expect(optionLine(OptionBySpelling.get('--info')!)).toBe('meshtastic --info');
  });
});
