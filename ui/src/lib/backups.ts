// Backups as the settings screen restores them: a read backup's changes as queue entries.
import type { Json } from './json';
import { sectionOf, SECTIONS } from './settings';
import type { QueueEntry } from './settings';

function sectionLabel(kind: string, section: string): string {
  return sectionOf(kind === 'moduleSection' ? 'module' : 'config', section)?.label ?? section;
}

// One queue entry per change the backup would make.
export function restoreEntries(changes: readonly Json[]): QueueEntry[] {
  return changes.map((change): QueueEntry => {
    const base = { from: 'current', to: 'from backup', change: change as QueueEntry['change'] };
    switch (change.kind) {
      case 'configSection':
      case 'moduleSection':
        return { ...base, key: `${change.kind}:${change.section}`, label: `${sectionLabel(change.kind, change.section)} \u203a all settings` };
      case 'owner':
        return { ...base, key: `owner:${change.field}`, label: `User \u203a ${String(change.field).replaceAll('_', ' ')}`, to: change.value };
      case 'channel': {
        const c = change.channel ?? {};
        const index = c.index ?? 0;
        const what = c.role === 'DISABLED' ? '(remove)' : c.settings?.name || 'unnamed';
        return { ...base, key: `channel:${index}`, label: `Channels \u203a ${index}: ${what}` };
      }
      case 'cannedMessages':
        return { ...base, key: 'cannedMessages', label: 'Canned messages' };
      case 'ringtone':
        return { ...base, key: 'ringtone', label: 'Ringtone' };
      case 'fixedPosition':
        return { ...base, key: 'fixedPosition', label: 'Fixed position' };
      default:
        return { ...base, key: String(change.kind), label: String(change.kind) };
    }
  });
}

// The held sections' labels, for "Restoring it changes 3 things, including LoRa, MQTT."
export function heldSectionLabels(sections: readonly string[]): string[] {
  return sections.map((id) => SECTIONS.find((s) => s.id === id)?.label ?? id);
}
