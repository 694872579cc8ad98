// Backups as the settings screen restores them: a read backup's changes as queue entries.
import { formatValue } from './changes.svelte';
import { summaryOf } from './channels';
import type { Json } from './json';
import { choiceNames, sectionOf, SECTIONS, settingDefault } from './settings';
import type { QueueEntry, SettingField } from './settings';

function sectionLabel(kind: string, section: string): string {
  return sectionOf(kind === 'moduleSection' ? 'module' : 'config', section)?.label ?? section;
}

// What the target holds now, so that the review shows each restored value beside the old one
// where there is a value to show (a whole section has none).
export interface RestoreTarget {
  owner: Json | null;
  channels: readonly Json[];
  config?: Json;
  moduleConfig?: Json;
}

const camel = (field: string) => field.replace(/_([a-z])/g, (_, c: string) => c.toUpperCase());

const fieldValue = (f: SettingField, section: Json | null | undefined) => {
  const v = section?.[f.json] ?? section?.[f.name];
  return v === undefined || v === null ? settingDefault(f) : v;
};

// A whole section the backup puts back, shown by the fields in it that differ from what the
// target holds now, as an edit of them would be: "LoRa › Hop limit", 6 → 5. Several fields are
// named together with their values in the same order; none found (a field we don't know) leaves
// the section as a whole.
function sectionEntry(change: Json, now: RestoreTarget): Pick<QueueEntry, 'label' | 'from' | 'to' | 'names'> | null {
  const kind = change.kind === 'moduleSection' ? 'module' : 'config';
  const section = sectionOf(kind, String(change.section));
  if (!section) return null;
  const held = (kind === 'config' ? now.config : now.moduleConfig)?.[section.json];
  const restored: Json | null | undefined = change.value;
  const differ = section.fields.filter((f) => JSON.stringify(fieldValue(f, held)) !== JSON.stringify(fieldValue(f, restored)));
  if (differ.length === 0) return null;
  if (differ.length === 1) {
    const f = differ[0];
    return { label: `${section.label} \u203a ${f.label}`, from: fieldValue(f, held), to: fieldValue(f, restored), names: choiceNames(f) };
  }
  const shown = (f: SettingField, v: unknown) => formatValue(v, choiceNames(f));
  return {
    label: `${section.label} \u203a ${differ.map((f) => f.label).join(', ')}`,
    from: differ.map((f) => shown(f, fieldValue(f, held))),
    to: differ.map((f) => shown(f, fieldValue(f, restored))),
  };
}

// One queue entry per change the backup would make.
export function restoreEntries(changes: readonly Json[], now: RestoreTarget = { owner: null, channels: [] }): QueueEntry[] {
  return changes.map((change): QueueEntry => {
    const base = { from: 'current', to: 'from backup', change: change as QueueEntry['change'] };
    switch (change.kind) {
      case 'configSection':
      case 'moduleSection':
        return {
          ...base,
          key: `${change.kind}:${change.section}`,
          label: `${sectionLabel(change.kind, change.section)} \u203a all settings`,
          ...(now.config || now.moduleConfig ? sectionEntry(change, now) : null),
        };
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
