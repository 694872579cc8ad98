// The Stats screen's pure pieces: the telemetry charts' points and scales, the per-minute
// slots and the names of the packet kinds.
import type { TelemetryEntry } from './api';
import type { Json } from './json';
import { suggestedFileName } from './survey.svelte';

export const RANGES = [
  { key: '6h', label: '6 hours', ms: 21_600_000 },
  { key: '24h', label: '24 hours', ms: 86_400_000 },
  { key: '7d', label: '7 days', ms: 604_800_000 },
  { key: '30d', label: '30 days', ms: 2_592_000_000 },
] as const;
export type RangeKey = (typeof RANGES)[number]['key'];

export interface Point {
  t: number;
  v: number;
}

export interface ChartSpec {
  key: string;
  group: string;
  field: string;
  title: string;
  unit: string;
  decimals: number;
  min?: number;
  max?: number;
  drop?: (v: number) => boolean;
  convert?: (v: number) => number;
}

export function chartSpecs(language: string): ChartSpec[] {
  const f = language === 'en-US';
  return [
    { key: 'battery', group: 'deviceMetrics', field: 'batteryLevel', title: 'Battery', unit: '%', decimals: 0, min: 0, max: 100, drop: (v) => v > 100 },
    { key: 'voltage', group: 'deviceMetrics', field: 'voltage', title: 'Voltage', unit: ' V', decimals: 2, drop: (v) => v === 0 },
    { key: 'chutil', group: 'deviceMetrics', field: 'channelUtilization', title: "Channel use (everyone's traffic)", unit: '%', decimals: 1, min: 0 },
    { key: 'airtx', group: 'deviceMetrics', field: 'airUtilTx', title: 'Airtime (this radio transmitting)', unit: '%', decimals: 1, min: 0 },
    { key: 'online', group: 'localStats', field: 'numOnlineNodes', title: 'Radios heard in the last 2 hours', unit: '', decimals: 0, min: 0 },
    {
      key: 'temp', group: 'environmentMetrics', field: 'temperature', title: 'Temperature', unit: f ? ' \u00b0F' : ' \u00b0C', decimals: 1,
      convert: f ? (v) => (v * 9) / 5 + 32 : undefined,
    },
    { key: 'hum', group: 'environmentMetrics', field: 'relativeHumidity', title: 'Humidity', unit: '%', decimals: 0, min: 0, max: 100 },
    { key: 'press', group: 'environmentMetrics', field: 'barometricPressure', title: 'Air pressure', unit: ' hPa', decimals: 0 },
  ];
}

export function chartPoints(series: readonly TelemetryEntry[], spec: ChartSpec): Point[] {
  const out: Point[] = [];
  for (const e of series) {
    const v = e.data?.[spec.group]?.[spec.field];
    if (typeof v !== 'number' || !Number.isFinite(v) || spec.drop?.(v)) continue;
    out.push({ t: e.time, v: spec.convert ? spec.convert(v) : v });
  }
  return out;
}

// The value axis: the given bounds or the values' extent (a flat line gets 1 either side), padded by 10 % on
// the sides without a given bound.
export function valueAxis(values: readonly number[], min?: number, max?: number): { lo: number; hi: number } {
  let lo = min ?? Math.min(...values);
  let hi = max ?? Math.max(...values);
  if (Math.abs(hi - lo) < 1e-9) {
    lo -= 1;
    hi += 1;
  }
  if (min === undefined || max === undefined) {
    const pad = (hi - lo) * 0.1;
    if (min === undefined) lo -= pad;
    if (max === undefined) hi += pad;
  }
  return { lo, hi };
}

// Pieces of line: a point more than four median gaps after the one before starts a new piece.
export function linePieces(points: readonly Point[]): Point[][] {
  if (!points.length) return [];
  const gaps = points.slice(1).map((p, i) => p.t - points[i].t).sort((a, b) => a - b);
  const median = gaps.length ? gaps[Math.floor(gaps.length / 2)] : 1;
  const pieces: Point[][] = [[points[0]]];
  for (let i = 1; i < points.length; i++) {
    if (points[i].t - points[i - 1].t > 4 * median) pieces.push([]);
    pieces[pieces.length - 1].push(points[i]);
  }
  return pieces;
}

// The charts' time span: back to the range's start, or to a minute before the first report.
export function chartSpan(now: number, rangeMs: number, firstPoints: readonly number[]): { from: number; to: number } {
  const first = firstPoints.length ? Math.min(...firstPoints) : now;
  return { from: Math.max(now - rangeMs, first - 60_000), to: now };
}

// 60 slots of one minute each, the last one the current minute.
export function minuteSlots(now: number, perMinute: readonly [number, number][]): Point[] {
  const m = Math.floor(now / 60_000) * 60_000;
  const counts = new Map(perMinute);
  return Array.from({ length: 60 }, (_, i) => {
    const t = m - (59 - i) * 60_000;
    return { t, v: counts.get(t) ?? 0 };
  });
}

const PORT_NAMES: Record<string, string> = {
  TEXT_MESSAGE_APP: 'Messages',
  POSITION_APP: 'Positions',
  NODEINFO_APP: 'Node info',
  TELEMETRY_APP: 'Telemetry',
  ROUTING_APP: 'Acknowledgements',
  TRACEROUTE_APP: 'Traceroutes',
  NEIGHBORINFO_APP: 'Neighbour info',
  RANGE_TEST_APP: 'Range test',
  ADMIN_APP: 'Admin',
  STORE_FORWARD_APP: 'Store & forward',
  WAYPOINT_APP: 'Waypoints',
};

export function portKindName(port: string): string {
  return PORT_NAMES[port] ?? port.replace(/_APP$/, '').toLowerCase().replace(/_/g, ' ');
}

export function csvOf(title: string, unit: string, points: readonly Point[]): string {
  const head = `time,${title}${unit.trim() ? ` (${unit.trim()})` : ''}`;
  return [head, ...points.map((p) => `${new Date(p.t).toISOString()},${p.v}`)].join('\n');
}

export const csvFileName = (title: string) => suggestedFileName(title, 'chart', 'csv');

// A telemetry node's age text, whole minutes rounded.
export function reportAge(latest: number, now: number): string {
  const min = Math.round((now - latest) / 60_000);
  if (min < 1) return 'just now';
  if (min < 60) return `${min} min ago`;
  if (min < 1440) return `${Math.round(min / 60)} h ago`;
  return `${Math.round(min / 1440)} d ago`;
}
