// The serial monitor's lines, kept by the Logs screen while it shows: the newest MONITOR_LIMIT,
// and of those no more than MONITOR_TEXT_LIMIT characters. The page lays out every line it keeps
// whenever one comes, and long wrapped lines cost far more than their count says: 5,000 lines of
// 4 KB held each frame for seconds, where 1 MB of them draws in a few milliseconds.
export const MONITOR_LIMIT = 5000;
export const MONITOR_TEXT_LIMIT = 1 << 20;

export interface MonitorState {
  lines: { n: number; text: string }[];
  watching: boolean;
  seq: number;
}

// Runs `run` before the next frame is drawn.
export type FrameScheduler = (run: () => void) => void;
const nextFrame: FrameScheduler = (run) => {
  requestAnimationFrame(() => run());
};

// A port may print thousands of lines a second: they are gathered here and handed to the state
// once a frame, in one update that also drops what falls past MONITOR_LIMIT, so that the page
// draws each frame once however fast the lines come.
export class MonitorFeed {
  private pending: string[] = [];
  private due = false;

  constructor(
    private readonly state: MonitorState,
    private readonly schedule: FrameScheduler = nextFrame,
  ) {}

  push(text: string) {
    this.pending.push(text);
    // Lines that could never be shown are let go before the frame comes, so a page that is
    // not drawing (a hidden window) holds no more than twice the limit.
    if (this.pending.length >= 2 * MONITOR_LIMIT) this.pending = this.pending.slice(-MONITOR_LIMIT);
    if (this.due) return;
    this.due = true;
    this.schedule(() => this.flush());
  }

  // Hands the gathered lines to the state at once.
  flush() {
    this.due = false;
    if (!this.pending.length) return;
    const incoming = this.pending.length > MONITOR_LIMIT ? this.pending.slice(-MONITOR_LIMIT) : this.pending;
    this.pending = [];
    let seq = this.state.seq;
    const added = incoming.map((text) => ({ n: seq++, text }));
    const keep = MONITOR_LIMIT - added.length;
    const kept = keep > 0 ? this.state.lines.slice(-keep) : [];
    const lines = kept.concat(added);
    // The newest lines within the text bound, the newest one always.
    let from = lines.length - 1;
    for (let chars = lines[from].text.length; from > 0 && chars + lines[from - 1].text.length <= MONITOR_TEXT_LIMIT; from -= 1)
      chars += lines[from - 1].text.length;
    this.state.seq = seq;
    this.state.lines = from > 0 ? lines.slice(from) : lines;
  }
}
