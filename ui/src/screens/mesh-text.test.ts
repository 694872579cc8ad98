// @vitest-environment happy-dom
// Names and texts from the mesh are shown as text: markup in them never becomes elements.
import { flushSync, mount, tick, unmount } from 'svelte';
import { beforeAll, describe, expect, it } from 'vitest';

const EVIL = '<img src=x onerror="window.hit=1">';
const me = 1;
const other = 0x33333333;
const msg = (id: number, over: Record<string, unknown>) => ({
  id, conv: 'ch:0', packetId: 100 + id, fromNode: other, toNode: 0xffffffff, text: EVIL, time: Date.now(), outgoing: false,
  status: 'sent', error: null, snr: 1, hops: 0, viaMqtt: false, pki: false, replyId: 0, emoji: false, ...over,
});
const answers: Record<string, unknown> = {
  conversations: [{ conv: 'ch:0', last: msg(2, { replyId: 101 }), unread: 0 }, { conv: `dm:${other}`, last: msg(3, { conv: `dm:${other}` }), unread: 1 }],
  list_nodes: [{ num: other, lastHeard: Date.now(), info: { user: { longName: EVIL, shortName: '<b>' } } }],
  messages: [msg(1, {}), msg(2, { replyId: 101 }), msg(4, { emoji: true, text: EVIL, replyId: 101 })],
  traceroutes: [],
};

let stores: typeof import('../lib/stores.svelte');
beforeAll(async () => {
  (window as any).__VANTREL_IPC__ = {
    invoke: async (name: string) => {
      if (!(name in answers)) throw new Error(`Command ${name} not found`);
      return JSON.stringify(answers[name]);
    },
    listen: () => () => {},
  };
  stores = await import('../lib/stores.svelte');
  stores.radio.phase = 'ready';
  stores.radio.myInfo = { myNodeNum: me };
  stores.radio.channels = [{ index: 0, role: 'PRIMARY', settings: { name: EVIL } }];
  await stores.chat.refresh();
});

const settle = async () => {
  for (let i = 0; i < 5; i++) await tick();
  flushSync();
};

describe('mesh texts render as text', () => {
  it.each([
    ['chat', () => import('./chat/ChatScreen.svelte')],
    ['nodes', () => import('./nodes/NodesScreen.svelte')],
  ])('%s screen', async (view, load) => {
    stores.nav.view = view;
    // the node list is virtual and draws no rows without a size, so the node is opened by intent
    if (view === 'nodes') stores.nav.nodeIntent = { num: other };
    const target = document.createElement('div');
    document.body.append(target);
    const app = mount((await load()).default, { target });
    await settle();
    expect(target.querySelectorAll('img, b').length).toBe(0);
    expect(target.textContent).toContain(EVIL);
    expect((window as any).hit).toBeUndefined();
    unmount(app);
    target.remove();
  });
});
