import { describe, expect, it } from 'vitest';
import type { StoredNode } from './chat.svelte';
import type { MenuAction } from './menu.svelte';
import { nodeBadgeStyle } from './badge';
import { commandLines, nodeList, nodeMenuWith, nodeRowViews } from './nodes';

const MIN = 60_000;
const rows: Record<number, StoredNode> = {
  1: { num: 1, lastHeard: 100 * MIN, info: { user: { longName: 'Own' } } },
  2: { num: 2, lastHeard: 99 * MIN, info: { user: { longName: 'Fresh', shortName: 'FR', hwModel: 'HELTEC_V3' } } },
  3: { num: 3, lastHeard: 10 * MIN, info: { user: { longName: 'Old favourite' } } },
  4: { num: 4, lastHeard: 98 * MIN, info: { user: { longName: 'Noisy' }, isIgnored: true } },
  0xabcdef01: { num: 0xabcdef01, lastHeard: 50 * MIN },
};
const radioNodes = { 3: { isFavorite: true } };

describe('node list', () => {
  it.each([
    { search: '', ignored: false, want: [3, 2, 0xabcdef01] },
    { search: '', ignored: true, want: [3, 2, 4, 0xabcdef01] },
    { search: '  heltec ', ignored: false, want: [2] },
    { search: 'fr', ignored: false, want: [2] },
    { search: '!ABCDEF', ignored: false, want: [0xabcdef01] },
    { search: 'noisy', ignored: false, want: [] },
    { search: 'nobody', ignored: true, want: [] },
  ])('search "$search", ignored shown: $ignored', ({ search, ignored, want }) => {
    const r = nodeList(rows, radioNodes, 1, search, ignored);
    expect(r.rows.map((n) => n.num)).toEqual(want);
    expect([r.heard, r.ignored]).toEqual([4, 1]);
  });

  it.each([
    { sort: 'heard', want: [3, 2, 0xabcdef01, 6] },
    { sort: 'name', want: [3, 0xabcdef01, 6, 2] },
    { sort: 'signal', want: [3, 0xabcdef01, 6, 2] },
    { sort: 'hops', want: [3, 6, 0xabcdef01, 2] },
  ] as const)('sorts by $sort, favourites first, ties by name', ({ sort, want }) => {
    const more: Record<number, StoredNode> = { ...rows, 6: { num: 6, lastHeard: 20 * MIN, info: { user: { longName: 'alpine' } } } };
    const radio = { ...radioNodes, 2: { snr: -3 }, 0xabcdef01: { snr: 6, hopsAway: 2 }, 6: { snr: 6, hopsAway: 0 } };
    const name = (n: number) => more[n]?.info?.user?.longName ?? `!${n.toString(16)}`;
    expect(nodeList(more, radio, 1, '', false, sort, null, name).rows.map((n) => n.num)).toEqual(want);
  });

  it('keeps a frozen order while packets change the sort keys, new nodes after it', () => {
    const frozen = nodeList(rows, radioNodes, 1, '', false).rows.map((r) => r.num);
    const heard = { ...rows, 0xabcdef01: { ...rows[0xabcdef01], lastHeard: 200 * MIN }, 7: { num: 7, lastHeard: 300 * MIN } };
    expect(nodeList(heard, radioNodes, 1, '', false, 'heard', frozen).rows.map((n) => n.num)).toEqual([3, 2, 0xabcdef01, 7]);
    expect(nodeList(heard, radioNodes, 1, '', false, 'heard', null).rows.map((n) => n.num)).toEqual([3, 7, 0xabcdef01, 2]);
  });

  it('with every node ignored nothing is listed but the count stays', () => {
    const r = nodeList({ 5: { num: 5, info: { isIgnored: true } } }, {}, null, '', false);
    expect([r.rows.length, r.heard, r.ignored]).toEqual([0, 1, 1]);
  });

  it('works out each row as plain values, the radio\'s fields over the history\'s', () => {
    const history = {
      ...rows,
      2: { ...rows[2], keyChanged: true, info: { ...rows[2].info, snr: 1, deviceMetrics: { batteryLevel: 101 } } },
    };
    const radio = { ...radioNodes, 2: { snr: -3.5, hopsAway: 1, viaMqtt: true, user: { longName: 'Fresh', hwModel: 'HELTEC_V3', publicKey: 'AAAA' } } };
    const list = nodeList(history, radio, 1, '', false);
    const views = nodeRowViews(list, (n, short) => (short ? `S${n}` : `N${n}`), [{ hwModelSlug: 'HELTEC_V3', displayName: 'Heltec V3' }] as any);
    expect(views.map((v) => v.num)).toEqual(list.rows.map((r) => r.num));
    expect(views.find((v) => v.num === 2)).toEqual({
      num: 2, id: '!00000002', name: 'N2', shortName: 'S2', badge: 'S2', badgeStyle: nodeBadgeStyle(2), bars: 2, signal: '-3.5 dB',
      lastHeard: 99 * MIN, favorite: false, keyChanged: true,
      snr: -3.5, hops: '1 hop', viaMqtt: true, battery: 'Powered', hardware: 'Heltec V3', hasKey: true,
    });
    expect(views.find((v) => v.num === 3)).toMatchObject({ favorite: true, snr: undefined, bars: 0, signal: 'unknown', hops: '', battery: '', hardware: '', hasKey: false });
  });

  it('writes the command lines for the node state', () => {
    expect(commandLines(0x1f, true, false).slice(3)).toEqual([
      "meshtastic --remove-favorite-node '!0000001f'",
      "meshtastic --set-ignored-node '!0000001f'",
      "meshtastic --remove-node '!0000001f'",
    ]);
  });
});

