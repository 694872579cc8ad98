// @vitest-environment happy-dom
// The composer: the byte counter, Enter to send, over-long texts refused, errors shown unchanged.
import { flushSync, mount, tick } from 'svelte';
import { beforeAll, describe, expect, it } from 'vitest';

const calls: [string, any][] = [];
let failWith: string | null = null;
let stores: typeof import('../../lib/stores.svelte');
let target: HTMLElement;

beforeAll(async () => {
  const answers: Record<string, unknown> = { conversations: [], list_nodes: [], messages: [] };
  (window as any).__VANTREL_IPC__ = {
    invoke: async (name: string, json: string) => {
      calls.push([name, JSON.parse(json)]);
      if (name === 'send_message') {
        if (failWith) throw new Error(failWith);
        return '{}';
      }
      if (!(name in answers)) throw new Error(`Command ${name} not found`);
      return JSON.stringify(answers[name]);
    },
    listen: () => () => {},
  };
  stores = await import('../../lib/stores.svelte');
  stores.radio.phase = 'ready';
  stores.nav.view = 'chat';
  stores.radio.channels = [{ index: 0, role: 'PRIMARY', settings: {} }];
  await stores.chat.refresh();
  target = document.createElement('div');
  document.body.append(target);
  mount((await import('./ChatScreen.svelte')).default, { target });
});

const settle = async () => {
  for (let i = 0; i < 5; i++) await tick();
  flushSync();
};
const box = () => target.querySelector('textarea[aria-label="Message"]') as HTMLTextAreaElement;
const sendButton = () => Array.from(target.querySelectorAll('button')).find((b) => b.textContent?.trim() === 'Send')!;
async function type(text: string) {
  box().value = text;
  box().dispatchEvent(new Event('input', { bubbles: true }));
  await settle();
}
async function enter(shift = false) {
  box().dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', shiftKey: shift, bubbles: true, cancelable: true }));
  await settle();
}
const sent = () => calls.filter(([n]) => n === 'send_message').map(([, a]) => a);

describe('composer', () => {
  it.each([
    ['', '0 / 200 bytes', true],
    ['  hello  ', '5 / 200 bytes', false],
    ['x'.repeat(200), '200 / 200 bytes', false],
    ['€'.repeat(67), '201 / 200 bytes', true],
  ])('%j reads %s, send disabled: %s', async (text, counter, disabled) => {
    await type(text);
    expect(target.querySelector('[data-testid="byte-counter"]')!.textContent).toBe(counter);
    expect(sendButton().disabled).toBe(disabled);
  });

  it('Enter sends the trimmed text and clears the box; Shift+Enter and over-long texts send nothing', async () => {
    calls.length = 0;
    await type('€'.repeat(67));
    await enter();
    await type('line');
    await enter(true);
    expect(sent()).toEqual([]);
    await type('  hi there ');
    await enter();
    expect(sent()).toEqual([{ conv: 'ch:0', text: 'hi there', replyId: null }]);
    expect(box().value).toBe('');
  });

  it('a refused send keeps the text and shows the core text unchanged', async () => {
    failWith = 'No radio connected';
    await type('keep me');
    await enter();
    expect(box().value).toBe('keep me');
    expect(target.querySelector('[data-testid="send-error"]')!.textContent).toBe('No radio connected');
    failWith = null;
    await enter();
    expect(target.querySelector('[data-testid="send-error"]')).toBeNull();
  });
});
