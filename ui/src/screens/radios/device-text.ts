// The title and state line of a device card.
import { familyName, hardwareName, type HardwareEntry } from '../../lib/naming';
import type { DeviceEntry, Phase } from '../../lib/api';

export interface DeviceState {
  title: string;
  text: string;
  warn: boolean;
}

// What the connection to the connected port is doing, as its card says it: a link that was lost
// and is being opened again is not "Connected".
export interface LinkState {
  text: string;
  warn: boolean;
}
export function linkState(phase: Phase, reconnecting: boolean): LinkState {
  if (reconnecting) return { text: 'Reconnecting\u2026', warn: true };
  if (phase === 'connecting') return { text: 'Connecting\u2026', warn: false };
  if (phase === 'configuring') return { text: 'Loading settings\u2026', warn: false };
  return { text: 'Connected', warn: false };
}

export function deviceState(
  d: DeviceEntry,
  connectedPort: string | null,
  hardware: readonly HardwareEntry[],
  link: LinkState = { text: 'Connected', warn: false },
): DeviceState {
  if (d.kind === 'uf2Drive') {
    const family = familyName(d.family);
    return {
      title: d.model || d.label || 'UF2 drive',
      text: d.mount ? `Bootloader drive at ${d.mount}${family ? ` · ${family}` : ''}. Ready to flash.` : 'Bootloader drive, not mounted yet',
      warn: false,
    };
  }
  const title =
    (d.known?.hwModel && hardwareName(d.known.hwModel, hardware)) || d.usb?.product || d.guess?.bridge || 'USB serial device';
  const probe = d.probe ?? {};
  switch (probe.state) {
    case 'probing':
      return { title, text: 'Checking what this is…', warn: false };
    case 'noAnswer':
      return { title, text: 'No Meshtastic answer. It may need firmware, or be in its bootloader.', warn: false };
    case 'unavailable':
      return { title, text: String(probe.reason ?? 'Not available'), warn: !!(probe.permission || probe.busy) };
    case 'inUse':
      return d.port === connectedPort ? { title, ...link } : { title, text: 'In use by Vantrel', warn: false };
    default:
      return { title, text: d.guess?.bootloader ? 'In download mode, ready to flash' : d.guess?.bridge || 'Serial port', warn: false };
  }
}
