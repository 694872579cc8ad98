// @vitest-environment happy-dom
// The data-wipe card against a stand-in core: the request it sends, the live log kept unless
// saved logs go too, the result line, and a refused passphrase shown in the dialog.
import { flushSync, mount, unmount } from 'svelte';
import { beforeAll, describe, expect, it, vi } from 'vitest';

const calls: [string, any][] = [];
let mode = 'keyring';
beforeAll(() => {
  (window as any).__VANTREL_IPC__ = {
    invoke: async (name: string, args: string) => {
      const a = JSON.parse(args);
      calls.push([name, a]);
      if (name === 'storage_status') return JSON.stringify({ mode, unlocked: true });
      if (name === 'wipe_data') {
        if (mode === 'passphrase' && a.req.passphrase !== 'right one') throw new Error('Wrong passphrase. Nothing was deleted.');
        return JSON.stringify({ messages: 3, surveys: 1, positions: 0 });
      }
      if (name === 'conversations' || name === 'list_nodes') return '[]';
      throw new Error(`Command ${name} not found`);
    },
    listen: () => () => {},
  };
});

// Waits until `check` passes: the stand-in core answers at once, the card a few turns later.
const until = (check: () => void) => vi.waitFor(check, { timeout: 20_000, interval: 5 });
const button = (text: string) => [...document.querySelectorAll('button')].find((b) => b.textContent?.trim() === text || b.getAttribute('aria-label') === text) as HTMLButtonElement;

async function card() {
  const stores = await import('../../lib/stores.svelte');
  await stores.storage.refresh();
  const target = document.createElement('div');
  document.body.append(target);
  const app = mount((await import('./DataWipeCard.svelte')).default, { target });
  flushSync();
  return { stores, target, done: () => (unmount(app), target.remove()) };
}

describe('data wipes', () => {
  it.each([
    [false, 1],
    [true, 0],
  ])('deleting chat history with saved logs %s leaves %d live log lines', async (logs, left) => {
    const { stores, target, done } = await card();
    stores.radio.log = [{ t: 1, source: 'radio', text: 'line' }];
    calls.length = 0;
    button('Delete chat history…').click();
    flushSync();
    const box = document.querySelector('[data-testid=wipe-dialog] input[type=checkbox]') as HTMLInputElement;
    expect(box.checked).toBe(true);
    if (!logs) box.click();
    flushSync();
    button('Delete chat history').click();
    await until(() => expect(target.querySelector('[data-testid=wipe-result]')).not.toBeNull());
    expect(calls.find(([n]) => n === 'wipe_data')?.[1]).toEqual({ req: { location: false, chat: true, logs, radioNodes: false, passphrase: null } });
    expect(stores.radio.log.filter((l) => l.source === 'radio')).toHaveLength(left);
    expect(target.querySelector('[data-testid=wipe-result]')?.textContent).toBe(
      "Deleted 3 messages. Old copies on disk can't be read any more: the storage key was changed.",
    );
    expect(document.querySelector('[data-testid=wipe-dialog]')).toBeNull();
    done();
  });

  it('sends the passphrase in Hardened mode and shows a refusal in the dialog', async () => {
    mode = 'passphrase';
    const { done } = await card();
    button('Delete location data…').click();
    flushSync();
    const confirm = button('Delete location data');
    expect(confirm.disabled).toBe(true);
    const field = document.querySelector('[data-testid=wipe-dialog] input[type=password]') as HTMLInputElement;
    field.value = 'wrong';
    field.dispatchEvent(new Event('input', { bubbles: true }));
    flushSync();
    confirm.click();
    await until(() =>
      expect(document.querySelector('[data-testid=wipe-dialog] [role=alert]')?.textContent).toBe('Wrong passphrase. Nothing was deleted.'),
    );
    expect(field.value).toBe('');
    done();
    mode = 'keyring';
  });
});
