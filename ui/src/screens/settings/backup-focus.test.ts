// @vitest-environment happy-dom
// Where the keyboard focus goes after "Back up now": the button keeps it while a passphrase is
// optional; in Hardened mode the save clears the passphrase the button needs, so the focus goes
// to the passphrase field instead of staying on a disabled button.
import { flushSync, mount, tick, unmount } from 'svelte';
import { beforeAll, describe, expect, it } from 'vitest';

let stores: typeof import('../../lib/stores.svelte');
let BackupSection: typeof import('./BackupSection.svelte').default;
beforeAll(async () => {
  const answers: Record<string, unknown> = {
    list_backups: [],
    backup_now: { path: '/home/me/backups/radio.yaml.age' },
  };
  (window as any).__VANTREL_IPC__ = {
    invoke: async (name: string) => {
      if (!(name in answers)) throw new Error(`Command ${name} not found`);
      return JSON.stringify(answers[name]);
    },
    listen: () => () => {},
  };
  stores = await import('../../lib/stores.svelte');
  BackupSection = (await import('./BackupSection.svelte')).default;
});

const settle = async () => {
  for (let i = 0; i < 8; i++) await tick();
  flushSync();
};

function type(input: HTMLInputElement, text: string) {
  input.value = text;
  input.dispatchEvent(new Event('input', { bubbles: true }));
}

describe('Back up now', () => {
  it.each([
    ['keyring', 'the button'],
    ['passphrase', 'the passphrase field'],
  ] as const)('with the storage in %s mode leaves the focus on %s', async (mode, where) => {
    stores.storage.storage = { mode, unlocked: true };
    const target = document.createElement('div');
    document.body.append(target);
    const app = mount(BackupSection, { target, props: { target: { owner: null, channels: [] } } });
    await settle();
    const [pass, repeat] = [...target.querySelectorAll<HTMLInputElement>('input[type=password]')];
    type(pass, 'a good long passphrase');
    type(repeat, 'a good long passphrase');
    flushSync();
    const button = [...target.querySelectorAll('button')].find((b) => b.textContent?.includes('Back up now'))!;
    expect(button.disabled).toBe(false);
    button.focus();
    button.click();
    await settle();
    expect(target.querySelector('[data-testid=backup-result]')?.textContent).toContain('Saved to /home/me/backups/radio.yaml.age');
    expect(document.activeElement).toBe(where === 'the button' ? button : pass);
    unmount(app);
    target.remove();
  });
});
