// The connected radio's menu, shared by the top bar's pill and the Radios screen's card.
import Copy from '@lucide/svelte/icons/copy';
import Unplug from '@lucide/svelte/icons/unplug';
import { copyText, type MenuEntry } from './menu.svelte';
import { nodeId, targetLabel } from './naming';
import { radio } from './stores.svelte';

export function radioMenu(): MenuEntry[] {
  const user = radio.myNode?.user;
  const id = user?.id || nodeId(radio.myInfo?.myNodeNum);
  const label = targetLabel(radio.target);
  const port = radio.target?.kind === 'serial' ? radio.target.port : null;
  const device = radio.devices.find((d) => d.kind === 'serial' && d.port === port);
  return [
    radio.view !== 'radios' && { label: 'Show on Radios', run: () => (radio.view = 'radios') },
    { label: 'Radio settings', run: () => (radio.view = 'radio') },
    { label: 'Safety audit', run: () => (radio.view = 'safety') },
    { label: 'Check this radio', run: () => radio.openDiagnostics() },
    { label: 'Back up settings', hint: '--export-config', run: () => radio.openSetting('backup') },
    radio.target?.kind !== 'ble' && { label: 'Update firmware', run: () => radio.openFlasher(device?.key ?? null) },
    '-',
    !!user?.longName && { label: 'Copy name', icon: Copy, run: () => copyText(user!.longName) },
    !!id && { label: 'Copy ID', hint: id, run: () => copyText(id) },
    !!label && { label: "Copy how it's connected", hint: label, run: () => copyText(label) },
    '-',
    { label: 'Disconnect', icon: Unplug, run: () => radio.disconnect() },
  ];
}
