import { describe, expect, it } from 'vitest';
import {
  BAD_NODE_ID, destination, hexDump, NODE_ID_TOO_BIG, packetHops, packetSummary, PacketListStore, portLabel, shownRows,
} from './packets.svelte';

const text = (payload: string) => ({ from: 1, to: 0xffffffff, decoded: { portnum: 'TEXT_MESSAGE_APP', payload } });

describe('the send form destination', () => {
  it.each([
    ['everyone', '', { to: 4294967295 }],
    ['305419896', '', { to: 305419896 }],
    ['custom', ' !a3f2c19e ', { to: 0xa3f2c19e }],
    ['custom', '10203040', { to: 0x10203040 }],
    ['custom', '1234', { to: 1234 }],
    ['custom', '!1a3', { error: BAD_NODE_ID }],
    ['custom', '', { error: BAD_NODE_ID }],
    ['custom', '4294967295', { to: 4294967295 }],
    ['custom', '4294967296', { error: NODE_ID_TOO_BIG }],
    ['custom', '99999999999999999999', { error: NODE_ID_TOO_BIG }],
  ])('%s %s reads %o', (to, custom, want) => expect(destination(to, custom)).toEqual(want));
});

describe('packet rows', () => {
  it.each([
    [{ from: 1 }, 'Encrypted (not one of your channels)'],
    [text(btoa('hi')), '\u201chi\u201d'],
    [text('not base64!'), ''],
    [{ decoded: { portnum: 'ROUTING_APP', requestId: 0xab, payload: 'GAA=' } }, 'reply to 000000ab'],
    [{ decoded: { portnum: 'POSITION_APP', payload: 'AAEC' } }, '3 bytes'],
  ])('summarises %o as %s', (p, want) => expect(packetSummary(p)).toBe(want));

  it('counts hops only with a hop start', () => {
    expect([packetHops({ hopStart: 0, hopLimit: 0 }), packetHops({ hopStart: 3 }), packetHops({ hopStart: 3, hopLimit: 2 })]).toEqual([null, 3, 1]);
    expect(portLabel('TEXT_MESSAGE_APP')).toBe('text message');
  });

  it('dumps bytes sixteen to a line', () => {
    const bytes = Uint8Array.from({ length: 18 }, (_, i) => 0x41 + i);
    bytes[1] = 0;
    expect(hexDump(bytes).split('\n')).toEqual([
      '0000  41 00 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50  A.CDEFGHIJKLMNOP',
      '0010  51 52' + ' '.repeat(42) + '  QR',
    ]);
  });

  it('keeps 2000 rows and shows the newest 500, newest first', () => {
    const store = new PacketListStore({ listen: () => () => {} });
    for (let i = 0; i < 2001; i++) store.add('in', text(btoa(String(i))));
    expect(store.rows.length).toBe(2000);
    expect(store.rows[0].n).toBe(2);
    const shown = shownRows(store.rows, 'all', '', () => '');
    expect([shown.length, shown[0].n]).toEqual([500, 2001]);
    expect(shownRows(store.rows, 'all', '\u201c1999', () => '').map((r) => r.n)).toEqual([2000]);
    expect(shownRows(store.rows, 'encrypted', '', () => '')).toEqual([]);
  });
});
