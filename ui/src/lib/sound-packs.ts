// The sound packs: each sound a short list of tones, synthesised when first played.
export type Wave = 'sine' | 'square' | 'triangle' | 'sawtooth' | 'pulse12' | 'pulse25' | 'noise';
// start s, duration s, frequency Hz, waveform, gain
export type Tone = [number, number, number, Wave, number];
export type SoundName =
  | 'click' | 'select' | 'back' | 'page' | 'toggleOn' | 'toggleOff' | 'move'
  | 'message' | 'dm' | 'sent' | 'connect' | 'disconnect' | 'alert' | 'error';
export type Pack = Record<SoundName, Tone[]>;
export type PackId = 'soft' | 'night' | 'contrast' | 'terminal' | 'ds' | 'pocket';

export const SOUND_CATEGORY: Record<SoundName, string> = {
  click: 'clicks', select: 'clicks', back: 'clicks', page: 'clicks', toggleOn: 'clicks', toggleOff: 'clicks', move: 'clicks',
  message: 'messages', dm: 'messages', sent: 'messages',
  connect: 'connection', disconnect: 'connection',
  alert: 'alerts', error: 'alerts',
};

export const CATEGORIES = [
  { id: 'clicks', name: 'Button clicks', description: 'Small sounds as you get around: buttons, confirming, closing, changing screen, switches, moving through a list', demo: ['click', 'select', 'back', 'page', 'toggleOn', 'toggleOff', 'move'] },
  { id: 'messages', name: 'Messages', description: 'A message arriving (a different one for direct messages), and yours being confirmed', demo: ['message', 'dm', 'sent'] },
  { id: 'connection', name: 'Radio connecting', description: 'The radio connecting, or dropping', demo: ['connect', 'disconnect'] },
  { id: 'alerts', name: 'Alerts and errors', description: 'Something failing, and safety warnings like a changed key', demo: ['alert', 'error'] },
] as const satisfies readonly { id: string; name: string; description: string; demo: readonly SoundName[] }[];

export const PACK_NAMES: Record<PackId, string> = {
  night: 'Night (low and quiet)',
  contrast: 'High contrast (loud and distinct)',
  terminal: 'PC speaker beeps',
  ds: 'DS-style plucks, shimmers and bells',
  pocket: 'Handheld RPG blips and jingles',
  soft: 'Soft chimes',
};

export function packFor(resolvedTheme: string): PackId {
  return (['night', 'contrast', 'terminal', 'ds', 'pocket'] as const).find((p) => p === resolvedTheme) ?? 'soft';
}

const sine = (t: number, d: number, f: number, g: number): Tone => [t, d, f, 'sine', g];

const SOFT: Pack = {
  click: [sine(0, 0.025, 1900, 0.12)],
  select: [sine(0, 0.03, 1760, 0.12), sine(0.03, 0.05, 2349, 0.1)],
  back: [sine(0, 0.03, 1760, 0.12), sine(0.03, 0.05, 1318.5, 0.1)],
  page: [sine(0, 0.04, 1318.5, 0.09), sine(0.035, 0.06, 1975.5, 0.08)],
  toggleOn: [sine(0, 0.03, 1568, 0.1), sine(0.025, 0.04, 2093, 0.09)],
  toggleOff: [sine(0, 0.03, 2093, 0.1), sine(0.025, 0.04, 1568, 0.09)],
  move: [sine(0, 0.015, 2637, 0.05)],
  message: [sine(0, 0.16, 880, 0.35), sine(0.1, 0.28, 1318.5, 0.3)],
  dm: [sine(0, 0.14, 784, 0.32), sine(0.09, 0.14, 987.8, 0.3), sine(0.18, 0.3, 1318.5, 0.3)],
  sent: [sine(0, 0.07, 1568, 0.16)],
  connect: [sine(0, 0.12, 523.3, 0.3), sine(0.09, 0.12, 659.3, 0.3), sine(0.18, 0.25, 784, 0.3)],
  disconnect: [sine(0, 0.14, 784, 0.3), sine(0.12, 0.3, 523.3, 0.3)],
  alert: [[0, 0.16, 987.8, 'triangle', 0.35], [0.22, 0.2, 987.8, 'triangle', 0.35]],
  error: [[0, 0.18, 349.2, 'triangle', 0.4], [0.15, 0.32, 261.6, 'triangle', 0.4]],
};

function mapPack(pack: Pack, fn: (t: Tone) => Tone): Pack {
  return Object.fromEntries(Object.entries(pack).map(([k, tones]) => [k, tones.map(fn)])) as Pack;
}

