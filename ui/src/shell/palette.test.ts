// @vitest-environment happy-dom
// The command palette from the keyboard: Ctrl+K opens it, the arrows stop at the ends, typing
// goes back to the first row, Enter runs the row, and Escape keeps the query for next time.
import { flushSync, mount, tick, unmount } from 'svelte';
import { beforeAll, describe, expect, it } from 'vitest';

beforeAll(() => {
  (window as any).__VANTREL_IPC__ = { invoke: async () => 'null', listen: () => () => {} };
});

const key = (k: string, extra: KeyboardEventInit = {}) => {
  window.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true, ...extra }));
  flushSync();
};
const settle = async () => {
  for (let i = 0; i < 3; i++) await tick();
  flushSync();
};

describe('command palette', () => {
  it('opens with Ctrl+K, moves within the rows and runs the chosen one', async () => {
    const { nav } = await import('../lib/stores.svelte');
    const target = document.createElement('div');
    document.body.append(target);
    const app = mount((await import('./CommandPalette.svelte')).default, { target });
    const rows = () => [...document.querySelectorAll('[role=option]')];
    const active = () => rows().findIndex((r) => r.getAttribute('aria-selected') === 'true');
    key('K', { ctrlKey: true });
    await settle();
    expect(rows()).toHaveLength(22);
    expect(document.activeElement?.getAttribute('aria-label')).toBe('Search');
    for (let i = 0; i < 30; i++) key('ArrowDown');
    expect(active()).toBe(21);
    const input = document.querySelector('input[aria-label=Search]') as HTMLInputElement;
    input.value = 'd';
    input.dispatchEvent(new Event('input', { bubbles: true }));
    await settle();
    expect(active()).toBe(0);
    key('ArrowUp');
    expect(active()).toBe(0);
    input.value = 'zzzz nothing';
    input.dispatchEvent(new Event('input', { bubbles: true }));
    await settle();
    key('ArrowDown');
    expect(document.body.textContent).toContain('Nothing matches “zzzz nothing”.');
    key('Escape');
    expect(rows()).toHaveLength(0);
    key('k', { metaKey: true });
    await settle();
    expect((document.querySelector('input[aria-label=Search]') as HTMLInputElement).value).toBe('zzzz nothing');
    const again = document.querySelector('input[aria-label=Search]') as HTMLInputElement;
    again.value = 'diagnostics';
    again.dispatchEvent(new Event('input', { bubbles: true }));
    await settle();
    key('Enter');
    expect(nav.view).toBe('diagnostics');
    expect(rows()).toHaveLength(0);
    unmount(app);
    target.remove();
  });
});
