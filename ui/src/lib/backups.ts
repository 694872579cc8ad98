// Backups as the settings screen restores them: a read backup's changes as queue entries.
import { summaryOf } from './channels';
import type { Json } from './json';
import { sectionOf, SECTIONS } from './settings';
import type { QueueEntry } from './settings';

function sectionLabel(kind: string, section: string): string {
  return sectionOf(kind === 'moduleSection' ? 'module' : 'config', section)?.label ?? section;
}

// What the target holds now, so that the review shows each restored value beside the old one
// where there is a value to show (a whole section has none).
export interface RestoreTarget {
  owner: Json | null;
  channels: readonly Json[];
}

const camel = (field: string) => field.replace(/_([a-z])/g, (_, c: string) => c.toUpperCase());

// One queue entry per change the backup would make.
export function restoreEntries(changes: readonly Json[], now: RestoreTarget = { owner: null, channels: [] }): QueueEntry[] {
  return changes.map((change): QueueEntry => {
    const base = { from: 'current', to: 'from backup', change: change as QueueEntry['change'] };
    switch (change.kind) {
      case 'configSection':
      case 'moduleSection':
        return { ...base, key: `${change.kind}:${change.section}`, label: `${sectionLabel(change.kind, change.section)} \u203a all settings` };
      case 'owner': {
        const field = String(change.field);
        return { ...base, key: `owner:${field}`, label: `User \u203a ${field.replaceAll('_', ' ')}`, from: now.owner?.[camel(field)] ?? '', to: change.value };
      }
      case 'channel': {
        const c = change.channel ?? {};
        const index = c.index ?? 0;
        const what = c.role === 'DISABLED' ? '(remove)' : c.settings?.name || 'unnamed';
        const held = now.channels.find((h) => (h.index ?? 0) === index);
        return { ...base, key: `channel:${index}`, label: `Channels \u203a ${index}: ${what}`, from: held ? summaryOf(held) : '(empty)' };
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

// backup_now's answer: the file written, and the sentence naming what the radio didn't send
// (its canned messages, its ringtone), which the backup leaves out.
export interface SavedBackup {
  path: string;
  leftOut: string | null;
}

// "Saved to /…/0000002a-999.yaml", followed by what the backup leaves out, if anything.
export function savedBackupText(saved: SavedBackup): string {
  return saved.leftOut ? `Saved to ${saved.path}. ${saved.leftOut}` : `Saved to ${saved.path}`;
}