const NIGHT = mapPack(SOFT, ([t, d, f, , g]) => [1.2 * t, 1.4 * d, f / 2, 'sine', 0.45 * g]);

const sq = (t: number, d: number, f: number, g: number): Tone => [t, d, f, 'square', g];
const tri = (t: number, d: number, f: number, g: number): Tone => [t, d, f, 'triangle', g];

const CONTRAST: Pack = {
  click: [sq(0, 0.03, 1400, 0.08)],
  select: [sq(0, 0.04, 1400, 0.08), sq(0.05, 0.05, 2100, 0.08)],
  back: [sq(0, 0.04, 1400, 0.08), sq(0.05, 0.05, 933, 0.08)],
  page: [tri(0, 0.05, 1050, 0.2), tri(0.06, 0.05, 1575, 0.2)],
  toggleOn: [sq(0, 0.04, 1050, 0.08), sq(0.05, 0.06, 1575, 0.08)],
  toggleOff: [sq(0, 0.04, 1575, 0.08), sq(0.05, 0.06, 1050, 0.08)],
  move: [sq(0, 0.02, 1800, 0.05)],
  message: [sq(0, 0.12, 880, 0.22), sq(0.15, 0.2, 1760, 0.22)],
  dm: [sq(0, 0.1, 880, 0.22), sq(0.12, 0.1, 880, 0.22), sq(0.24, 0.25, 1760, 0.22)],
  sent: [tri(0, 0.06, 2093, 0.25)],
  connect: [tri(0, 0.15, 440, 0.4), tri(0.16, 0.3, 880, 0.4)],
  disconnect: [tri(0, 0.15, 880, 0.4), tri(0.16, 0.35, 440, 0.4)],
  alert: [sq(0, 0.12, 1318.5, 0.25), sq(0.18, 0.12, 1318.5, 0.25), sq(0.36, 0.12, 1318.5, 0.25)],
  error: [[0, 0.45, 196, 'sawtooth', 0.3]],
};

const TERMINAL: Pack = {
  click: [sq(0, 0.012, 1000, 0.06)],
  select: [sq(0, 0.02, 1000, 0.07), sq(0.025, 0.02, 1500, 0.07)],
  back: [sq(0, 0.02, 1000, 0.07), sq(0.025, 0.02, 667, 0.07)],
  page: [sq(0, 0.015, 750, 0.06), sq(0.02, 0.015, 750, 0.06)],
  toggleOn: [sq(0, 0.02, 800, 0.06), sq(0.025, 0.02, 1200, 0.06)],
  toggleOff: [sq(0, 0.02, 1200, 0.06), sq(0.025, 0.02, 800, 0.06)],
  move: [sq(0, 0.008, 1200, 0.04)],
  message: [sq(0, 0.09, 880, 0.14)],
  dm: [sq(0, 0.07, 880, 0.14), sq(0.1, 0.09, 1320, 0.14)],
  sent: [sq(0, 0.03, 1760, 0.08)],
  connect: [sq(0, 0.06, 440, 0.14), sq(0.07, 0.06, 660, 0.14), sq(0.14, 0.09, 880, 0.14)],
  disconnect: [sq(0, 0.06, 880, 0.14), sq(0.07, 0.06, 660, 0.14), sq(0.14, 0.12, 440, 0.14)],
  alert: [sq(0, 0.1, 1000, 0.15), sq(0.16, 0.1, 1000, 0.15)],
  error: [sq(0, 0.3, 220, 0.16)],
};

const pluck = (t: number, f: number, g: number, d = 0.025): Tone[] => [
  [t, d, f, 'pulse12', 0.55 * g],
  [t, 0.7 * d, f, 'noise', 0.45 * g],
];
const bell = (t: number, f: number, g: number, d: number): Tone[] => [
  [t, d, f, 'triangle', g],
  [t, 0.4 * d, 2 * f, 'sine', 0.25 * g],
];
const echo = (t: number, f: number, g: number, step: number, n: number): Tone[] =>
  Array.from({ length: n }, (_, i): Tone => [t + (i + 1) * step, 0.06, f, 'triangle', g * 0.3 ** (i + 1)]);
const arpeggio = (t: number, notes: number[], step: number, last: number, g: number, wave: Wave = 'pulse25'): Tone[] =>
  notes.map((f, i): Tone => [t + i * step, i === notes.length - 1 ? last : 0.85 * step, f, wave, g]);
const p25 = (t: number, d: number, f: number, g: number): Tone => [t, d, f, 'pulse25', g];
const p12 = (t: number, d: number, f: number, g: number): Tone => [t, d, f, 'pulse12', g];
const noise = (t: number, d: number, f: number, g: number): Tone => [t, d, f, 'noise', g];

