import { describe, expect, it } from 'vitest';
import { typedListen, type ConnTestResult } from './api';
import { ConnTestStore } from './conntest.svelte';

// A stand-in core whose test ends when the test says so.
function setup() {
  const handlers = new Set<(p: unknown) => void>();
  let finish: (r: ConnTestResult) => void = () => {};
  let fail: (e: Error) => void = () => {};
  const runs: unknown[] = [];
  const store = new ConnTestStore({
    run: (plan) => (runs.push(plan), new Promise((r, j) => ((finish = r), (fail = j)))),
    cancel: async () => fail(new Error('The connection test was stopped.')),
    listen: typedListen((_e, h) => (handlers.add(h), () => void handlers.delete(h))),
  });
  const emit = (data: unknown) => handlers.forEach((h) => h({ type: 'connTest', data }));
  return { store, runs, emit, finish: (r: ConnTestResult) => finish(r), handlers };
}

describe('ConnTestStore', () => {
  it('keeps the progress and the report of a test whoever watches it', async () => {
    const { store, runs, emit, finish, handlers } = setup();
    const ending = store.start({ node: 7, packets: 2, traceroute: true, channel: null });
    expect(store).toMatchObject({ node: 7, running: true, progress: 'Starting…' });
    emit({ step: 'packet', i: 1, of: 2 });
    expect(store.progress).toBe('Test packet 1 of 2…');
    void store.start({ node: 9, packets: 1, traceroute: true, channel: null });
    expect(runs).toHaveLength(1);
    finish({ findings: [], packets: [], channelPackets: [] } as unknown as ConnTestResult);
    await ending;
    expect(store).toMatchObject({ running: false, error: '', finished: 1, result: { findings: [] } });
    expect(handlers.size).toBe(0);
    store.reset();
    expect(store.result).toBeNull();
  });

  it('keeps a stopped test\'s error', async () => {
    const { store } = setup();
    const ending = store.start({ node: 7, packets: 1, traceroute: true, channel: null });
    await store.cancel();
    await ending;
    expect(store).toMatchObject({ running: false, error: 'The connection test was stopped.', result: null, finished: 1 });
  });
});
