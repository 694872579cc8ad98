// The node list: merged records, the list's filter and order, the node menu, command lines.
import Copy from '@lucide/svelte/icons/copy';
import MapPin from '@lucide/svelte/icons/map-pin';
import MessageSquare from '@lucide/svelte/icons/message-square';
import Route from '@lucide/svelte/icons/route';
import Star from '@lucide/svelte/icons/star';
import Trash2 from '@lucide/svelte/icons/trash-2';
import type { CoreApi } from './api';
import type { ChatStore, StoredNode } from './chat.svelte';
import { dmConv } from './conv';
import { errorText, type Json } from './json';
import type { MenuEntry } from './menu.svelte';
import { badgeText, nodeBadgeStyle } from './badge';
import { batteryText, hardwareName, hopText, nodeId, positionOf, signalBars, type HardwareEntry, type NodeTable } from './naming';
import { NOT_BUILT } from './views';

// The history row's node info overlaid by the radio's node-table entry (the radio's fields win).
export function mergedNode(row: StoredNode | undefined, radioNodes: NodeTable, num: number): Json {
  return { ...(row?.info ?? {}), ...(radioNodes[num] ?? {}) };
}

export interface NodeListResult {
  rows: StoredNode[];
  heard: number;
  ignored: number;
  // Every listed node merged (mergedNode), by number.
  merged: Map<number, Json>;
}

export type NodeSort = 'heard' | 'name' | 'signal' | 'hops';
export const NODE_SORTS: readonly { key: NodeSort; label: string }[] = [
  { key: 'heard', label: 'Last heard' },
  { key: 'name', label: 'Name' },
  { key: 'signal', label: 'Signal' },
  { key: 'hops', label: 'Hops away' },
];

// Names in the user's language's order, case and accents aside. One collator for every list:
// `localeCompare` with options makes one per call, and a list of a thousand sorted by name
// took 10 ms a sort, once per burst of arriving nodes.
const NAME_ORDER = new Intl.Collator(undefined, { sensitivity: 'base' });

// The list's rows: favourites first, then by the chosen sort, ties by name then number. With
// `frozen` (the order when the pointer came over the list), rows keep those places and rows new
// since then come after them, so packets don't move rows under the pointer.
export function nodeList(
  rows: Record<number, StoredNode>,
  radioNodes: NodeTable,
  own: number | null,
  search: string,
  showIgnored: boolean,
  sort: NodeSort = 'heard',
  frozen: readonly number[] | null = null,
  name: (num: number) => string = nodeId,
): NodeListResult {
  const all = Object.values(rows).filter((r) => r.num !== own);
  const merged = new Map(all.map((r) => [r.num, mergedNode(r, radioNodes, r.num)]));
  const ignored = all.filter((r) => merged.get(r.num)!.isIgnored).length;
  let list = showIgnored ? all : all.filter((r) => !merged.get(r.num)!.isIgnored);
  const q = search.trim().toLocaleLowerCase();
  if (q) {
    list = list.filter((r) => {
      const u = merged.get(r.num)!.user ?? {};
      return `${u.longName ?? ''} ${u.shortName ?? ''} ${nodeId(r.num)} ${u.hwModel ?? ''}`.toLocaleLowerCase().includes(q);
    });
  }
  const names = new Map(list.map((r) => [r.num, name(r.num)]));
  const byName = (a: StoredNode, b: StoredNode) => NAME_ORDER.compare(names.get(a.num)!, names.get(b.num)!) || a.num - b.num;
  const num = (v: unknown, missing: number) => (typeof v === 'number' && Number.isFinite(v) ? v : missing);
  const key: Record<NodeSort, (a: StoredNode, b: StoredNode) => number> = {
    heard: (a, b) => (b.lastHeard ?? 0) - (a.lastHeard ?? 0),
    name: () => 0,
    signal: (a, b) => num(merged.get(b.num)!.snr, -Infinity) - num(merged.get(a.num)!.snr, -Infinity),
    hops: (a, b) => num(merged.get(a.num)!.hopsAway, Infinity) - num(merged.get(b.num)!.hopsAway, Infinity),
  };
  const place = frozen ? new Map(frozen.map((n, i) => [n, i])) : null;
  list.sort((a, b) => {
    if (place) return (place.get(a.num) ?? Infinity) - (place.get(b.num) ?? Infinity) || byName(a, b);
    const fa = merged.get(a.num)!.isFavorite ? 1 : 0;
    const fb = merged.get(b.num)!.isFavorite ? 1 : 0;
    return fb - fa || key[sort](a, b) || byName(a, b);
  });
  return { rows: list, heard: all.length, ignored, merged };
}

// What one row of the node list draws, as plain values. The list works them out once when the
// nodes change; rows are drawn anew as they scroll into view and read only these.
export interface NodeRowView {
  num: number;
  id: string;
  name: string;
  shortName: string;
  // The badge as NodeBadge draws it, and the signal bars lit (0-3) with their text.
  badge: string;
  badgeStyle: string;
  bars: number;
  signal: string;
  lastHeard: number | undefined;
  favorite: boolean;
  keyChanged: boolean;
  snr: number | undefined;
  hops: string;
  viaMqtt: boolean;
  battery: string;
  hardware: string;
  hasKey: boolean;
}

