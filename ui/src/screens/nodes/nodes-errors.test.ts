// @vitest-environment happy-dom
// The Nodes screen against a stand-in core whose stored routes can't be read: picking a node
// says so on its details instead of showing no route.
import { flushSync, mount, tick, unmount } from 'svelte';
import { beforeAll, describe, expect, it } from 'vitest';

const ROUTES_FAILURE = "The stored routes couldn't be read.";

let stores: typeof import('../../lib/stores.svelte');
let NodesScreen: typeof import('./NodesScreen.svelte').default;
beforeAll(async () => {
  (window as any).__VANTREL_IPC__ = {
    invoke: async (name: string) => {
      if (name === 'traceroutes') throw new Error(ROUTES_FAILURE);
      throw new Error(`Command ${name} not found`);
    },
    listen: () => () => {},
  };
  stores = await import('../../lib/stores.svelte');
  NodesScreen = (await import('./NodesScreen.svelte')).default;
});

const settle = async () => {
  for (let i = 0; i < 5; i++) await tick();
  flushSync();
};

describe('nodes screen errors', () => {
  it("says when a picked node's stored routes can't be read", async () => {
    stores.chat.open = true;
    stores.chat.nodes = { 7: { num: 7, info: { num: 7, user: { longName: 'Hilltop', shortName: 'HT' } } } as any };
    const target = document.createElement('div');
    document.body.append(target);
    const app = mount(NodesScreen, { target });
    flushSync();
    stores.nav.openNode(7);
    await settle();
    expect(target.querySelector('[data-testid="detail-name"]')?.textContent).toBe('Hilltop');
    expect(target.querySelector('[data-testid="node-result"]')?.textContent?.trim()).toBe(ROUTES_FAILURE);
    unmount(app);
  });
});