describe('node menu', () => {
  function menu(num: number, context: string, connected = true, leave: string[] = []) {
    const calls: string[] = [];
    const deps = {
      chat: { nodes: rows, nodeName: (n: number) => `N${n}` },
      radio: {
        nodes: { 2: { position: { latitudeI: 515000000, longitudeI: 1000000 } }, 3: { isFavorite: true } } as any,
        myInfo: { myNodeNum: 1 },
        connected,
      },
      nav: {
        openNode: (n: number, a?: string) => calls.push(`open ${n} ${a ?? ''}`),
        showOnMap: () => calls.push('map'),
        openDiagnostics: () => calls.push('diag'),
      },
      api: {
        nodeAction: async (_node: number, action: string) => {
          calls.push(`node_action ${action}`);
          return null;
        },
      },
      openChat: (c: string) => calls.push(`chat ${c}`),
      copy: (t: string) => calls.push(`copy ${t}`),
      tell: (t: string) => calls.push(`tell ${t}`),
    };
    const items = nodeMenuWith(deps, num, context, leave).filter((i): i is MenuAction => !!i && i !== '-');
    return { items, calls, labels: items.map((i) => i.label) };
  }

  it('lists the items for another node from the node list', () => {
    expect(menu(2, 'nodes').labels).toEqual([
      'Message', 'Show on map', 'Trace route', 'Ask for battery and signal', 'Ask for its position', "Why can't I reach it?",
      'Test the connection', 'Favourite', 'Ignore', 'Share contact', 'Copy name', 'Copy ID', 'Copy position', 'Remove from the node list',
    ]);
  });

  it('leaves out the actions for the own radio and the map item on the map', () => {
    expect(menu(1, 'map').labels).toEqual(['Copy name', 'Copy ID']);
    expect(menu(3, 'map', true, ['Message', 'Remove from the node list']).labels).toEqual([
      'Show details', 'Trace route', 'Ask for battery and signal', 'Ask for its position', "Why can't I reach it?",
      'Test the connection', 'Unfavourite', 'Ignore', 'Share contact', 'Copy name', 'Copy ID',
    ]);
  });

  it('disables the radio actions while disconnected and confirms removal in the menu only', () => {
    const { items, calls } = menu(2, 'chat', false);
    expect(items.filter((i) => i.disabled).map((i) => i.label)).toEqual([
      'Trace route', 'Ask for battery and signal', 'Ask for its position', "Why can't I reach it?", 'Test the connection', 'Favourite', 'Ignore',
      'Remove from the node list',
    ]);
    const remove = items.find((i) => i.label === 'Remove from the node list')!;
    expect(remove.danger?.confirm).toBe("Remove N2 from your radio's node list and Vantrel's history? It comes back if it's heard again.");
    remove.run();
    items.find((i) => i.label === 'Copy position')!.run();
    items.find((i) => i.label === 'Favourite')!.run();
    expect(calls).toEqual(['open 2 remove', 'copy 51.500000, 0.100000', 'node_action favorite']);
  });
});
