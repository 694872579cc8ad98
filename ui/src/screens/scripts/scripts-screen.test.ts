// @vitest-environment happy-dom
import { flushSync, mount, unmount } from 'svelte';
import { describe, expect, it } from 'vitest';
import { newScript } from '../../lib/scripts.svelte';
import { scripts, storage } from '../../lib/stores.svelte';
import ScriptsScreen from './ScriptsScreen.svelte';

describe('scripts screen', () => {
  it('shows only the unlock text while the storage is locked, even with scripts listed before', () => {
    scripts.list = [{ ...newScript('Relay check', 'log hi\n'), id: 's1' }];
    scripts.error = null;
    storage.storage = { mode: 'passphrase', unlocked: false };
    const target = document.createElement('div');
    document.body.append(target);
    const app = mount(ScriptsScreen, { target });
    flushSync();
    // the screen's heading, then the one sentence
    expect(target.textContent?.trim()).toBe('Scripts  Unlock Vantrel to see your scripts.');
    storage.storage = { mode: 'passphrase', unlocked: true };
    scripts.error = "Scripts aren't loaded (is storage locked?)";
    flushSync();
    expect(target.textContent?.trim()).toBe("Scripts  Scripts aren't loaded (is storage locked?)");
    unmount(app);
  });
});
