import { describe, expect, it } from 'vitest';
import { nodeBadgeStyle } from './badge';
import { DS_COLOURS } from './theme.svelte';
import {
  ageText, batteryText, conversationTitleIn, hopText, isPrivateKey, keyFingerprint, nodeNameIn, positionOf,
  presetName, signalBars, utf8Length,
} from './naming';

describe('node names', () => {
  const radioNodes = { 1: { user: { longName: 'Radio long', shortName: 'RL' } }, 2: { user: { longName: '', shortName: 'OS' } }, 4: {} };
  const rows = { 1: { info: { user: { longName: 'History', shortName: 'HI' } } }, 3: { info: { user: { longName: 'Only history' } } }, 4: { info: { user: { shortName: 'FB' } } } };
  it.each([
    [1, false, 'Radio long'], [1, true, 'RL'],
    [2, false, 'OS'], [2, true, 'OS'],
    [3, false, 'Only history'], [3, true, 'Only history'],
    [4, false, 'FB'],
    [0xdeadbeef, false, '!deadbeef'], [10, true, '!0000000a'],
  ])('node %d short=%s reads %s', (num, short, name) => expect(nodeNameIn(radioNodes, rows, num, short)).toBe(name));
});

describe('conversation titles', () => {
  const channels = [{ index: 0, settings: { name: '' } }, { index: 1, settings: { name: 'Hikers' } }, { index: 2, settings: {} }];
  it.each([
    ['ch:0', 'MEDIUM_SLOW', 'MediumSlow'], ['ch:0', undefined, 'LongFast'], ['ch:1', undefined, 'Hikers'],
    ['ch:2', undefined, 'Channel 2'], ['ch:5', undefined, 'Channel 5'], ['dm:255', undefined, 'name 255'],
  ])('%s on %s', (conv, preset, title) => expect(conversationTitleIn(conv, channels, preset, (n) => `name ${n}`)).toBe(title));
  it.each([['SHORT_TURBO', 'ShortTurbo'], ['', 'LongFast'], ['VERY_LONG_SLOW', 'VeryLongSlow']])('preset %s', (p, n) => expect(presetName(p)).toBe(n));
});

describe('small texts', () => {
  it.each([[null, 0], [5, 3], [4.9, 2], [-5, 2], [-5.1, 1], [-12, 1], [-12.5, 0]])('signal %s has %d bars', (snr, bars) => expect(signalBars(snr)).toBe(bars));
  it.each([[undefined, ''], [0, 'direct'], [1, '1 hop'], [3, '3 hops']])('hops %s', (h, t) => expect(hopText(h)).toBe(t));
  it.each([[null, 'never'], [999_990, 'just now'], [1_000_000 - 59_000, 'just now'], [1_000_000 - 60_000, '1 min ago'], [1_000_000 - 3_599_000, '59 min ago'], [1_000_000 - 7_200_000, '2 h ago'], [1_000_000 - 86_400_000 * 3 - 5, '3 d ago']])('age of %s', (t, text) => expect(ageText(t, 1_000_000)).toBe(text));
  it.each([[undefined, ''], [100, '100%'], [101, 'Powered'], [0, '0%']])('battery %s', (l, t) => expect(batteryText(l)).toBe(t));
  it.each([['abc', 3], ['é', 2], ['€'.repeat(67), 201], ['👍', 4]])('utf8Length of %s', (s, n) => expect(utf8Length(s)).toBe(n));
  it('fingerprints Base64 keys and cuts other texts', () => {
    const key = btoa(String.fromCharCode(...Array.from({ length: 32 }, (_, i) => i * 7)));
    expect(keyFingerprint(key)).toBe('0007 0E15 1C23 2A31 383F 464D 545B 6269');
    expect(keyFingerprint('not base64 at all, surely')).toBe('not base64 at al');
  });
  it.each([['AQ==', false], [btoa('x'.repeat(16)), true], [btoa('x'.repeat(32)), true], ['', false], ['%%%', false]])('key %s private: %s', (k, p) => expect(isPrivateKey(k)).toBe(p));
  it.each([
    [{ position: { latitudeI: 0, longitudeI: 0 } }, null],
    [{ position: { latitudeI: 515000000 } }, null],
    [{ position: { latitudeI: 515000000, longitudeI: -1000000 } }, { lat: 51.5, lon: -0.1 }],
  ])('position %#', (n, p) => {
    const got = positionOf(n);
    if (p === null) expect(got).toBeNull();
    else expect([got!.lat, got!.lon].map((v) => v.toFixed(6))).toEqual([p.lat, p.lon].map((v) => v.toFixed(6)));
  });
});

describe('node badge', () => {
  // The palette index is the number times 2654435761, in 32 bits, mod 16; the level is index mod 4.
  it.each([
    [0, 0, '100%'],
    [1, 1, '84%'],
    [0xffffffff, 15, '58%'],
    [0x12345678, Number((0x12345678n * 2654435761n) % 2n ** 32n % 16n), ['100%', '84%', '70%', '58%'][Number((0x12345678n * 2654435761n) % 2n ** 32n % 16n) % 4]],
  ])('node %d takes colour %d', (num, index, level) => {
    expect(nodeBadgeStyle(num)).toContain(`--who: ${DS_COLOURS[index].hex};`);
    expect(nodeBadgeStyle(num)).toContain(`--who-level: ${level}`);
  });
});
