// Surveys: the store that mirrors the core's recordings, and the figures, bands and scales
// the survey screen (and later the map) draws them with.
import { coreApi, type CoreApi, type Listen, type SurveyEvent, type SurveySample, type SurveyStatus, type SurveySummary, type SurveyKind } from './api';
import { errorText, noteFailure, type Invoke } from './json';
import type { Area } from './map';

export interface SurveyDeps {
  invoke: Invoke;
  listen: Listen;
}

export type ExportFormat = 'csv' | 'gpx' | 'kml';

const IDLE: SurveyStatus = { active: null, pingSecs: null, pingsSent: 0 };

export class SurveyStore {
  list = $state<SurveySummary[]>([]);
  status = $state<SurveyStatus>({ ...IDLE });
  selected = $state<number | null>(null);
  samples = $state<SurveySample[]>([]);
  error = $state<string | null>(null);
  // Why the selected survey's samples couldn't be read, or null: the screen says it instead of
  // showing an empty survey.
  samplesError = $state<string | null>(null);

  // The survey looked at, as the list has it.
  current = $derived(this.list.find((s) => s.id === this.selected) ?? null);

  readonly api: CoreApi;
  constructor(private deps: SurveyDeps) {
    this.api = coreApi(deps.invoke);
  }

  async init() {
    this.deps.listen('survey', (p) => this.onEvent(p));
    try {
      this.status = await this.api.surveyStatus();
    } catch (e) {
      // the status arrives with the next start or stop
      noteFailure("reading the survey's status", e);
    }
  }

  onEvent(ev: SurveyEvent) {
    if (ev.type === 'surveyStatus') {
      const before = this.status.active?.id ?? null;
      this.status = ev.data;
      if ((this.status.active?.id ?? null) !== before) void this.refresh();
    } else if (ev.type === 'surveySample') {
      const { survey, sample } = ev.data;
      if (survey === this.selected) this.keepLive(sample);
      const entry = this.list.find((s) => s.id === survey);
      if (entry) {
        entry.samples += 1;
        if (typeof sample.lat === 'number') entry.withPosition += 1;
      }
    }
  }

  // A survey left recording for days would keep every packet heard in the page. At twice the
  // number the core shows of a survey the live samples are thinned to every other one, and from
  // then on only every second (fourth, ...) new one is kept: what the screen shows stays spread
  // evenly over the whole survey, as the core's own thinned answer is.
  private stride = 1;
  private arrived = 0;
  private keepLive(sample: SurveySample) {
    if (this.arrived++ % this.stride !== 0) return;
    this.samples.push(sample);
    if (this.samples.length >= 2 * SHOWN_SAMPLES_LIMIT) {
      this.samples = this.samples.filter((_, i) => i % 2 === 0);
      this.stride *= 2;
    }
  }

  async refresh() {
    try {
      const list = await this.api.surveysList();
      this.list = Array.isArray(list) ? list : [];
      this.error = null;
    } catch (e) {
      this.list = [];
      this.error = errorText(e);
    }
  }

  async select(id: number | null) {
    this.selected = id;
    this.samples = [];
    this.samplesError = null;
    this.stride = 1;
    this.arrived = 0;
    if (id === null) return;
    try {
      const samples = await this.api.surveySamples(id);
      if (this.selected === id) {
        this.samples = Array.isArray(samples) ? samples : [];
        // A thinned answer: the samples that follow are kept as sparsely.
        const heard = this.current?.samples ?? 0;
        if (this.samples.length >= SHOWN_SAMPLES_LIMIT && heard > this.samples.length) this.stride = Math.round(heard / this.samples.length);
      }
    } catch (e) {
      if (this.selected === id) this.samplesError = errorText(e);
    }
  }

  async start(kind: SurveyKind, name: string, pingSecs: number | null) {
    const entry = await this.api.surveyStart(kind, name, pingSecs);
    await this.refresh();
    await this.select(entry.id);
    return entry;
  }

