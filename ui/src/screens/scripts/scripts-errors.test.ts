// @vitest-environment happy-dom
// The Scripts screen against a stand-in core whose script log can't be read: opening the script
// says so in the screen's banner instead of showing an empty output.
import { flushSync, mount, tick, unmount } from 'svelte';
import { beforeAll, describe, expect, it } from 'vitest';

const LOG_FAILURE = "The script's log couldn't be read.";
const answers: Record<string, unknown> = {
  scripts_list: [{ id: 's1', name: 'Relay check', source: 'log hi\n', perms: { settings: false, danger: false }, sendIntervalSecs: 30 }],
  scripts_status: [],
  storage_status: { mode: 'plain', unlocked: true },
};

let stores: typeof import('../../lib/stores.svelte');
let ScriptsScreen: typeof import('./ScriptsScreen.svelte').default;
beforeAll(async () => {
  (window as any).__VANTREL_IPC__ = {
    invoke: async (name: string) => {
      if (name === 'script_logs') throw new Error(LOG_FAILURE);
      if (!(name in answers)) throw new Error(`Command ${name} not found`);
      return JSON.stringify(answers[name]);
    },
    listen: () => () => {},
  };
  stores = await import('../../lib/stores.svelte');
  ScriptsScreen = (await import('./ScriptsScreen.svelte')).default;
});

const settle = async () => {
  for (let i = 0; i < 5; i++) await tick();
  flushSync();
};

describe('scripts screen errors', () => {
  it("says when an opened script's log can't be read", async () => {
    stores.storage.storage = { mode: 'plain', unlocked: true };
    const target = document.createElement('div');
    document.body.append(target);
    const app = mount(ScriptsScreen, { target });
    await settle();
    (target.querySelector('[data-script="s1"]') as HTMLElement).click();
    await settle();
    expect(target.querySelector('[data-testid="editor-bar"]')).not.toBeNull();
    expect(target.querySelector('[data-testid="script-banner"]')?.textContent).toBe(LOG_FAILURE);
    unmount(app);
  });
});
