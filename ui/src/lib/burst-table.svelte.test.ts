// @vitest-environment happy-dom
import { flushSync } from 'svelte';
import { describe, expect, it } from 'vitest';
import { BurstTable } from './burst-table.svelte';

const turn = () => new Promise<void>((r) => setTimeout(r, 0));

describe('burst table', () => {
  it('shows writes at once, publishes a burst as one change and never edits a table handed out', async () => {
    const table = new BurstTable<{ n: number }>();
    const seen: number[] = [];
    const stop = $effect.root(() => {
      $effect(() => {
        seen.push(Object.keys(table.rows).length);
      });
    });
    flushSync();
    const before = table.rows;
    for (let i = 1; i <= 1000; i++) table.set(i, { n: i });
    table.delete(7);
    expect(table.rows[1000]).toEqual({ n: 1000 });
    expect(7 in table.rows).toBe(false);
    expect(before).toEqual({});
    await turn();
    flushSync();
    expect(seen).toEqual([0, 999]);
    const published = table.rows;
    table.set(1, { n: -1 });
    expect(published[1]).toEqual({ n: 1 });
    await turn();
    flushSync();
    expect(seen).toEqual([0, 999, 999]);
    stop();
  });

  it('a table replaced during a burst stays, without the burst', async () => {
    const table = new BurstTable<string>();
    table.set(1, 'a');
    table.rows = { 2: 'b' };
    await turn();
    expect(table.rows).toEqual({ 2: 'b' });
    table.set(3, 'c');
    await turn();
    expect(table.rows).toEqual({ 2: 'b', 3: 'c' });
  });
});