export function nodeRowViews(
  list: NodeListResult,
  name: (num: number, short?: boolean) => string,
  hardware: readonly HardwareEntry[],
): NodeRowView[] {
  return list.rows.map((r) => {
    const m = list.merged.get(r.num) ?? {};
    const user = m.user ?? {};
    const shortName = name(r.num, true);
    const snr = typeof m.snr === 'number' ? m.snr : undefined;
    return {
      num: r.num,
      id: nodeId(r.num),
      name: name(r.num),
      shortName,
      badge: badgeText(shortName),
      badgeStyle: nodeBadgeStyle(r.num),
      bars: signalBars(snr),
      signal: snr !== undefined && Number.isFinite(snr) ? `${snr.toFixed(1)} dB` : 'unknown',
      lastHeard: r.lastHeard,
      favorite: !!m.isFavorite,
      keyChanged: !!r.keyChanged,
      snr,
      hops: hopText(m.hopsAway),
      viaMqtt: !!m.viaMqtt,
      battery: batteryText(m.deviceMetrics?.batteryLevel),
      hardware: user.hwModel ? hardwareName(user.hwModel, hardware) : '',
      hasKey: !!user.publicKey,
    };
  });
}

export function removeConfirm(name: string): string {
  return `Remove ${name} from your radio's node list and Vantrel's history? It comes back if it's heard again.`;
}

export function commandLines(num: number, favourite: boolean, ignored: boolean): string[] {
  const id = nodeId(num);
  return [
    `meshtastic --traceroute '${id}'`,
    `meshtastic --request-telemetry --dest '${id}'`,
    `meshtastic --request-position --dest '${id}'`,
    `meshtastic --${favourite ? 'remove' : 'set'}-favorite-node '${id}'`,
    `meshtastic --${ignored ? 'remove' : 'set'}-ignored-node '${id}'`,
    `meshtastic --remove-node '${id}'`,
  ];
}

// What the node menu needs of the page.
export interface NodeMenuDeps {
  chat: Pick<ChatStore, 'nodes' | 'nodeName'>;
  radio: {
    nodes: NodeTable;
    myInfo: Json | null;
    connected: boolean;
  };
  nav: {
    openNode(num: number, action?: string): void;
    showOnMap(lat: number, lon: number): void;
    openDiagnostics(node?: number | null, tab?: string, test?: boolean): void;
  };
  api: Pick<CoreApi, 'nodeAction'>;
  openChat: (conv: string) => void;
  copy: (text: string) => unknown;
  // Says a failed action's sentence to the user (the menu has no line of its own to show it on).
  tell: (text: string) => unknown;
}

export function nodeMenuWith(deps: NodeMenuDeps, num: number, context: string, leave: string[] = []): MenuEntry[] {
  const { chat, radio, nav } = deps;
  const own = radio.myInfo?.myNodeNum === num;
  const node = mergedNode(chat.nodes[num], radio.nodes, num);
  const pos = positionOf(radio.nodes[num]);
  const off = !radio.connected;
  const name = chat.nodeName(num);
  const act = (action: string) => () => deps.api.nodeAction(num, action).catch((e) => deps.tell(errorText(e)));
  const items: MenuEntry[] = [
    !own && { label: 'Message', icon: MessageSquare, run: () => deps.openChat(dmConv(num)) },
    !own && context !== 'nodes' && { label: 'Show details', run: () => nav.openNode(num) },
    context !== 'map' && pos && { label: 'Show on map', icon: MapPin, hint: NOT_BUILT.map, disabled: !!NOT_BUILT.map, run: () => nav.showOnMap(pos.lat, pos.lon) },
    '-',
    !own && { label: 'Trace route', icon: Route, hint: '--traceroute', disabled: off, run: () => nav.openNode(num, 'trace') },
    !own && { label: 'Ask for battery and signal', hint: '--request-telemetry', disabled: off, run: () => nav.openNode(num, 'telemetry') },
    !own && { label: 'Ask for its position', hint: '--request-position', disabled: off, run: () => nav.openNode(num, 'position') },
    !own && { label: "Why can't I reach it?", hint: NOT_BUILT.diagnostics, disabled: off || !!NOT_BUILT.diagnostics, run: () => nav.openDiagnostics(num) },
    !own && { label: 'Test the connection', hint: NOT_BUILT.diagnostics, disabled: off || !!NOT_BUILT.diagnostics, run: () => nav.openDiagnostics(num, 'node', true) },
    '-',
    !own &&
      (node.isFavorite
        ? { label: 'Unfavourite', icon: Star, hint: '--remove-favorite-node', disabled: off, run: act('unfavorite') }
        : { label: 'Favourite', icon: Star, hint: '--set-favorite-node', disabled: off, run: act('favorite') }),
    !own &&
      (node.isIgnored
        ? { label: 'Stop ignoring', hint: '--remove-ignored-node', disabled: off, run: act('unignore') }
        : { label: 'Ignore', hint: '--set-ignored-node', disabled: off, run: act('ignore') }),
    !own && { label: 'Share contact', run: () => nav.openNode(num, 'share') },
    '-',
    { label: 'Copy name', icon: Copy, run: () => deps.copy(name) },
    { label: 'Copy ID', hint: nodeId(num), run: () => deps.copy(nodeId(num)) },
    pos && { label: 'Copy position', run: () => deps.copy(`${pos.lat.toFixed(6)}, ${pos.lon.toFixed(6)}`) },
    !own && {
      label: 'Remove from the node list',
      icon: Trash2,
      hint: '--remove-node',
      disabled: off,
      danger: { confirm: removeConfirm(name) },
      run: () => nav.openNode(num, 'remove'),
    },
  ];
  return items.filter((i) => !(i && i !== '-' && leave.includes(i.label)));
}
