// The screens of the rail, in their order.
export interface ViewEntry {
  key: string;
  label: string;
  icon: string;
  group: 'main' | 'secondary';
}

export const VIEWS: readonly ViewEntry[] = [
  { key: 'radios', label: 'Radios', icon: 'usb', group: 'main' },
  { key: 'chat', label: 'Chat', icon: 'message-square', group: 'main' },
  { key: 'nodes', label: 'Nodes', icon: 'network', group: 'main' },
  { key: 'map', label: 'Map', icon: 'map', group: 'main' },
  { key: 'survey', label: 'Survey', icon: 'radar', group: 'main' },
  { key: 'stats', label: 'Stats', icon: 'chart-line', group: 'main' },
  { key: 'logs', label: 'Logs', icon: 'scroll-text', group: 'main' },
  { key: 'scripts', label: 'Scripts', icon: 'file-code', group: 'main' },
  { key: 'radio', label: 'Radio settings', icon: 'sliders-horizontal', group: 'main' },
  { key: 'diagnostics', label: 'Diagnostics', icon: 'stethoscope', group: 'secondary' },
  { key: 'safety', label: 'Safety audit', icon: 'shield-check', group: 'secondary' },
  { key: 'flash', label: 'Flash firmware', icon: 'zap', group: 'secondary' },
  { key: 'settings', label: 'App settings', icon: 'settings', group: 'secondary' },
];

// Screens still to come, each with the short reason a control that would open it shows.
const BUILT = new Set(['radios', 'chat', 'nodes', 'map', 'radio', 'safety', 'survey', 'stats', 'logs', 'diagnostics', 'settings', 'flash', 'scripts']);
export const NOT_BUILT: Record<string, string> = Object.fromEntries(
  VIEWS.filter((v) => !BUILT.has(v.key)).map((v) => [v.key, `${v.label} is not built yet`]),
);

export function viewEntry(key: string): ViewEntry | undefined {
  return VIEWS.find((v) => v.key === key);
}

// A rail badge: nothing for 0, the number, or "99+" above 99.
export function badgeText(n: number): string {
  if (!(n > 0)) return '';
  return n > 99 ? '99+' : String(Math.floor(n));
}

// What a rail badge counts, after the count: "Chat, 17 unread".
const COUNTED: Record<string, string> = { chat: 'unread', safety: 'failing', scripts: 'running', survey: 'running' };

// A rail entry's accessible name: its label, and what its badge says when it shows one; past 99,
// where the badge reads "99+", the name says so too, so that both carry the same words.
export function railName(entry: ViewEntry, n: number): string {
  if (!(n > 0)) return entry.label;
  const count = n > 99 ? 'more than 99' : String(Math.floor(n));
  const what = COUNTED[entry.key];
  return what ? `${entry.label}, ${count} ${what}` : `${entry.label}, ${count}`;
}

// The product mark: the name with its last three letters set apart.
export function markParts(name: string): [string, string] {
  return [name.slice(0, -3), name.slice(-3)];
}
