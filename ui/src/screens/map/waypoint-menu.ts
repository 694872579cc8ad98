// The waypoint menu of the map's markers and the panel's cards.
import Copy from '@lucide/svelte/icons/copy';
import Pencil from '@lucide/svelte/icons/pencil';
import Trash2 from '@lucide/svelte/icons/trash-2';
import { errorText } from '../../lib/json';
import { copyText, type MenuEntry } from '../../lib/menu.svelte';
import { mayChange, waypointPosition, type WaypointRow } from '../../lib/mapstores.svelte';
import { waypoints } from '../../lib/stores.svelte';

export interface WaypointMenuDeps {
  myNum: number | undefined;
  name: (num: number) => string;
  show: () => void;
  change: () => void;
  about: (num: number) => void;
  removed: (id: number) => void;
  failed: (text: string | null) => void;
}

export function deleteConfirm(row: WaypointRow): string {
  return `Delete ${row.waypoint.name ? `"${row.waypoint.name}"` : 'this waypoint'} for everyone on the channel?`;
}

export async function deleteWaypoint(row: WaypointRow, deps: Pick<WaypointMenuDeps, 'removed' | 'failed'>) {
  deps.failed(null);
  try {
    await waypoints.remove(row.id);
    deps.removed(row.id);
  } catch (e) {
    deps.failed(errorText(e));
  }
}

export function waypointMenu(row: WaypointRow, deps: WaypointMenuDeps): MenuEntry[] {
  const w = row.waypoint;
  const may = mayChange(w, deps.myNum);
  const at = waypointPosition(w);
  const mine = row.fromNode === deps.myNum;
  return [
    { label: 'Show', run: deps.show },
    may && { label: 'Change', icon: Pencil, run: deps.change },
    !mine && { label: `About ${deps.name(row.fromNode)}`, run: () => deps.about(row.fromNode) },
    '-',
    { label: 'Copy name', icon: Copy, run: () => copyText(w.name || 'Waypoint') },
    at && {
      label: 'Copy coordinates',
      hint: `${at.lat.toFixed(5)}, ${at.lon.toFixed(5)}`,
      run: () => copyText(`${at.lat.toFixed(6)}, ${at.lon.toFixed(6)}`),
    },
    may && {
      label: 'Delete for everyone',
      icon: Trash2,
      danger: { confirm: deleteConfirm(row) },
      run: () => deleteWaypoint(row, deps),
    },
  ];
}
