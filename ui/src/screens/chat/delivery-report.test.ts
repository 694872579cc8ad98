// @vitest-environment happy-dom
// The delivery report: no record at first, then the record as the core's events bring it.
import { flushSync, mount, tick } from 'svelte';
import { beforeAll, describe, expect, it } from 'vitest';

const handlers: ((json: string) => void)[] = [];
let DeliveryReport: typeof import('./DeliveryReport.svelte').default;
beforeAll(async () => {
  (window as any).__VANTREL_IPC__ = {
    invoke: async (name: string) => {
      if (name === 'delivery') return 'null';
      throw new Error(`Command ${name} not found`);
    },
    listen: (event: string, h: (json: string) => void) => {
      if (event === 'zozi') handlers.push(h);
      return () => handlers.splice(handlers.indexOf(h), 1);
    },
  };
  DeliveryReport = (await import('./DeliveryReport.svelte')).default;
});

const settle = async () => {
  for (let i = 0; i < 5; i++) await tick();
  flushSync();
};
const emit = (data: unknown) => handlers.forEach((h) => h(JSON.stringify({ type: 'delivery', data })));
const record = (packetId: number, events: unknown[]) => ({
  delivery: { packetId, fromNode: 1, toNode: 5, time: 1000, hopLimit: 3, pki: true, events },
  verdict: { outcome: 'repeated', title: 'Passed on', detail: 'A radio repeated it.', causes: [], steps: [{ action: 'resend', label: 'Send again' }] },
});

describe('delivery report', () => {
  it('starts without a record and follows the events of its own packet only', async () => {
    const steps: string[] = [];
    const target = document.createElement('div');
    document.body.append(target);
    const message = { id: 1, conv: 'dm:5', packetId: 77, fromNode: 1, toNode: 5, text: 'hi', time: 1000, outgoing: true, status: 'failed', error: 'NO_ROUTE', replyId: 0, emoji: false };
    mount(DeliveryReport, { target, props: { message, close: () => {}, step: (a: string) => steps.push(a) } });
    await settle();
    expect(target.textContent).toContain("There's no record for this message.");
    expect(target.textContent).toContain('What the mesh said: NO_ROUTE.');

    emit(record(78, [{ t: 1000, kind: 'handed' }]));
    await settle();
    expect(target.querySelector('[data-testid="delivery-events"]')).toBeNull();

    emit(record(77, [{ t: 1000, kind: 'handed' }, { t: 2500, kind: 'repeated' }]));
    await settle();
    const events = () => Array.from(target.querySelectorAll('[data-testid="delivery-events"] li'), (li) => li.textContent?.replace(/\s+/g, ' ').trim());
    expect(events()).toEqual(['+0.0 s Vantrel gave it to your radio', '+1.5 s Your radio heard another radio pass it on']);
    expect(target.textContent).toContain('Which radio passed it on?');
    expect(target.textContent).toContain('Direct message, end-to-end encrypted · up to 3 hops · packet 0000004d');

    emit(record(77, [{ t: 1000, kind: 'handed' }, { t: 2500, kind: 'repeated' }, { t: 3000, kind: 'relayHeard', relay: 0xab }]));
    await settle();
    expect(events()[1]).toBe('+1.5 s Your radio counted that as passed on');
    expect(target.textContent).not.toContain('Which radio passed it on?');

    Array.from(target.querySelectorAll('button')).find((b) => b.textContent === 'Send again')!.click();
    expect(steps).toEqual(['resend']);
  });
});
