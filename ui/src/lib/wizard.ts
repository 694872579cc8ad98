// The setup wizard's answers as pending changes: names, region, the group channel, and every
// audit fix of the chosen profile.
import { runSafetyAudit, type AuditState, type Profile } from './audit';
import { randomKey } from './channels';
import { cloneJson, type Json } from './json';
import { readSetting, settingChange, type QueueEntry } from './settings';

export const GENERIC_WORDS = ['Heron', 'Cypress', 'Pelican', 'Egret', 'Willow', 'Bayou', 'Delta', 'Crane', 'Otter', 'Marsh', 'Levee', 'Oak', 'Ibis', 'Reed', 'Tide', 'Moss'];

export type ChannelMode = 'new' | 'join' | 'keep';

export interface WizardAnswers {
  longName: string;
  shortName: string;
  region: string;
  mode: ChannelMode;
  channelName: string;
  linkChannels: Json[];
  profile: Profile;
}

// Two random bytes: a word and a number from 10 to 99.
export function genericNames(bytes: Uint8Array): { longName: string; shortName: string } {
  const word = GENERIC_WORDS[bytes[0] % 16];
  const n = (bytes[1] % 90) + 10;
  return { longName: `${word} ${n}`, shortName: `${word.slice(0, 2).toUpperCase()}${n}` };
}

export function namesComplete(a: { longName: string; shortName: string }): boolean {
  return a.longName.trim() !== '' && a.shortName.trim() !== '' && a.shortName.length <= 4;
}

export function wizardEntries(a: WizardAnswers, state: AuditState, key: () => string = () => randomKey()): QueueEntry[] {
  const out: QueueEntry[] = [];
  const owner = state.owner ?? {};
  for (const [field, json, label, value] of [
    ['long_name', 'longName', 'Long name', a.longName.trim()],
    ['short_name', 'shortName', 'Short name', a.shortName.trim()],
  ] as const) {
    const current = owner[json] ?? '';
    if (value !== current)
      out.push({ key: `owner:${field}`, label: `User \u203a ${label}`, from: current, to: value, change: { kind: 'owner', field, value } });
  }
  const region = readSetting(state, 'config', 'lora.region') ?? 'UNSET';
  if (a.region !== region) out.push(settingChange('config', 'lora.region', a.region, state));

  const precision = a.profile === 'hardened' ? 0 : 13;
  const placed =
    a.mode === 'new' ? [{ name: a.channelName.trim() || 'group', psk: key() }] : a.mode === 'join' ? a.linkChannels.map((c) => cloneJson(c)) : [];
  const summary = a.mode === 'new' ? 'new channel, random key' : "from your group's link";
  const occupied = new Set((state.channels ?? []).filter((c) => (c.role ?? 'DISABLED') !== 'DISABLED').map((c) => c.index ?? 0));
  let slot = a.profile === 'hardened' ? 0 : 1;
  for (const settings of placed) {
    if (a.profile === 'community') while (slot <= 7 && occupied.has(slot)) slot++;
    if (slot > 7) break;
    settings.moduleSettings = { ...(settings.moduleSettings ?? {}), positionPrecision: precision };
    const record = { index: slot, role: slot === 0 ? 'PRIMARY' : 'SECONDARY', settings };
    out.push({
      key: `channel:${slot}`,
      label: `Channels \u203a ${settings.name || 'Primary'}`,
      from: '',
      to: record,
      change: { kind: 'channel', channel: record },
      summary,
    });
    occupied.add(slot);
    slot++;
  }

  const own = new Set(out.map((e) => e.key));
  for (const item of runSafetyAudit(state, a.profile))
    if (item.status !== 'ok' && item.fix) for (const e of item.fix) if (!own.has(e.key)) out.push(e);
  return out;
}

export const DISCARD_REMOTE_QUESTION = 'You have unapplied changes for a remote node. Discard them?';

// Queues the wizard's entries for the connected radio. Pending changes for a remote node go only
// when the user agrees; declining queues nothing.
export async function queueWizard(
  queue: { dest: number | null; count: number; setDest(d: number | null): void; queue(e: QueueEntry[]): void },
  entries: QueueEntry[],
  confirm: (text: string) => boolean | Promise<boolean>,
): Promise<boolean> {
  if (queue.dest !== null && queue.count > 0 && !(await confirm(DISCARD_REMOTE_QUESTION))) return false;
  queue.setDest(null);
  queue.queue(entries);
  return true;
}
