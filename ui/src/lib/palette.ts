// The command palette's entries and how a query picks among them.
import { searchSettings, SECTIONS, type SettingField } from './settings';
import { THEMES, type ThemeId } from './theme.svelte';

export interface PaletteEntry {
  group: string;
  label: string;
  hint?: string;
  keywords?: string;
  run: () => void;
}

export interface PaletteDeps {
  go: (view: string) => void;
  openSetting: (section: string, highlight?: string | null) => void;
  setTheme: (id: ThemeId) => void;
}

const GO: [string, string, string][] = [
  ['Radios', 'connect usb bluetooth network devices', 'radios'],
  ['Chat', 'messages', 'chat'],
  ['Nodes', '', 'nodes'],
  ['Map', '', 'map'],
  ['Stats', 'telemetry', 'stats'],
  ['Logs', 'debug', 'logs'],
  ['Survey', 'range test wardriving coverage gps location gpx kml', 'survey'],
  ['Scripts', 'automation when every schedule command line console', 'scripts'],
  ['Safety audit', 'security privacy check', 'safety'],
  ['Diagnostics', 'why message failed delivery test connection traceroute keys troubleshoot compare', 'diagnostics'],
  ['Flash firmware', 'update install erase', 'flash'],
  ['App settings', 'theme appearance hardened diagnostics', 'settings'],
];

// [label, hint, keywords, where]: a settings section, or "view:" and a view
const DO: [string, string, string, string][] = [
  ['Back up or restore settings', '--export-config / --configure', 'backup restore export import yaml', 'backup'],
  ['Set up this radio', '', 'wizard new hardened', 'view:safety'],
  ['Share a channel by QR code', '--qr', 'qr url link', 'channels'],
  ['Restart the radio', '--reboot', '', 'actions'],
  ['Shut down the radio', '--shutdown', '', 'actions'],
  ["Set the radio's clock", '--set-time', '', 'actions'],
  ['Forget other nodes', '--reset-nodedb', '', 'actions'],
  ['Factory reset', '--factory-reset', '', 'actions'],
  ['Enter update mode (DFU)', '--enter-dfu', '', 'actions'],
  ['Copy support info', '', 'help bug report', 'actions'],
];

export function paletteEntries(d: PaletteDeps): PaletteEntry[] {
  const opt = (hint: string) => (hint ? { hint } : {});
  const kw = (keywords: string) => (keywords ? { keywords } : {});
  return [
    ...GO.map(([label, keywords, view]) => ({ group: 'Go to', label, ...kw(keywords), run: () => d.go(view) })),
    { group: 'Radio settings', label: 'User', hint: '--set-owner', keywords: 'name owner ham', run: () => d.openSetting('user') },
    { group: 'Radio settings', label: 'Channels', hint: '--ch-set', keywords: 'key psk qr share join url', run: () => d.openSetting('channels') },
    ...SECTIONS.filter((s) => s.kind === 'config').map((s) => ({
      group: 'Radio settings', label: s.label, hint: `--set ${s.id}.…`, run: () => d.openSetting(`config:${s.id}`),
    })),
    ...SECTIONS.filter((s) => s.kind === 'module').map((s) => ({
      group: 'Radio settings', label: `${s.label} module`, hint: `--set ${s.id}.…`, run: () => d.openSetting(`module:${s.id}`),
    })),
    { group: 'Radio settings', label: 'Messages & ringtone', hint: '--set-canned-message', keywords: 'canned rtttl', run: () => d.openSetting('extras') },
    { group: 'Radio settings', label: 'Fixed position', hint: '--setlat --setlon', keywords: 'gps location', run: () => d.openSetting('fixed') },
    ...DO.map(([label, hint, keywords, where]) => ({
      group: 'Do',
      label,
      ...opt(hint),
      ...kw(keywords),
      run: where.startsWith('view:') ? () => d.go(where.slice(5)) : () => d.openSetting(where),
    })),
    ...THEMES.map((t) => ({ group: 'Theme', label: `Theme: ${t.name}`, keywords: 'appearance colour color', run: () => d.setTheme(t.id) })),
  ];
}

export const FIELD_LIMIT = 25;

// The entries a query shows: with no words the "Go to" and "Do" groups; otherwise every entry
// holding all the words, then the first matching settings fields.
export function matchEntries(
  entries: readonly PaletteEntry[],
  query: string,
  d: Pick<PaletteDeps, 'openSetting'>,
  search: (q: string) => readonly SettingField[] = searchSettings,
): PaletteEntry[] {
  const words = query.toLowerCase().split(/\s+/).filter((w) => w !== '');
  if (words.length === 0) return entries.filter((e) => e.group === 'Go to' || e.group === 'Do');
  const found = entries.filter((e) => {
    const text = `${e.label} ${e.hint ?? ''} ${e.keywords ?? ''} ${e.group}`.toLowerCase();
    return words.every((w) => text.includes(w));
  });
  const fields = search(query)
    .slice(0, FIELD_LIMIT)
    .map((f) => ({
      group: 'Settings',
      label: `${f.sectionLabel} › ${f.label}`,
      hint: f.path,
      run: () => d.openSetting(`${f.kind}:${f.section}`, f.path),
    }));
  return [...found, ...fields];
}
