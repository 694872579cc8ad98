import { describe, expect, it } from 'vitest';
import type { SurveySample } from './api';
import {
  routeMap,
  routeMapText,
  exportFileName, pingLabel, SHOWN_SAMPLES_LIMIT, plotDistanceText, scaleBarMetres, snrAxis, snrBandIndex, SurveyStore, surveyFigures, timeAxis,
} from './survey.svelte';

const sample = (s: Partial<SurveySample>): SurveySample => ({
  time: 0, fromNode: 1, snr: null, rssi: null, hops: null, port: null, seq: null, lat: null, lon: null, alt: null,
  accuracy: null, source: null, distance: null, ...s,
});

describe('survey figures', () => {
  it('counts 9 of 10 for packets 5 to 14 with 9 missing', () => {
    const seqs = [5, 6, 7, 8, 10, 11, 12, 13, 14];
    const f = surveyFigures(seqs.map((seq) => sample({ seq, fromNode: 7 })));
    expect(f.senders).toEqual([{ fromNode: 7, got: 9, expected: 10 }]);
  });

  it('counts a packet heard twice once', () => {
    const f = surveyFigures([1, 2, 2, 3, 3, 3].map((seq) => sample({ seq })));
    expect(f.senders[0]).toEqual({ fromNode: 1, got: 3, expected: 3 });
  });

  it('reads the farthest sample as rough when its accuracy exceeds the distance', () => {
    const f = surveyFigures([sample({ distance: 300, accuracy: 800 }), sample({ distance: 100, fromNode: 2, hops: 0, snr: 4 })]);
    expect(f.farthest?.distance).toBe(300);
    expect(f.rough).toBe(true);
    expect([f.radios, f.direct, f.best, f.worst]).toEqual([2, 1, 4, 4]);
  });
});

describe('scales and texts', () => {
  it.each([
    [-12, 0], [-7, 1], [-0.5, 1], [0, 2], [5, 3], [null, null],
  ])('SNR %s is in band %s', (snr, band) => expect(snrBandIndex(snr)).toBe(band));

  it('keeps −10 to 10 dB with 5 dB lines for SNRs between −3 and 4', () => {
    expect(snrAxis([-3, 4])).toEqual({ lo: -10, hi: 10, step: 5 });
    expect(snrAxis([-21, 14])).toEqual({ lo: -25, hi: 15, step: 10 });
  });

  it('draws a one-minute time axis for one sample', () => {
    expect(timeAxis([{ time: 1000 }])).toEqual({ from: 1000, to: 61000 });
  });

  it('picks the scale bar and writes its distance', () => {
    expect(scaleBarMetres(600, 1)).toBe(200);
    expect(scaleBarMetres(600, 0.0001)).toBe(100000);
    expect([plotDistanceText(500), plotDistanceText(1500), plotDistanceText(20000)]).toEqual(['500 m', '1.5 km', '20 km']);
  });

  it('names exports and ping intervals', () => {
    expect(exportFileName('Roof / levee: 2', 'csv')).toBe('Roof  levee 2.csv');
    expect(exportFileName('***', 'kml')).toBe('survey.kml');
    expect(PING(['15', '60', '120'])).toEqual(['15 seconds', '1 minute', '2 minutes']);
  });
});
const PING = (l: string[]) => l.map((s) => pingLabel(Number(s)));

describe('SurveyStore', () => {
  it('refreshes the list when the running survey changes, and not for a status of the same one', async () => {
    const calls: string[] = [];
    const store = new SurveyStore({
      invoke: async (name) => {
        calls.push(name);
        return [];
      },
      listen: () => () => {},
    });
    const active = { id: 3, kind: 'rangeTest' as const, name: 'r', started: 1, ended: null, samples: 0, withPosition: 0 };
    store.onEvent({ type: 'surveyStatus', data: { active, pingSecs: 30, pingsSent: 1 } });
    store.onEvent({ type: 'surveyStatus', data: { active, pingSecs: 30, pingsSent: 2 } });
    store.onEvent({ type: 'surveyStatus', data: { active: null, pingSecs: null, pingsSent: 2 } });
    await Promise.resolve();
    expect(calls).toEqual(['surveys_list', 'surveys_list']);
    expect(store.status.active).toBeNull();
  });

  it('keeps a survey recording for days within twice the shown samples, spread over all of it', () => {
    const store = new SurveyStore({ invoke: async () => null, listen: () => () => {} });
    store.list = [{ id: 1, kind: 'wardrive', name: 'a', started: 0, ended: null, samples: 0, withPosition: 0 }];
    store.selected = 1;
    // A week at a packet every second.
    const heard = 7 * 24 * 3600;
    for (let t = 0; t < heard; t++) store.onEvent({ type: 'surveySample', data: { survey: 1, sample: sample({ time: t }) } });
    const kept = store.samples.map((s) => s.time);
    expect(kept.length).toBeGreaterThanOrEqual(SHOWN_SAMPLES_LIMIT);
    expect(kept.length).toBeLessThan(2 * SHOWN_SAMPLES_LIMIT);
    // Evenly spaced from the first packet to the last few.
    const gap = kept[1] - kept[0];
    expect(kept.every((t, i) => t === i * gap)).toBe(true);
    expect(heard - kept.at(-1)!).toBeLessThanOrEqual(gap);
    expect(store.list[0].samples).toBe(heard);
  });

  it('counts samples of a survey not selected only in its list entry', () => {
    const store = new SurveyStore({ invoke: async () => null, listen: () => () => {} });
    store.list = [{ id: 1, kind: 'wardrive', name: 'a', started: 0, ended: null, samples: 0, withPosition: 0 }];
    store.selected = 2;
    store.onEvent({ type: 'surveySample', data: { survey: 1, sample: sample({ lat: 1, lon: 2 }) } });
    expect(store.samples).toEqual([]);
    expect([store.list[0].samples, store.list[0].withPosition]).toEqual([1, 1]);
  });
});

describe('the map under a route', () => {
  const unlocated: SurveySample = {
    time: 1, fromNode: 2, snr: null, rssi: null, hops: null, port: null, seq: null,
    lat: null, lon: null, alt: null, accuracy: null, source: null, distance: null,
  };
  const at = (lat: number, lon: number): SurveySample => ({ ...unlocated, lat, lon });
  const town = { name: 'Town', bounds: { west: 10, south: 50, east: 11, north: 51 } };
  it.each([
    ['no offline map', [at(50.5, 10.5)], [], 'none'],
    ['a map holding every point', [at(50.5, 10.5), at(50.9, 10.9)], [{ name: 'World' }, town], { name: 'Town' }],
    ['a point outside every map', [at(50.5, 10.5), at(52, 10.5)], [town], 'elsewhere'],
    ['no located point', [unlocated], [town], 'elsewhere'],
  ] as const)('%s', (_n, samples, maps, want) => {
    expect(routeMap([...samples], maps)).toEqual(want);
  });
});
