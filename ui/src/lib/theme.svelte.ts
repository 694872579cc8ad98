// The eight themes, the accent colour and the four accent tokens computed so that text stays
// readable on every theme's backgrounds.
import { contrastRatio, contrastText, isHex6, mixColour } from './colour';
import { readPref, writePref, type KeyValueStore } from './prefs';

export const THEMES = [
  { id: 'system', name: 'System', hint: "Follows your computer's light or dark setting" },
  { id: 'light', name: 'Light', hint: 'Warm off-white' },
  { id: 'dark', name: 'Dark', hint: 'Easy on the eyes indoors' },
  { id: 'night', name: 'Night', hint: 'Dim red on black, keeps your night vision' },
  { id: 'contrast', name: 'High contrast', hint: 'For bright sun and low vision' },
  { id: 'terminal', name: 'Terminal', hint: 'A monochrome CRT: one phosphor colour, with glow and scanlines' },
  { id: 'ds', name: 'DS', hint: 'Handheld-console menus: soft glossy buttons, a faint grid, and a favourite colour' },
  { id: 'pocket', name: 'Pocket', hint: 'A handheld RPG: dialogue boxes, a party menu, status bars and tall grass' },
] as const;
export type ThemeId = (typeof THEMES)[number]['id'];

export const ACCENTS = [
  { id: 'lime', name: 'Default: lime when dark, orange when light', light: '#c2410c', dark: '#c3ff60' },
  { id: 'orange', name: 'Signal orange', light: '#c2410c', dark: '#f97316' },
  { id: 'amber', name: 'Amber', light: '#b45309', dark: '#f59e0b' },
  { id: 'red', name: 'Red', light: '#b91c1c', dark: '#ef4444' },
  { id: 'pink', name: 'Pink', light: '#be185d', dark: '#f472b6' },
  { id: 'violet', name: 'Violet', light: '#6d28d9', dark: '#a78bfa' },
  { id: 'blue', name: 'Blue', light: '#1d4ed8', dark: '#60a5fa' },
  { id: 'teal', name: 'Teal', light: '#0f766e', dark: '#2dd4bf' },
  { id: 'green', name: 'Green', light: '#15803d', dark: '#4ade80' },
] as const;

export const DS_COLOURS = [
  ['gray', 'Gray', '#61829a'], ['brown', 'Brown', '#ba4900'], ['red', 'Red', '#fb0018'],
  ['pink', 'Pink', '#fb8afb'], ['orange', 'Orange', '#fb9200'], ['yellow', 'Yellow', '#f3e300'],
  ['lime', 'Lime', '#aafb00'], ['green', 'Green', '#00fb00'], ['darkgreen', 'Dark green', '#00a238'],
  ['seagreen', 'Sea green', '#49db8a'], ['turquoise', 'Turquoise', '#30baf3'], ['blue', 'Blue', '#0059f3'],
  ['navy', 'Navy', '#000092'], ['purple', 'Purple', '#8a00d3'], ['violet', 'Violet', '#d300eb'],
  ['fuchsia', 'Fuchsia', '#fb0092'],
].map(([id, name, hex]) => ({ id, name, hex }));

export const PHOSPHORS = [
  { id: 'amber', name: 'Amber', hex: '#ffb000' },
  { id: 'green', name: 'Green', hex: '#33ff66' },
  { id: 'sepia', name: 'Sepia', hex: '#e3c48f' },
];

// What apply needs of the document: the root's custom properties, read back after the theme
// attribute took effect.
export interface ThemeRoot {
  setTheme(name: string): void;
  setVar(name: string, value: string): void;
  readVar(name: string): string;
}

export function documentRoot(doc: Document): ThemeRoot {
  const el = doc.documentElement;
  return {
    setTheme: (name) => el.setAttribute('data-theme', name),
    setVar: (name, value) => el.style.setProperty(name, value),
    readVar: (name) => getComputedStyle(el).getPropertyValue(name).trim(),
  };
}

const RATIO = 4.5;

// The soft accent background: the accent mixed into the panel, lightened until the accent and
// the state colours stay readable on it. Below 5 % it goes on only while they still don't read
// (a bright accent such as lime on the dark panel), as far as the plain panel, on which they do.
export function accentSoft(accent: string, panel: string, others: string[]): string {
  // Tokens that are themselves mixtures (Terminal's) can't be measured here: 10 % keeps the soft
  // accent as light as Terminal's inset background, on which its faint text reads.
  if (!isHex6(panel) || !isHex6(accent)) return `color-mix(in oklab, ${accent} 10%, var(--panel))`;
  const inks = [accent, ...others].filter(isHex6);
  let s = 0.16;
  let soft = mixColour(accent, panel, s);
  while (s > 0 && inks.some((c) => contrastRatio(c, soft) < RATIO)) {
    s = Math.round((s - 0.01) * 100) / 100;
    soft = mixColour(accent, panel, s);
  }
  return soft;
}

