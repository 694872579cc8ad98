// The connected radio's menu, shared by the top bar's pill and the Radios screen's card.
import Copy from '@lucide/svelte/icons/copy';
import Unplug from '@lucide/svelte/icons/unplug';
import { copyText, type MenuEntry } from './menu.svelte';
import { nodeId, targetLabel } from './naming';
import { nav, radio } from './stores.svelte';
import { NOT_BUILT } from './views';

// An item that would open a screen still to come is shown disabled with the reason as its hint.
function soon(view: string): { disabled?: boolean; hint?: string } {
  return NOT_BUILT[view] ? { disabled: true, hint: NOT_BUILT[view] } : {};
}

export function radioMenu(): MenuEntry[] {
  const user = radio.myNode?.user;
  const id = user?.id || nodeId(radio.myInfo?.myNodeNum);
  const label = targetLabel(radio.target);
  const port = radio.target?.kind === 'serial' ? radio.target.port : null;
  const device = radio.devices.find((d) => d.kind === 'serial' && d.port === port);
  return [
    nav.view !== 'radios' && { label: 'Show on Radios', run: () => (nav.view = 'radios') },
    { label: 'Radio settings', ...soon('radio'), run: () => (nav.view = 'radio') },
    { label: 'Safety audit', ...soon('safety'), run: () => (nav.view = 'safety') },
    { label: 'Check this radio', ...soon('diagnostics'), run: () => nav.openDiagnostics() },
    { label: 'Back up settings', hint: '--export-config', ...soon('radio'), run: () => nav.openSetting('backup') },
    radio.target?.kind !== 'ble' && { label: 'Update firmware', ...soon('flash'), run: () => nav.openFlasher(device?.key ?? null) },
    '-',
    !!user?.longName && { label: 'Copy name', icon: Copy, run: () => copyText(user!.longName) },
    !!id && { label: 'Copy ID', hint: id, run: () => copyText(id) },
    !!label && { label: "Copy how it's connected", hint: label, run: () => copyText(label) },
    '-',
    { label: 'Disconnect', icon: Unplug, run: () => radio.disconnect() },
  ];
}
