// Two of the program's own settings kept by the page: whether the node list is loaded on
// connecting, and the tray icon. Failures of local storage are ignored; the core's go to the app log.
import type { CoreApi } from './api';
import { logFailure, noteFailure } from './json';
import type { KeyValueStore } from './prefs';

function readText(store: KeyValueStore | null, key: string): string | null {
  try {
    return store?.getItem(key) ?? null;
  } catch {
    return null;
  }
}
function writeText(store: KeyValueStore | null, key: string, value: string) {
  try {
    store?.setItem(key, value);
  } catch {
    // the choice lasts until the page closes
  }
}

export class NoNodesStore {
  noNodes = $state(false);
  constructor(private api: Pick<CoreApi, 'radioSetNoNodes'>, private store: KeyValueStore | null) {}
  init() {
    this.noNodes = readText(this.store, 'vantrel.noNodes') === 'true';
    return this.api.radioSetNoNodes(this.noNodes).catch(logFailure('passing on the node-list setting'));
  }
  setNoNodes(on: boolean) {
    this.noNodes = on;
    writeText(this.store, 'vantrel.noNodes', String(on));
    return this.api.radioSetNoNodes(on).catch(logFailure('passing on the node-list setting'));
  }
}

export class TrayStore {
  on = $state(true);
  supported = $state(true);
  constructor(private api: Pick<CoreApi, 'traySet'>, private store: KeyValueStore | null) {}
  init() {
    this.on = readText(this.store, 'vantrel.tray') !== 'false';
    return this.apply();
  }
  set(on: boolean) {
    this.on = on;
    writeText(this.store, 'vantrel.tray', String(on));
    return this.apply();
  }
  async apply() {
    const on = this.on;
    try {
      const shown = await this.api.traySet(on);
      if (typeof shown === 'boolean') this.supported = on ? shown : true;
    } catch (e) {
      // no tray facility: the switch keeps the user's choice
      noteFailure('setting up the tray icon', e);
    }
  }
}

// How strong a passphrase looks, from its length and its blank-separated words.
export function passphraseStrength(passphrase: string): { verdict: string; tone: 'ok' | 'muted' | 'warn' } {
  const t = passphrase.trim();
  const l = passphrase.length;
  const w = t === '' ? 0 : t.split(/\s+/).length;
  if (l < 8) return { verdict: 'Too short', tone: 'warn' };
  if (w >= 4 || l >= 20) return { verdict: 'Strong', tone: 'ok' };
  if (w >= 3 || l >= 14) return { verdict: 'OK', tone: 'muted' };
  return { verdict: 'Weak: add a word or two', tone: 'warn' };
}

export const RETENTION_CHOICES: readonly [string, number][] = [
  ['7 days', 7], ['30 days', 30], ['90 days', 90], ['1 year', 365], ['Forever', 0],
];

// The result line of a data wipe.
export function wipeResultText(kind: 'location' | 'chat', counts: { messages?: number; surveys?: number; positions?: number }): string {
  const n = (v: number | undefined) => v ?? 0;
  const s = (v: number, one: string) => `${v} ${v === 1 ? one : `${one}s`}`;
  return kind === 'location'
    ? `Deleted ${s(n(counts.surveys), 'survey')} and ${s(n(counts.positions), 'saved position')}.`
    : `Deleted ${s(n(counts.messages), 'message')}.`;
}
