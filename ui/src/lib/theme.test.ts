import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { contrastRatio, contrastText, mixColour } from './colour';
import { ACCENTS, DS_COLOURS, PHOSPHORS, ThemeStore, type ThemeRoot } from './theme.svelte';

// The stylesheet's own token blocks, so the test reads the colours the page really uses.
const css = readFileSync(new URL('../app.css', import.meta.url), 'utf8');
function tokens(theme: string): Record<string, string> {
  const block = css.match(new RegExp(`\\[data-theme="${theme}"\\] \\{([^}]*)\\}`))![1];
  return Object.fromEntries([...block.matchAll(/(--[\w-]+):\s*([^;]+);/g)].map((m) => [m[1], m[2].trim()]));
}

// Terminal's tokens are the phosphor mixed in OKLab with near-black (or white), as the
// stylesheet's color-mix does.
function toOklab(hex: string): number[] {
  const [r, g, b] = [1, 3, 5].map((i) => {
    const c = parseInt(hex.slice(i, i + 2), 16) / 255;
    return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  });
  const l = Math.cbrt(0.4122214708 * r + 0.5363325363 * g + 0.0514459929 * b);
  const m = Math.cbrt(0.2119034982 * r + 0.6806995451 * g + 0.1073969566 * b);
  const s = Math.cbrt(0.0883024619 * r + 0.2817188376 * g + 0.6299787005 * b);
  return [0.2104542553 * l + 0.793617785 * m - 0.0040720468 * s, 1.9779984951 * l - 2.428592205 * m + 0.4505937099 * s, 0.0259040371 * l + 0.7827717662 * m - 0.808675766 * s];
}
function fromOklab([L, A, B]: number[]): string {
  const l = (L + 0.3963377774 * A + 0.2158037573 * B) ** 3;
  const m = (L - 0.1055613458 * A - 0.0638541728 * B) ** 3;
  const s = (L - 0.0894841775 * A - 1.291485548 * B) ** 3;
  const rgb = [4.0767416621 * l - 3.3077115913 * m + 0.2309699292 * s, -1.2684380046 * l + 2.6097574011 * m - 0.3413193965 * s, -0.0041960863 * l - 0.7034186147 * m + 1.707614701 * s];
  return '#' + rgb.map((c) => {
    const v = c <= 0.0031308 ? 12.92 * c : 1.055 * c ** (1 / 2.4) - 0.055;
    return Math.round(Math.min(1, Math.max(0, v)) * 255).toString(16).padStart(2, '0');
  }).join('');
}
const oklabMix = (a: string, pct: number, b: string) => {
  const x = toOklab(a), y = toOklab(b);
  return fromOklab(x.map((v, i) => v * pct + y[i] * (1 - pct)));
};
function terminalTokens(phos: string): Record<string, string> {
  const dark = (p: number) => oklabMix(phos, p, '#050302');
  return {
    '--bg': dark(0.07), '--panel': dark(0.07), '--panel-2': dark(0.16), '--line': dark(0.45),
    '--text': phos, '--muted': dark(0.86), '--faint': dark(0.74), '--ok': phos,
    '--ok-soft': dark(0.14), '--warn-soft': dark(0.18), '--bad-soft': dark(0.22),
    '--warn': oklabMix(phos, 0.7, '#ffffff'), '--bad': oklabMix(phos, 0.55, '#ffffff'),
  };
}

const THEME_TOKENS: [string, Record<string, string>][] = [
  ...['light', 'dark', 'night', 'contrast', 'ds', 'pocket'].map((t) => [t, tokens(t)] as [string, Record<string, string>]),
  ...PHOSPHORS.map((p) => [`terminal/${p.id}`, terminalTokens(p.hex)] as [string, Record<string, string>]),
];

function fakeRoot(vars: Record<string, string>): ThemeRoot & { set: Record<string, string>; theme: string } {
  const set: Record<string, string> = {};
  const root = {
    set,
    theme: '',
    setTheme: (n: string) => (root.theme = n),
    setVar: (n: string, v: string) => (set[n] = v),
    readVar: (n: string) => set[n] ?? vars[n] ?? '',
  };
  return root;
}

const memory = (init: Record<string, string> = {}) => ({
  data: { ...init } as Record<string, string>,
  getItem(k: string) { return this.data[k] ?? null; },
  setItem(k: string, v: string) { this.data[k] = v; },
});

