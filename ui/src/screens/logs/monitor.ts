// The serial monitor's lines, kept by the Logs screen while it shows.
export const MONITOR_LIMIT = 5000;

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
    this.state.seq = seq;
    this.state.lines = kept.concat(added);
  }
}