const DS: Pack = {
  click: pluck(0, 2350, 0.5, 0.02),
  select: [...bell(0, 1046.5, 0.22, 0.25), ...echo(0, 1046.5, 0.22, 0.2, 1)],
  back: [noise(0, 0.015, 2100, 0.3), ...pluck(0.04, 820, 0.4)],
  page: [0.06, 0.12, 0.2, 0.32].map((g, i) => noise(0.035 * i, 0.025, 6400, g)),
  toggleOn: [...pluck(0, 932.3, 0.4), ...pluck(0.06, 1046.5, 0.4)],
  toggleOff: [...pluck(0, 830.6, 0.4), ...pluck(0.06, 740, 0.4)],
  move: [noise(0, 0.008, 9000, 0.25)],
  message: [p25(0, 0.03, 1318.5, 0.035), p25(0.065, 0.05, 1318.5, 0.08), p25(0.135, 0.12, 1318.5, 0.22)],
  dm: [p25(0, 0.03, 1318.5, 0.035), p25(0.065, 0.05, 1318.5, 0.08), p25(0.135, 0.1, 1318.5, 0.2), ...bell(0.25, 2637, 0.1, 0.35)],
  sent: [...bell(0, 1568, 0.18, 0.3), ...echo(0, 1568, 0.18, 0.22, 2)],
  connect: bell(0, 3136, 0.13, 0.6),
  disconnect: [...bell(0, 2960, 0.13, 0.4), ...echo(0.4, 2960, 0.13, 0.1, 3)],
  alert: [p12(0, 0.14, 293.7, 0.18), noise(0, 0.12, 300, 0.25), p12(0.2, 0.14, 293.7, 0.18), noise(0.2, 0.12, 300, 0.25)],
  error: [
    ...[0, 0.05, 0.09, 0.12, 0.15].map((s, i) => p12(s, 0.02, [1760, 1396.9, 1975.5, 1174.7, 1046.5][i], 0.14)),
    ...pluck(0.18, 523.3, 0.35, 0.08),
  ],
};

const POCKET: Pack = {
  click: [p25(0, 0.035, 1975.5, 0.16)],
  select: arpeggio(0, [1568, 2349], 0.045, 0.07, 0.17),
  back: arpeggio(0, [1568, 1046.5], 0.045, 0.07, 0.17),
  page: arpeggio(0, [1046.5, 1396.9, 2093], 0.026, 0.05, 0.11, 'pulse12'),
  toggleOn: arpeggio(0, [1318.5, 1760], 0.04, 0.06, 0.15, 'square'),
  toggleOff: arpeggio(0, [1760, 1318.5], 0.04, 0.06, 0.15, 'square'),
  move: [p12(0, 0.02, 2637, 0.09)],
  message: [...arpeggio(0, [784, 1046.5, 1318.5, 1568], 0.085, 0.26, 0.1), tri(0, 0.5, 261.6, 0.18), p12(0.255, 0.26, 784, 0.05)],
  dm: [...arpeggio(0, [1318.5, 1046.5, 1318.5, 1568], 0.11, 0.24, 0.1), tri(0, 0.22, 329.6, 0.18), tri(0.22, 0.3, 392, 0.18)],
  sent: arpeggio(0, [2093, 3136], 0.035, 0.06, 0.12, 'pulse12'),
  connect: [...arpeggio(0, [523.3, 659.3, 784, 1046.5, 1318.5], 0.05, 0.3, 0.09), tri(0, 0.5, 130.8, 0.2)],
  disconnect: [...arpeggio(0, [1568, 1318.5, 1046.5, 784], 0.07, 0.25, 0.09), tri(0.21, 0.35, 196, 0.2)],
  alert: [0, 0.1, 0.3, 0.4].map((s) => sq(s, 0.07, 1174.7, 0.2)),
  error: [noise(0, 0.09, 160, 0.6), sq(0, 0.07, 98, 0.16), noise(0.12, 0.09, 160, 0.45), sq(0.12, 0.07, 87.3, 0.14)],
};

export const PACKS: Record<PackId, Pack> = { soft: SOFT, night: NIGHT, contrast: CONTRAST, terminal: TERMINAL, ds: DS, pocket: POCKET };

// Gains multiplied into a pack's sounds as they are rendered.
export const LEVELS: Partial<Record<PackId, Partial<Record<SoundName, number>>>> = {
  ds: { click: 0.55, move: 0.6, back: 0.8, select: 0.8, toggleOff: 0.8, message: 1.6, dm: 1.7, alert: 2.6, error: 2.8 },
  contrast: { message: 1.4, dm: 1.4, alert: 1.4, error: 1.7 },
};
