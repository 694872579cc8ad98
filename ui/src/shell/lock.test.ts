// @vitest-environment happy-dom
import { flushSync, mount, tick, unmount } from 'svelte';
import { describe, expect, it, vi } from 'vitest';
import { StorageStore } from '../lib/storage.svelte';
import LockScreen from './LockScreen.svelte';
import PanicWipeButton from './PanicWipeButton.svelte';

const locked = { mode: 'passphrase', unlocked: false, keyFile: false, retentionDays: 30, error: null, open: null };

// A stand-in core: storage_unlock accepts one passphrase; every call is recorded.
function fakeCore(right: string) {
  const calls: [string, unknown][] = [];
  let unlocked = false;
  const invoke = async (name: string, args: Record<string, unknown> = {}) => {
    calls.push([name, args]);
    if (name === 'storage_status') return { ...locked, unlocked };
    if (name === 'storage_unlock') {
      if (args.passphrase !== right) throw new Error('Wrong passphrase');
      unlocked = true;
      return null;
    }
    throw new Error(`Command ${name} not found`);
  };
  return { calls, invoke };
}

const settle = async () => {
  for (let i = 0; i < 5; i++) await tick();
  flushSync();
};

describe('storage store', () => {
  it.each([
    { status: locked, hardened: true, isLocked: true },
    { status: { ...locked, unlocked: true }, hardened: true, isLocked: false },
    { status: { ...locked, mode: 'keyring' }, hardened: false, isLocked: false },
    { status: { error: "Storage isn't available", open: null }, hardened: false, isLocked: false },
    { status: null, hardened: false, isLocked: false },
  ])('$status.mode unlocked=$status.unlocked: hardened $hardened, locked $isLocked', async ({ status, hardened, isLocked }) => {
    const store = new StorageStore(async (name) => {
      if (status === null) throw new Error('Command storage_status not found');
      return status;
    });
    await store.refresh();
    expect(store.storage).toEqual(status ?? { error: 'Command storage_status not found' });
    expect(store.hardened).toBe(hardened);
    expect(store.locked).toBe(isLocked);
  });

  it.each([
    { args: [null] as const, calls: ['storage_set_passphrase', 'storage_status'] },
    { args: ['longpassphrase', null] as const, calls: ['storage_set_passphrase', 'storage_set_retention', 'storage_status'] },
    { args: ['longpassphrase', 7] as const, calls: ['storage_set_passphrase', 'storage_set_retention', 'storage_status'] },
  ])('setHardened $args touches the retention only when given', async ({ args, calls }) => {
    const seen: [string, unknown][] = [];
    const store = new StorageStore(async (name, a) => (seen.push([name, a]), name === 'storage_status' ? locked : null));
    await (store.setHardened as any)(...args);
    expect(seen.map(([n]) => n)).toEqual(calls);
    if (args.length > 1) expect(seen[1][1]).toEqual({ days: args[1] });
  });
});

describe('lock screen', () => {
  it('shows the core text for a wrong passphrase, then unlocks with the right one', async () => {
    const core = fakeCore('correct horse');
    const store = new StorageStore(core.invoke);
    await store.refresh();
    expect(store.locked).toBe(true);
    let after = 0;
    const target = document.createElement('div');
    document.body.append(target);
    const app = mount(LockScreen, { target, props: { unlock: (p: string) => store.unlock(p), afterUnlock: async () => void after++, wipe: async () => [] } });
    flushSync();
    const input = target.querySelector('input[type=password]') as HTMLInputElement;
    const button = target.querySelector('button[type=submit]') as HTMLButtonElement;
    const form = target.querySelector('form') as HTMLFormElement;
    expect(document.activeElement).toBe(input);
    expect(button.disabled).toBe(true);
    form.requestSubmit(); // Enter in the empty field
    await settle();
    expect(core.calls.filter(([n]) => n === 'storage_unlock')).toEqual([]);

    const type = (text: string) => {
      input.value = text;
      input.dispatchEvent(new Event('input', { bubbles: true }));
      flushSync();
    };
    type('wrong one');
    expect(button.disabled).toBe(false);
    form.requestSubmit();
    flushSync();
    expect(button.disabled).toBe(true); // running: a second submission is blocked
    expect(button.textContent).toContain('Unlocking…');
    form.requestSubmit();
    await settle();
    expect(core.calls.filter(([n]) => n === 'storage_unlock').length).toBe(1);
    expect(target.querySelector('[role=alert]')?.textContent).toBe('Wrong passphrase');
    expect(input.value).toBe('wrong one');
    expect(store.locked).toBe(true);
    expect(after).toBe(0);

    type('correct horse');
    form.requestSubmit();
    await settle();
    expect(store.locked).toBe(false);
    expect(input.value).toBe('');
    expect(target.querySelector('[role=alert]')).toBeNull();
    expect(after).toBe(1);
    expect(core.calls.map(([n]) => n)).toEqual(['storage_status', 'storage_unlock', 'storage_unlock', 'storage_status']);
    unmount(app);
  });
});

describe('panic wipe', () => {
  it('sends nothing for a hold of 1.9 s, wipes after 2 s, then clears the page storage and reloads', async () => {
    vi.useFakeTimers();
    try {
      const asked: boolean[] = [];
      let reloaded = 0;
      const said: string[] = [];
      const alert = vi.spyOn(window, 'alert').mockImplementation((t) => void said.push(String(t)));
      localStorage.setItem('vantrel.theme', '"dark"');
      const target = document.createElement('div');
      document.body.append(target);
      const app = mount(PanicWipeButton, {
        target,
        props: { wipe: async (reset: boolean) => (asked.push(reset), []), connected: false, compact: true, reload: () => void reloaded++ },
      });
      flushSync();
      const button = target.querySelector('button') as HTMLButtonElement;
      const hold = (ms: number) => {
        button.dispatchEvent(new PointerEvent('pointerdown', { button: 0, bubbles: true }));
        vi.advanceTimersByTime(ms);
      };
      hold(1900);
      button.dispatchEvent(new PointerEvent('pointerup', { bubbles: true }));
      vi.advanceTimersByTime(500);
      expect(asked).toEqual([]);
      hold(2100);
      await vi.runAllTimersAsync();
      expect(asked).toEqual([false]); // no radio connected: no factory reset
      expect(localStorage.getItem('vantrel.theme')).toBeNull();
      expect(reloaded).toBe(1);
      // the page comes back empty, so what went is said first
      expect(said).toEqual(['Erased everything Vantrel kept on this computer: messages, node history, settings backups, remembered boards and preferences.']);
      alert.mockRestore();
      unmount(app);
    } finally {
      vi.useRealTimers();
    }
  });
});
