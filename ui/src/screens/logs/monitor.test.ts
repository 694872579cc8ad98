import { describe, expect, it } from 'vitest';
import { MONITOR_LIMIT, MonitorFeed, type MonitorState } from './monitor';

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
