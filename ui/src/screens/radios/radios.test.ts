// @vitest-environment happy-dom
import { flushSync, mount, unmount } from 'svelte';
import { describe, expect, it } from 'vitest';
import { radio } from '../../lib/stores.svelte';
import RadiosScreen from './RadiosScreen.svelte';

// Names and texts from radios are shown as typed, never read as markup.
describe('radios screen', () => {
  it('renders mesh and device texts as text', () => {
    const evil = '<img src="x" data-evil="1"><b>Bold</b>';
    radio.phase = 'ready';
    radio.target = { kind: 'serial', port: '/dev/ttyACM0' };
    radio.myInfo = { myNodeNum: 42 };
    radio.nodes = { 42: { num: 42, user: { longName: evil, shortName: '<i>', id: '!0000002a', hwModel: 'X' } } };
    radio.hardware = [{ hwModelSlug: 'X', displayName: '<u>HW</u>' }];
    radio.metadata = { firmwareVersion: '<s>2.7</s>' };
    radio.lastError = '<img data-evil="2">';
    radio.devices = [
      { kind: 'serial', key: 'a', port: '/dev/ttyUSB1', usb: null, guess: null, known: null, probe: { state: 'meshtastic', identity: { longName: evil, shortName: '<s>', nodeId: '<q>', nodeNum: 7, hwModel: 'X', pioEnv: '', firmware: '2.7.1' } } },
      { kind: 'serial', key: 'b', port: '/dev/ttyUSB2', guess: null, known: null, probe: { state: 'unavailable', reason: '<img data-evil="3">', permission: true, busy: false }, usb: { vid: 0, pid: 0, serial: null, manufacturer: null, product: '<em>Board</em>', location: null } },
      { kind: 'uf2Drive', key: 'c', mount: '/media/<b>', blockDevice: null, label: '<i>L</i>', boardId: '', model: '<img data-evil="4">', family: 'nrf52' },
    ];
    const target = document.createElement('div');
    document.body.append(target);
    const app = mount(RadiosScreen, { target });
    flushSync();
    expect(target.querySelector('[data-evil], b, s, u, em, q')).toBeNull();
    const text = target.textContent ?? '';
    for (const t of [evil, '<u>HW</u>', '<s>2.7</s>', '<img data-evil="2">', '<img data-evil="3">', '<em>Board</em>', '<img data-evil="4">', '/media/<b>']) {
      expect(text).toContain(t);
    }
    unmount(app);
  });
});
