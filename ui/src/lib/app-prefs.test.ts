import { describe, expect, it } from 'vitest';
import { NoNodesStore, passphraseStrength, TrayStore, wipeResultText } from './app-prefs.svelte';

function memoryStore(init: Record<string, string> = {}) {
  const data = { ...init };
  return { data, getItem: (k: string) => data[k] ?? null, setItem: (k: string, v: string) => void (data[k] = v) };
}

describe('app settings stores', () => {
  it('starts with the tray on, and warns when the desktop has no tray', async () => {
    const asked: boolean[] = [];
    let answer = true;
    const tray = new TrayStore({ traySet: async (on) => (asked.push(on), answer) }, memoryStore());
    await tray.init();
    expect([tray.on, tray.supported, asked]).toEqual([true, true, [true]]);
    answer = false;
    await tray.set(true);
    expect([tray.on, tray.supported]).toEqual([true, false]);
    await tray.set(false);
    expect(tray.supported).toBe(true);
  });

  it('reads the no-nodes key as on only for "true" and tells the core', async () => {
    const asked: boolean[] = [];
    const api = {
      radioSetNoNodes: async (on: boolean) => {
        asked.push(on);
        return null;
      },
    };
    const store = memoryStore({ 'vantrel.noNodes': 'yes' });
    const s = new NoNodesStore(api, store);
    await s.init();
    await s.setNoNodes(true);
    expect([s.noNodes, store.data['vantrel.noNodes'], asked]).toEqual([true, 'true', [false, true]]);
  });

  it('keeps the switch when the core fails', async () => {
    const tray = new TrayStore({ traySet: async () => { throw new Error('Command tray_set failed'); } }, memoryStore({ 'vantrel.tray': 'false' }));
    await tray.init();
    expect([tray.on, tray.supported]).toEqual([false, true]);
  });

  it.each([
    ['seven77', 'Too short'],
    ['a b c d', 'Too short'],
    ['one two three four', 'Strong'],
    ['x'.repeat(20), 'Strong'],
    ['two words here', 'OK'],
    ['longpassword12', 'OK'],
    ['password', 'Weak: add a word or two'],
  ])('%s is %s', (p, verdict) => expect(passphraseStrength(p).verdict).toBe(verdict));

  it('words the wipe results', () => {
    expect(wipeResultText('location', { surveys: 1, positions: 2 })).toBe('Deleted 1 survey and 2 saved positions.');
    expect(wipeResultText('chat', { messages: 1 })).toBe('Deleted 1 message.');
    expect(wipeResultText('chat', { messages: 0 })).toBe('Deleted 0 messages.');
  });
});
