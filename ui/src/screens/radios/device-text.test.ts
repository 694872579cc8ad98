import { describe, expect, it } from 'vitest';
import { tidyItems, type MenuEntry } from '../../lib/menu.svelte';
import { shortFirmware } from '../../lib/naming';
import { textMenuItems } from '../../lib/textmenu';
import { deviceState, linkState } from './device-text';

const hw = [{ hwModelSlug: 'RAK4631', displayName: 'RAK WisBlock 4631' }];
const serial = (probe: object, extra: object = {}) => ({ kind: 'serial', key: 'k', port: '/dev/ttyACM0', probe, ...extra });

describe('device cards', () => {
  it.each([
    [serial({ state: 'inUse' }), '/dev/ttyACM0', 'USB serial device', 'Connected', false],
    [serial({ state: 'inUse' }), '/dev/ttyUSB9', 'USB serial device', 'In use by Vantrel', false],
    [serial({ state: 'probing' }, { usb: { product: 'CP2102 USB to UART' } }), null, 'CP2102 USB to UART', 'Checking what this is…', false],
    [serial({ state: 'unavailable', reason: 'No permission to open it', permission: true, busy: false }), null, 'USB serial device', 'No permission to open it', true],
    [serial({ state: 'unavailable', reason: 'Gone', permission: false, busy: false }), null, 'USB serial device', 'Gone', false],
    [serial({ state: 'idle' }, { known: { hwModel: 'RAK4631' }, guess: { bridge: 'nRF52 USB', bootloader: true } }), null, 'RAK WisBlock 4631', 'In download mode, ready to flash', false],
    [serial({ state: 'idle' }, { guess: { bridge: 'CH340', bootloader: false } }), null, 'CH340', 'CH340', false],
    [{ kind: 'uf2Drive', key: 'd', mount: '/media/u/RAK', family: 'unknown', model: 'RAK4631' }, null, 'RAK4631', 'Bootloader drive at /media/u/RAK. Ready to flash.', false],
    [{ kind: 'uf2Drive', key: 'd', mount: '/media/u/T', family: 'nrf52', model: '', label: 'TECHOBOOT' }, null, 'TECHOBOOT', 'Bootloader drive at /media/u/T · nRF52840. Ready to flash.', false],
    [{ kind: 'uf2Drive', key: 'd', mount: null, blockDevice: '/dev/sdb', family: 'rp2040', model: 'Pico' }, null, 'Pico', 'Bootloader drive, not mounted yet', false],
  ])('%# reads %s / %s', (d, port, title, text, warn) => {
    expect(deviceState(d as any, port, hw)).toEqual({ title, text, warn });
  });

  // The connected port's card says what the connection is doing.
  it.each([
    ['ready', false, 'Connected', false],
    ['connecting', true, 'Reconnecting…', true],
    ['connecting', false, 'Connecting…', false],
    ['configuring', false, 'Loading settings…', false],
  ] as const)('the connected port while %s (reconnecting %s) reads %s', (phase, again, text, warn) => {
    expect(deviceState(serial({ state: 'inUse' }) as any, '/dev/ttyACM0', hw, linkState(phase, again))).toEqual({ title: 'USB serial device', text, warn });
  });

  it.each([
    ['2.7.15.567b8ea', '2.7.15'],
    ['2.6.0', '2.6.0'],
    [undefined, ''],
  ])('firmware %s is shown as %s', (v, short) => expect(shortFirmware(v)).toBe(short));
});

describe('menu tidying', () => {
  const a = { label: 'A', run: () => {} };
  const b = { label: 'B', danger: {}, run: () => {} };
  const c = { label: 'C', run: () => {} };
  it.each<[MenuEntry[], (string | undefined)[]]>([
    [['-', a, '-', '-', b, '-'], ['A', '-', 'B']],
    [[b, a, false, null, '', c], ['A', 'C', '-', 'B']],
    [['-', false, '-'], []],
  ])('%# tidies to %j', (items, labels) => {
    expect(tidyItems(items).map((i) => (i === '-' ? '-' : i.label))).toEqual(labels);
  });
});

describe('text field menu', () => {
  const noop = { cut: () => {}, copy: () => {}, paste: () => {}, selectAll: () => {} };
  const show = (t: Parameters<typeof textMenuItems>[0]) =>
    tidyItems(textMenuItems(t, noop)).map((i) => (i === '-' ? '-' : `${i.label}${i.disabled ? ' (disabled)' : ''}`));
  it.each([
    [{ field: 'input', readOnly: false, selected: '' }, ['Cut (disabled)', 'Copy (disabled)', 'Paste', '-', 'Select all']],
    [{ field: 'input', readOnly: false, selected: 'ab' }, ['Cut', 'Copy', 'Paste', '-', 'Select all']],
    [{ field: 'input', readOnly: true, selected: '' }, ['Copy (disabled)', '-', 'Select all']],
    [{ field: null, readOnly: false, selected: 'plain' }, ['Copy']],
    [{ field: 'editable', readOnly: false, selected: 'x' }, ['Copy']],
  ] as const)('%j offers %j', (t, labels) => expect(show(t as any)).toEqual(labels));
});