  async stop() {
    this.status = await this.api.surveyStop();
    await this.refresh();
  }

  async rename(id: number, name: string) {
    await this.api.surveyRename(id, name);
    await this.refresh();
  }

  async remove(id: number) {
    await this.api.surveyDelete(id);
    if (this.selected === id) await this.select(null);
    await this.refresh();
  }

  // The core writes the document to the chosen file: a long survey's is larger than an answer
  // may be.
  exportTo(id: number, format: ExportFormat, path: string) {
    return this.api.surveyExport(id, format, path);
  }
}

// The most samples the core shows of one survey (kMaxShownSamples): a longer survey comes
// thinned evenly over its whole length, which the screen says; the saved files hold every one.
export const SHOWN_SAMPLES_LIMIT = 50_000;

// SNR bands, lowest first: a sample belongs to the last band whose lower bound it reaches.
export const SNR_BANDS = [
  { label: 'Below \u22127 dB', from: -Infinity },
  { label: '\u22127 to 0 dB', from: -7 },
  { label: '0 to 5 dB', from: 0 },
  { label: '5 dB and up', from: 5 },
] as const;

// The index in SNR_BANDS of the band `snr` falls in; null without a reading.
export function snrBandIndex(snr: number | null | undefined): number | null {
  if (typeof snr !== 'number' || !Number.isFinite(snr)) return null;
  let band = 0;
  SNR_BANDS.forEach((b, i) => {
    if (snr >= b.from) band = i;
  });
  return band;
}

export function distanceText(m: number): string {
  return m >= 1000 ? `${(m / 1000).toFixed(1)} km` : `${Math.round(m)} m`;
}

// The route plot's variant: whole kilometres from 10 km.
export function plotDistanceText(m: number): string {
  if (m >= 10000) return `${Math.round(m / 1000)} km`;
  return distanceText(m);
}

export interface SenderTally {
  fromNode: number;
  got: number;
  expected: number;
}

export interface SurveyFigures {
  radios: number;
  best: number | null;
  worst: number | null;
  farthest: SurveySample | null;
  rough: boolean;
  direct: number;
  senders: SenderTally[];
}

const num = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

export function surveyFigures(samples: readonly SurveySample[]): SurveyFigures {
  const nodes = new Set<number>();
  let best: number | null = null;
  let worst: number | null = null;
  let farthest: SurveySample | null = null;
  let direct = 0;
  const seqs = new Map<number, Set<number>>();
  for (const s of samples) {
    nodes.add(s.fromNode);
    if (num(s.snr)) {
      best = best === null ? s.snr : Math.max(best, s.snr);
      worst = worst === null ? s.snr : Math.min(worst, s.snr);
    }
    if (num(s.distance) && (!farthest || s.distance > farthest.distance!)) farthest = s;
    if (s.hops === 0) direct++;
    if (num(s.seq)) {
      let set = seqs.get(s.fromNode);
      if (!set) seqs.set(s.fromNode, (set = new Set()));
      set.add(s.seq);
    }
  }
  // A packet heard twice (a relay and the sender) is one packet that arrived: distinct numbers.
  const senders = [...seqs].map(([fromNode, set]) => {
    const list = [...set];
    return { fromNode, got: set.size, expected: Math.max(...list) - Math.min(...list) + 1 };
  });
  const rough = !!farthest && (farthest.accuracy ?? 0) > farthest.distance!;
  return { radios: nodes.size, best, worst, farthest, rough, direct, senders };
}

// The name a save dialog suggests: letters, digits, underscore, hyphen and blanks of `name`,
// or `fallback` when none is left.
export function suggestedFileName(name: string, fallback: string, ext: string): string {
  return `${name.replace(/[^\p{L}\p{N}_\- ]/gu, '').trim() || fallback}.${ext}`;
}

export const exportFileName = (name: string, ext: string) => suggestedFileName(name, 'survey', ext);

