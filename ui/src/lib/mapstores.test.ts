import { describe, expect, it } from 'vitest';
import { typedListen, type CoreApi } from './api';
import { askChannel, OfflineMapStore, routerCandidates, StoreForwardStore, WaypointStore } from './mapstores.svelte';

// A core of recorded calls; `answers` gives each wrapper's result (a function may throw).
function fakeCore(answers: Record<string, unknown> = {}) {
  const calls: [string, unknown[]][] = [];
  const handlers: Record<string, (p: unknown) => void> = {};
  const api = new Proxy(
    {},
    {
      get: (_t, name: string) => async (...args: unknown[]) => {
        calls.push([name, args]);
        const a = answers[name];
        return typeof a === 'function' ? a(...args) : (a ?? null);
      },
    },
  ) as CoreApi;
  const listen = typedListen((event, h) => {
    handlers[event] = h;
    return () => {};
  });
  return { api, listen, calls, emit: (event: string, p: unknown) => handlers[event]?.(p) };
}

describe('OfflineMapStore', () => {
  it('sends areas within the world and whole zooms, and ends busy whatever the outcome', async () => {
    const core = fakeCore({
      mapDownload: () => {
        throw new Error('The download was cancelled.');
      },
      mapList: [],
    });
    const maps = new OfflineMapStore(core);
    await maps.init();
    await maps.estimate({ west: -200, south: -95, east: 200, north: 95 }, 22);
    expect(core.calls.at(-1)).toEqual(['mapEstimate', [{ west: -180, south: -85.0511, east: 180, north: 85.0511 }, 15]]);
    const running = maps.download({ west: 13, south: 52, east: 13.5, north: 52.5 }, 13.4, 'Berlin');
    expect(maps.busy).toBe(true);
    core.emit('mapProgress', { phase: 'downloading', done: 5, total: 10 });
    expect(maps.progress).toEqual({ phase: 'downloading', done: 5, total: 10 });
    await expect(running).rejects.toThrow('The download was cancelled.');
    expect([maps.busy, maps.progress]).toEqual([false, null]);
    expect(core.calls.at(-1)).toEqual(['mapDownload', [{ west: 13, south: 52, east: 13.5, north: 52.5 }, 13, 'Berlin']]);
  });

  it('tells vector maps from raster ones', async () => {
    const core = fakeCore({ mapList: [{ file: 'a.mbtiles', format: 'pbf' }] });
    const maps = new OfflineMapStore(core);
    await maps.refresh();
    expect([maps.vector, maps.raster]).toEqual([true, false]);
  });
});

describe('WaypointStore', () => {
  const row = (id: number, name: string) => ({ id, fromNode: 1, channel: 0, updated: 0, waypoint: { id, name } });
  it('follows the waypoint events and empties on disconnection', async () => {
    const core = fakeCore({ waypoints: [row(1, 'a'), row(2, 'b')] });
    const store = new WaypointStore(core);
    await store.init();
    core.emit('zozi', { type: 'waypoint', data: row(2, 'b2') });
    expect(store.list.map((r) => r.waypoint.name)).toEqual(['b2', 'a']);
    core.emit('zozi', { type: 'waypoint', data: { id: 1, deleted: true } });
    expect(store.list.map((r) => r.id)).toEqual([2]);
    core.emit('radio', { type: 'status', phase: 'disconnected' });
    expect(store.list).toEqual([]);
  });

  it('sends a new waypoint with id 0 to the channel', async () => {
    const core = fakeCore();
    await new WaypointStore(core).send(2, { name: 'x' });
    expect(core.calls).toEqual([['waypointSend', [2, null, { id: 0, name: 'x' }]]]);
  });
});

describe('store-and-forward', () => {
  it('never takes a heartbeat for an answer', async () => {
    let now = 1000;
    const core = fakeCore({ storeForwardRouters: [] });
    const sf = new StoreForwardStore({ ...core, now: () => now });
    await sf.init();
    core.emit('zozi', { type: 'storeForward', data: { router: 7, kind: 'heartbeat' } });
    expect([sf.routers, sf.answer]).toEqual([[{ node: 7, heard: 1000 }], null]);
    now = 2000;
    core.emit('zozi', { type: 'storeForward', data: { router: 7, kind: 'history', messages: 3 } });
    expect(sf.routers).toEqual([{ node: 7, heard: 2000 }]);
    expect(sf.answer).toEqual({ router: 7, kind: 'history', messages: 3, at: 2000 });
  });

  it('asks only on a private channel', () => {
    const key16 = btoa('0123456789abcdef');
    const channels = [
      { index: 0, role: 'PRIMARY', settings: { psk: 'AQ==' } },
      { index: 1, role: 'SECONDARY', settings: { psk: key16 } },
    ];
    expect([askChannel('ch:0', channels), askChannel('ch:1', channels), askChannel('dm:5', channels)]).toEqual([null, 1, 1]);
    expect(askChannel('dm:5', channels.slice(0, 1))).toBe(null);
  });

  it('ranks heard routers, then router roles, then names', () => {
    const nodes = {
      1: { num: 1 },
      2: { num: 2, info: { user: { role: 'CLIENT' } } },
      3: { num: 3, info: { user: { role: 'ROUTER_LATE' } } },
      4: { num: 4 },
    };
    const names: Record<number, string> = { 2: 'Bea', 3: 'Cy', 4: 'Al' };
    const got = routerCandidates(nodes, 1, [{ node: 4, heard: 0 }], (n) => names[n]);
    expect(got.map((c) => [c.name, c.heard])).toEqual([['Al', true], ['Cy', false], ['Bea', false]]);
  });
});