describe('theme contrast', () => {
  const RATIO = 4.5;
  it.each(THEME_TOKENS)('%s: every text colour reads on every background', (_name, t) => {
    const low: string[] = [];
    for (const fg of ['--text', '--muted', '--faint', '--ok', '--warn', '--bad']) {
      for (const bg of ['--bg', '--panel', '--panel-2']) {
        if (contrastRatio(t[fg], t[bg]) < RATIO) low.push(`${fg} on ${bg}: ${contrastRatio(t[fg], t[bg]).toFixed(2)}`);
      }
    }
    for (const s of ['ok', 'warn', 'bad']) {
      const r = contrastRatio(t[`--${s}`], t[`--${s}-soft`]);
      if (r < RATIO) low.push(`--${s} on --${s}-soft: ${r.toFixed(2)}`);
    }
    expect(low).toEqual([]);
  });

  // Every theme with every accent it can take: the computed ink reads on all backgrounds, and
  // the text put on the accent is the readable one of the two.
  const cases = THEME_TOKENS.flatMap(([name, t]) => {
    const theme = name.split('/')[0];
    const choices =
      theme === 'ds' ? DS_COLOURS.map((c) => ({ dsColor: c.id })) :
      theme === 'terminal' ? [{ phosphor: name.split('/')[1] }] :
      ['light', 'dark'].includes(theme) ? [...ACCENTS.map((a) => ({ accent: a.id })), { accent: '#FFFFFF' }, { accent: '#000000' }] : [{}];
    return choices.map((c) => ({ label: `${name} ${JSON.stringify(c)}`, theme, tokens: t, choice: c as Record<string, string> }));
  });
  it.each(cases)('$label: accent ink and accent text', ({ theme, tokens: t, choice }) => {
    const store = memory({
      'vantrel.theme': JSON.stringify(theme),
      ...Object.fromEntries(Object.entries(choice).map(([k, v]) => [`vantrel.${k}`, JSON.stringify(v)])),
    });
    const root = fakeRoot(t);
    new ThemeStore(store, root, null).apply();
    expect(root.theme).toBe(theme);
    const { '--accent': accent, '--accent-ink': ink, '--accent-soft': soft, '--accent-text': text } = root.set;
    for (const bg of [t['--bg'], t['--panel'], t['--panel-2'], soft]) expect(contrastRatio(ink, bg)).toBeGreaterThanOrEqual(RATIO);
    // the faint, warning and ok texts of a row marked with the soft accent read on it too
    if (/^#[0-9a-f]{6}$/i.test(soft))
      for (const fg of [t['--faint'], t['--warn'], t['--ok']]) expect(contrastRatio(fg, soft), `${fg} on ${soft}`).toBeGreaterThanOrEqual(RATIO);
    if (theme === 'pocket') expect(text).toBe('#ffffff');
    else expect(text).toBe(contrastText(accent));
  });
});

describe('theme store', () => {
  it.each([
    { stored: { 'vantrel.theme': '"sepia"' }, dark: false, resolved: 'light', accent: '#c2410c' },
    { stored: { 'vantrel.theme': 'not json' }, dark: true, resolved: 'dark', accent: '#c3ff60' },
    { stored: { 'vantrel.theme': '"dark"', 'vantrel.accent': '"violet"' }, dark: false, resolved: 'dark', accent: '#a78bfa' },
    { stored: { 'vantrel.theme': '"night"', 'vantrel.accent': '"violet"' }, dark: false, resolved: 'night', accent: '#e06a5a' },
    { stored: { 'vantrel.theme': '"light"', 'vantrel.accent': '"#123abc"' }, dark: true, resolved: 'light', accent: '#123abc' },
    { stored: { 'vantrel.theme': '"light"', 'vantrel.accent': '"#12345"' }, dark: true, resolved: 'light', accent: '#c2410c' },
    { stored: { 'vantrel.theme': '"terminal"', 'vantrel.phosphor': '"plasma"' }, dark: false, resolved: 'terminal', accent: '#ffb000' },
    { stored: { 'vantrel.theme': '"ds"', 'vantrel.dsColor': '"nope"' }, dark: false, resolved: 'ds', accent: '#fb9200' },
    { stored: { 'vantrel.theme': '"contrast"' }, dark: true, resolved: 'contrast', accent: '#000000' },
  ] as { stored: Record<string, string>; dark: boolean; resolved: string; accent: string }[])('$stored.vantrel.theme resolves to $resolved with accent $accent', ({ stored, dark, resolved, accent }) => {
    const root = fakeRoot(tokens(resolved === 'terminal' ? 'light' : resolved));
    const query = { matches: dark, addEventListener: () => {} } as unknown as MediaQueryList;
    const s = new ThemeStore(memory(stored), root, query);
    s.apply();
    expect(root.theme).toBe(resolved);
    expect(root.set['--accent']).toBe(accent);
  });

  it('follows the computer into dark mode and clears the phosphor outside Terminal', () => {
    let change: (e: { matches: boolean }) => void = () => {};
    const query = { matches: false, addEventListener: (_: string, f: any) => (change = f) } as unknown as MediaQueryList;
    const kv = memory();
    const root = fakeRoot(tokens('light'));
    const s = new ThemeStore(kv, root, query);
    expect(s.resolved).toBe('light');
    change({ matches: true });
    expect(s.resolved).toBe('dark');
    s.setTheme('terminal');
    s.apply();
    expect(root.set['--phos']).toBe('#ffb000');
    s.setTheme('light');
    s.apply();
    expect(root.set['--phos']).toBe('');
    expect(kv.data['vantrel.theme']).toBe('"light"');
  });

  it('mixes colours per channel', () => {
    expect(mixColour('#ff0000', '#0000ff', 0.25)).toBe('#4000bf');
  });
});

describe('node badges', () => {
  it('every badge colour keeps its text readable in the light and the dark theme', async () => {
    const { nodeBadgeStyle } = await import('./badge');
    for (let num = 0; num < 64; num++) {
      const vars = Object.fromEntries(nodeBadgeStyle(num).split('; ').map((d) => d.split(': ')));
      expect(contrastRatio(vars['--who'], vars['--who-text'])).toBeGreaterThanOrEqual(4.5);
      expect(contrastRatio(vars['--who-dark'], vars['--who-dark-text'])).toBeGreaterThanOrEqual(4.5);
    }
  });
});
