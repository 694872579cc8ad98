// The serial monitor's lines, kept by the Logs screen while it shows.
export const MONITOR_LIMIT = 5000;

export interface MonitorState {
  lines: { n: number; text: string }[];
  watching: boolean;
  seq: number;
}
