import { describe, expect, it } from 'vitest';
import { MONITOR_LIMIT, MONITOR_TEXT_LIMIT, MonitorFeed, type MonitorState } from './monitor';

// A state that counts how often its lines are replaced, as the page counts its updates.
function counted() {
  let updates = 0;
  let lines: MonitorState['lines'] = [];
  const state: MonitorState = {
    get lines() {
      return lines;
    },
    set lines(next) {
      updates += 1;
      lines = next;
    },
    watching: true,
    seq: 0,
  };
  const frames: (() => void)[] = [];
  const feed = new MonitorFeed(state, (run) => frames.push(run));
  const frame = () => frames.splice(0).forEach((run) => run());
  return { state, feed, frame, updates: () => updates, scheduled: () => frames.length };
}

describe('the serial monitor feed', () => {
  // A flood of 3,000 lines a second for 10 s, drawn at 60 frames a second: one update a frame,
  // each of a bounded list, never one a line.
  it('updates the lines once a frame through a flood', () => {
    const { state, feed, frame, updates, scheduled } = counted();
    const perFrame = 50;
    let written = 0;
    for (let f = 0; f < 600; f += 1) {
      for (let i = 0; i < perFrame; i += 1) feed.push(`line ${written++}`);
      expect(scheduled()).toBe(1);
      frame();
    }
    expect(updates()).toBe(600);
    expect(state.lines.length).toBe(MONITOR_LIMIT);
    expect(state.lines.at(-1)).toEqual({ n: written - 1, text: `line ${written - 1}` });
    expect(state.lines[0].text).toBe(`line ${written - MONITOR_LIMIT}`);
    expect(state.lines.every((l, i) => i === 0 || l.n === state.lines[i - 1].n + 1)).toBe(true);
  });

  // A flood of the longest lines the core passes (4 KB, 16 every 100 ms) for 10 s: what the page
  // keeps, and so lays out at every frame, stays within the text bound, the newest lines kept
  // whole and in order.
  it('keeps long lines within the text bound through a flood', () => {
    const { state, feed, frame } = counted();
    const long = (i: number) => `${i} `.padEnd(4096, 'x');
    let written = 0;
    for (let f = 0; f < 600; f += 1) {
      for (let i = 0; i < 3; i += 1) feed.push(long(written++));
      frame();
    }
    const chars = state.lines.reduce((sum, l) => sum + l.text.length, 0);
    expect(chars).toBeLessThanOrEqual(MONITOR_TEXT_LIMIT);
    expect(chars).toBeGreaterThan(MONITOR_TEXT_LIMIT - 4096);
    expect(state.lines.at(-1)?.text).toBe(long(written - 1));
    expect(state.lines.every((l, i) => i === 0 || l.n === state.lines[i - 1].n + 1)).toBe(true);
    // A single line past the bound is still shown.
    feed.push('y'.repeat(MONITOR_TEXT_LIMIT + 1));
    frame();
    expect(state.lines.map((l) => l.text.length)).toEqual([MONITOR_TEXT_LIMIT + 1]);
  });

  // A page that draws no frame for a while (a paused or hidden window) holds at most twice the
  // limit, and its next frame shows the newest lines in one update.
  it('keeps the newest lines of a long wait in one update', () => {
    const { state, feed, frame, updates } = counted();
    feed.push('old');
    frame();
    for (let i = 0; i < 6 * MONITOR_LIMIT; i += 1) feed.push(`w${i}`);
    expect((feed as unknown as { pending: string[] }).pending.length).toBeLessThan(2 * MONITOR_LIMIT);
    frame();
    expect(updates()).toBe(2);
    expect(state.lines.length).toBe(MONITOR_LIMIT);
    expect(state.lines[0].text).toBe(`w${5 * MONITOR_LIMIT}`);
    expect(state.lines.at(-1)?.text).toBe(`w${6 * MONITOR_LIMIT - 1}`);
  });

  it('adds to what is shown and keeps the order', () => {
    const { state, feed, frame } = counted();
    feed.push('a');
    feed.push('b');
    frame();
    feed.push('c');
    frame();
    expect(state.lines).toEqual([
      { n: 0, text: 'a' },
      { n: 1, text: 'b' },
      { n: 2, text: 'c' },
    ]);
    frame();
    expect(state.seq).toBe(3);
  });
});
