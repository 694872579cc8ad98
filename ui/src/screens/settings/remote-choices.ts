// The remote nodes of the "Changing" picker: sorted by name (then by number, so equal names keep
// one order between visits), each labelled with its name and its "!" id so equal names differ.
import type { Json } from '../../lib/json';
import { nodeId } from '../../lib/naming';

export interface RemoteChoice {
  num: number;
  label: string;
}

export function remoteChoices(candidates: readonly Json[]): RemoteChoice[] {
  const rows = candidates.map((n) => {
    const name: string = (n.user?.longName ?? '').trim();
    return { num: Number(n.num), name, label: name ? `${name} · ${nodeId(n.num)}` : nodeId(n.num) };
  });
  rows.sort((a, b) => {
    if (!a.name !== !b.name) return a.name ? -1 : 1;
    return a.name.localeCompare(b.name, undefined, { sensitivity: 'base' }) || a.num - b.num;
  });
  return rows.map(({ num, label }) => ({ num, label }));
}
