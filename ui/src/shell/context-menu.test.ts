// @vitest-environment happy-dom
import { flushSync, mount, tick, unmount } from 'svelte';
import { describe, expect, it, vi } from 'vitest';
import { contextMenu } from '../lib/menu.svelte';
import ContextMenuView from './ContextMenuView.svelte';

// The window's confirm answers with a promise; a declined one must not run the item.
describe('a dangerous menu item', () => {
  it.each([
    ['declined in the window', () => Promise.resolve(false), false],
    ['accepted in the window', () => Promise.resolve(true), true],
    ['declined in a browser', () => false, false],
  ])('%s', async (_, answer, runs) => {
    window.confirm = answer as unknown as typeof window.confirm;
    const run = vi.fn();
    const target = document.createElement('div');
    document.body.append(target);
    const app = mount(ContextMenuView, { target });
    contextMenu.show(10, 10, () => [{ label: 'Remove channel', danger: { confirm: 'Remove it?' }, run }]);
    flushSync();
    (target.querySelector('[role=menuitem]') as HTMLButtonElement).click();
    await tick();
    await Promise.resolve();
    expect(run).toHaveBeenCalledTimes(runs ? 1 : 0);
    unmount(app);
  });
});
