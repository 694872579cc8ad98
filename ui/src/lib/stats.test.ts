import { describe, expect, it } from 'vitest';
import { chartPoints, chartSpan, chartSpecs, csvOf, linePieces, minuteSlots, portKindName, reportAge, valueAxis } from './stats';

const spec = (key: string, lang = 'en-GB') => chartSpecs(lang).find((s) => s.key === key)!;

describe('telemetry charts', () => {
  it('drops powered battery levels and zero voltages, and converts to °F for en-US', () => {
    const series = [
      { time: 1, data: { deviceMetrics: { batteryLevel: 101, voltage: 0 } } },
      { time: 2, data: { deviceMetrics: { batteryLevel: 80, voltage: 4.1 } } },
      { time: 3, data: { environmentMetrics: { temperature: 20 } } },
    ];
    expect(chartPoints(series, spec('battery'))).toEqual([{ t: 2, v: 80 }]);
    expect(chartPoints(series, spec('voltage'))).toEqual([{ t: 2, v: 4.1 }]);
    expect(chartPoints(series, spec('temp', 'en-US'))).toEqual([{ t: 3, v: 68 }]);
    expect(spec('temp', 'en-US').unit).toBe(' °F');
  });

  it('gives constant values an axis from 41 to 43 before padding', () => {
    expect(valueAxis([42, 42], 42, 42)).toEqual({ lo: 41, hi: 43 });
    const { lo, hi } = valueAxis([42, 42]);
    expect([lo, hi].map((v) => +v.toFixed(6))).toEqual([40.8, 43.2]);
    expect(valueAxis([50, 60], 0, 100)).toEqual({ lo: 0, hi: 100 });
  });

  it('breaks the line at a 3-hour gap in half-hourly reports', () => {
    const half = 1_800_000;
    const ts = [0, 1, 2, 3, 9, 10, 11].map((i) => i * half);
    expect(linePieces(ts.map((t) => ({ t, v: 1 }))).map((p) => p.length)).toEqual([4, 3]);
  });

  it('starts a 30-day chart a minute before a report of two days ago', () => {
    const now = 10_000_000_000;
    const first = now - 2 * 86_400_000;
    expect(chartSpan(now, 2_592_000_000, [first])).toEqual({ from: first - 60_000, to: now });
  });
});

describe('packet statistics', () => {
  it('lays 60 minute slots up to the current minute', () => {
    const now = 60_000 * 1000 + 5_000;
    const slots = minuteSlots(now, [[60_000 * 1000, 4], [60_000 * 941, 2], [60_000 * 940, 9]]);
    expect([slots.length, slots[59].v, slots[0].v, slots[0].t]).toEqual([60, 4, 2, 60_000 * 941]);
  });

  it('names the kinds of packets', () => {
    expect(['TEXT_MESSAGE_APP', 'ROUTING_APP', 'PAXCOUNTER_APP'].map(portKindName)).toEqual(['Messages', 'Acknowledgements', 'paxcounter']);
    expect(reportAge(0, 90 * 60_000)).toBe('2 h ago');
    expect(csvOf('Voltage', ' V', [{ t: 0, v: 4.1 }])).toBe('time,Voltage (V)\n1970-01-01T00:00:00.000Z,4.1');
  });
});