// The route plot: samples with a position projected to pixels (y downwards on screen).
export interface PlotPoint {
  x: number;
  y: number;
  sample: SurveySample;
}

export const PLOT_HEIGHT = 340;
const M_PER_DEG = 111320;

export function projectRoute(samples: readonly SurveySample[], width: number): { points: PlotPoint[]; scale: number } {
  const located = samples.filter((s) => num(s.lat) && num(s.lon)).sort((a, b) => a.time - b.time);
  if (!located.length) return { points: [], scale: 1 };
  const lats = located.map((s) => s.lat!);
  const k = Math.cos((((Math.min(...lats) + Math.max(...lats)) / 2) * Math.PI) / 180);
  const xy = located.map((s) => ({ x: s.lon! * k * M_PER_DEG, y: s.lat! * M_PER_DEG, sample: s }));
  const xs = xy.map((p) => p.x);
  const ys = xy.map((p) => p.y);
  const [x0, x1, y0, y1] = [Math.min(...xs), Math.max(...xs), Math.min(...ys), Math.max(...ys)];
  const scale = Math.min((width - 48) / Math.max(x1 - x0, 50), 292 / Math.max(y1 - y0, 50));
  const mx = (x0 + x1) / 2;
  const my = (y0 + y1) / 2;
  const points = xy.map((p) => ({ x: width / 2 + (p.x - mx) * scale, y: 170 - (p.y - my) * scale, sample: p.sample }));
  return { points, scale };
}

const SCALE_STEPS = [10, 20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000, 50000];

// The scale bar's length in metres for a plot `width` px wide at `scale` px per metre.
export function scaleBarMetres(width: number, scale: number): number {
  const fifth = width / scale / 5;
  return SCALE_STEPS.find((m) => m >= fifth) ?? 100000;
}

// The signal chart's value axis: bounds in multiples of 5 around at least −10 to 10 dB.
export function snrAxis(snrs: readonly number[]): { lo: number; hi: number; step: number } {
  const lo = Math.floor(Math.min(-10, ...snrs) / 5) * 5;
  const hi = Math.ceil(Math.max(10, ...snrs) / 5) * 5;
  return { lo, hi, step: hi - lo > 30 ? 10 : 5 };
}

// The signal chart's time axis: at least one minute long.
export function timeAxis(samples: readonly { time: number }[]): { from: number; to: number } {
  const from = samples[0].time;
  return { from, to: Math.max(samples[samples.length - 1].time, from + 60000) };
}

export const PING_CHOICES = [15, 30, 60, 120, 300];
export function pingLabel(secs: number): string {
  if (secs < 60) return `${secs} seconds`;
  const m = secs / 60;
  return `${m} minute${m > 1 ? 's' : ''}`;
}

// Which offline map, if any, holds every located sample of a route: the map screen can draw the
// route over it; otherwise the route plot says why it has no map underneath.
export function routeMap(samples: readonly SurveySample[], maps: readonly { name: string; bounds?: Area | null }[]): { name: string } | 'none' | 'elsewhere' {
  if (maps.length === 0) return 'none';
  const located = samples.filter((s) => num(s.lat) && num(s.lon));
  const covers = (b: Area) => located.every((s) => s.lat! >= b.south && s.lat! <= b.north && s.lon! >= b.west && s.lon! <= b.east);
  const map = maps.find((m) => m.bounds && located.length > 0 && covers(m.bounds));
  return map ? { name: map.name } : 'elsewhere';
}

// The line over the route plot.
export function routeMapText(where: ReturnType<typeof routeMap>): string {
  if (where === 'none') return 'No map underneath: there is no offline map on this computer. Get one under Map › Maps, or export KML or GPX to see this on a map app.';
  if (where === 'elsewhere') return "No map underneath: the offline maps on this computer don't cover this route. Export KML or GPX to see it on a map app.";
  return `The offline map "${where.name}" covers this route.`;
}