// Accent-coloured text: the accent moved towards black or white until it reads on every
// background.
export function accentInk(accent: string, backgrounds: string[]): string {
  const bgs = backgrounds.filter(isHex6);
  if (!isHex6(accent) || bgs.length === 0) return accent;
  const toBlack = contrastRatio(bgs[0], '#000000') > contrastRatio(bgs[0], '#ffffff');
  const target = toBlack ? '#000000' : '#ffffff';
  let ink = accent;
  for (let i = 1; i <= 25 && bgs.some((b) => contrastRatio(b, ink) < RATIO); i++) {
    ink = mixColour(target, accent, i * 0.04);
  }
  return ink;
}

export class ThemeStore {
  theme = $state<ThemeId>('system');
  accent = $state('lime');
  phosphor = $state('amber');
  dsColor = $state('orange');
  systemDark = $state(false);

  resolved = $derived<string>(this.theme === 'system' ? (this.systemDark ? 'dark' : 'light') : this.theme);
  isDark = $derived(['dark', 'night', 'terminal'].includes(this.resolved));
  dsColorHex = $derived((DS_COLOURS.find((c) => c.id === this.dsColor) ?? DS_COLOURS[4]).hex);
  phosphorColor = $derived((PHOSPHORS.find((p) => p.id === this.phosphor) ?? PHOSPHORS[0]).hex);

  constructor(
    private store: KeyValueStore | null,
    private root: ThemeRoot | null,
    darkQuery: MediaQueryList | null,
  ) {
    const t = readPref<string>(store, 'vantrel.theme', 'system');
    this.theme = THEMES.find((x) => x.id === t)?.id ?? 'system';
    this.accent = String(readPref(store, 'vantrel.accent', 'lime'));
    this.phosphor = String(readPref(store, 'vantrel.phosphor', 'amber'));
    this.dsColor = String(readPref(store, 'vantrel.dsColor', 'orange'));
    this.systemDark = darkQuery?.matches ?? false;
    darkQuery?.addEventListener?.('change', (e) => (this.systemDark = e.matches));
  }

  setTheme(id: ThemeId) {
    this.theme = id;
    writePref(this.store, 'vantrel.theme', id);
  }
  setAccent(id: string) {
    this.accent = id;
    writePref(this.store, 'vantrel.accent', id);
  }
  setPhosphor(id: string) {
    this.phosphor = id;
    writePref(this.store, 'vantrel.phosphor', id);
  }
  setDsColor(id: string) {
    this.dsColor = id;
    writePref(this.store, 'vantrel.dsColor', id);
  }

  accentColor(id: string = this.accent): string {
    const known = ACCENTS.find((a) => a.id === id);
    if (known) return this.resolved === 'dark' || this.resolved === 'night' ? known.dark : known.light;
    if (isHex6(id)) return id;
    return ACCENTS[0].light;
  }

  chosenAccent(): string {
    switch (this.resolved) {
      case 'night': return '#e06a5a';
      case 'contrast': return '#000000';
      case 'terminal': return this.phosphorColor;
      case 'ds': return this.dsColorHex;
      case 'pocket': return '#c04418';
      default: return this.accentColor();
    }
  }

  // Writes the theme and the four accent tokens into the document.
  apply() {
    const root = this.root;
    if (!root) return;
    root.setTheme(this.resolved);
    const accent = this.chosenAccent();
    root.setVar('--phos', this.resolved === 'terminal' ? accent : '');
    root.setVar('--accent', accent);
    root.setVar('--accent-text', this.resolved === 'pocket' ? '#ffffff' : isHex6(accent) ? contrastText(accent) : '#ffffff');
    const soft = accentSoft(accent, root.readVar('--panel'), ['--faint', '--warn', '--ok'].map((v) => root.readVar(v)));
    root.setVar('--accent-soft', soft);
    const bgs = ['--bg', '--panel', '--panel-2'].map((v) => root.readVar(v));
    root.setVar('--accent-ink', accentInk(accent, [...bgs, soft]));
  }
}
