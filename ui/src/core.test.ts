import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  CommandError,
  EVENT_BATCH_MS,
  EVENT_BURST,
  RECONNECT_FIRST_MS,
  desktopTransport,
  socketTransport,
  type DesktopBridge,
} from './core';

class FakeSocket {
  readyState = 1;
  sent: unknown[] = [];
  handlers = new Map<string, ((ev: { data?: unknown }) => void)[]>();
  addEventListener(type: string, fn: (ev: { data?: unknown }) => void) {
    this.handlers.set(type, [...(this.handlers.get(type) ?? []), fn]);
  }
  send(data: string) {
    this.sent.push(JSON.parse(data));
  }
  fire(type: string, data?: unknown) {
    for (const h of this.handlers.get(type) ?? []) h({ data });
  }
}

describe('socket transport', () => {
  it('matches replies by id, in any order, and keeps error texts', async () => {
    const s = new FakeSocket();
    const t = socketTransport(() => s);
    const a = t.invoke('app_info', {});
    const b = t.invoke('qr_svg', { text: 'x' });
    s.fire('open');
    await new Promise((r) => setTimeout(r, 0));
    expect(s.sent).toEqual([
      { id: 1, cmd: 'app_info', args: {} },
      { id: 2, cmd: 'qr_svg', args: { text: 'x' } },
    ]);
    s.fire('message', JSON.stringify({ id: 2, ok: false, error: 'No radio connected' }));
    s.fire('message', JSON.stringify({ id: 1, ok: true, value: { version: '0.1.0' } }));
    await expect(a).resolves.toEqual({ version: '0.1.0' });
    await expect(b).rejects.toThrow(new CommandError('No radio connected'));
  });

  it('delivers events to listeners until they stop', async () => {
    const s = new FakeSocket();
    const t = socketTransport(() => s);
    const got: unknown[] = [];
    const stop = t.listen('zozi', (p) => got.push(p));
    s.fire('open');
    s.fire('message', JSON.stringify({ event: 'zozi', payload: { type: 'node' } }));
    s.fire('message', JSON.stringify({ event: 'radio', payload: 1 }));
    stop();
    s.fire('message', JSON.stringify({ event: 'zozi', payload: 2 }));
    expect(got).toEqual([{ type: 'node' }]);
  });

  it('delivers the events of one frame in order, and an answer after them', async () => {
    const s = new FakeSocket();
    const t = socketTransport(() => s);
    const got: unknown[] = [];
    t.listen('radio', (p) => got.push(p));
    t.listen('zozi', (p) => got.push(p));
    const a = t.invoke('x', {});
    s.fire('open');
    await new Promise((r) => setTimeout(r, 0));
    const burst = Array.from({ length: 20 }, (_, i) => ({ event: i % 2 ? 'zozi' : 'radio', payload: i }));
    s.fire('message', JSON.stringify(burst));
    // The first few go at once, the rest with the batch...
    expect(got).toEqual(burst.slice(0, EVENT_BURST).map((e) => e.payload));
    // ...or before an answer that came after them.
    s.fire('message', JSON.stringify({ id: 1, ok: true, value: null }));
    expect(got).toEqual(burst.map((e) => e.payload));
    await expect(a).resolves.toBe(null);
  });

  it('fails pending calls when the socket closes', async () => {
    const s = new FakeSocket();
    const t = socketTransport(() => s);
    const a = t.invoke('x', {});
    s.fire('open');
    await new Promise((r) => setTimeout(r, 0));
    s.fire('close');
    await expect(a).rejects.toThrow('The connection to the core closed.');
  });
});

describe('socket transport after the socket closes', () => {
  afterEach(() => {
    vi.useRealTimers();
  });

  it('fails later calls at once, reconnects after a wait, and keeps its listeners', async () => {
    vi.useFakeTimers();
    const sockets: FakeSocket[] = [];
    const t = socketTransport(() => {
      sockets.push(new FakeSocket());
      return sockets[sockets.length - 1];
    });
    const got: unknown[] = [];
    t.listen('zozi', (p) => got.push(p));
    sockets[0].fire('open');
    sockets[0].fire('close');

    await expect(t.invoke('app_info', {})).rejects.toThrow(
      'There is no connection to the core; it is being restored. Try again in a moment.',
    );
    expect(sockets).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(RECONNECT_FIRST_MS);
    expect(sockets).toHaveLength(2);

    const answer = t.invoke('app_info', {});
    sockets[1].fire('open');
    await vi.advanceTimersByTimeAsync(0);
    expect(sockets[1].sent).toEqual([{ id: 1, cmd: 'app_info', args: {} }]);
    sockets[1].fire('message', JSON.stringify({ id: 1, ok: true, value: 'v' }));
    await expect(answer).resolves.toBe('v');
    sockets[1].fire('message', JSON.stringify({ event: 'zozi', payload: 3 }));
    // The first socket's late traffic is ignored.
    sockets[0].fire('message', JSON.stringify({ event: 'zozi', payload: 'stale' }));
    expect(got).toEqual([3]);
  });

  it('waits longer after each failed attempt, up to a limit, and starts over once connected', async () => {
    vi.useFakeTimers();
    const sockets: FakeSocket[] = [];
    const t = socketTransport(() => {
      sockets.push(new FakeSocket());
      return sockets[sockets.length - 1];
    });
    const first = t.invoke('x', {});
    sockets[0].fire('error');
    sockets[0].fire('close');
    await expect(first).rejects.toThrow('The connection to the core failed.');
    for (const wait of [250, 500, 1000, 2000, 4000, 8000, 8000]) {
      const n = sockets.length;
      await vi.advanceTimersByTimeAsync(wait - 1);
      expect(sockets).toHaveLength(n);
      await vi.advanceTimersByTimeAsync(1);
      expect(sockets).toHaveLength(n + 1);
      sockets[n].fire('close');
    }

    await vi.advanceTimersByTimeAsync(8000);
    sockets[8].fire('open');
    sockets[8].fire('close');
    await vi.advanceTimersByTimeAsync(RECONNECT_FIRST_MS);
    expect(sockets).toHaveLength(10);
  });

  it('hands a burst of events on together, in order, and never lets an answer overtake one', async () => {
    vi.useFakeTimers();
    const s = new FakeSocket();
    const t = socketTransport(() => s);
    const got: unknown[] = [];
    t.listen('zozi', (p) => got.push(p));
    t.listen('radio', (p) => got.push(`radio ${p}`));
    s.fire('open');
    const event = (name: string, payload: unknown) => s.fire('message', JSON.stringify({ event: name, payload }));
    const burst = Array.from({ length: EVENT_BURST + 2 }, (_, i) => i);
    for (const i of burst) event(i % 2 ? 'radio' : 'zozi', i);
    const expected = burst.map((i) => (i % 2 ? `radio ${i}` : i));
    expect(got).toEqual(expected.slice(0, EVENT_BURST));
    await vi.advanceTimersByTimeAsync(EVENT_BATCH_MS);
    expect(got).toEqual(expected);

    // Still in the burst: an answer first hands on the event sent before it.
    const answer = t.invoke('x', {});
    await vi.advanceTimersByTimeAsync(0);
    event('zozi', 'last');
    expect(got).toEqual(expected);
    s.fire('message', JSON.stringify({ id: 1, ok: true, value: 'v' }));
    expect(got).toEqual([...expected, 'last']);
    await expect(answer).resolves.toBe('v');
    // Once a burst is over, events go at once again.
    await vi.advanceTimersByTimeAsync(EVENT_BATCH_MS * 2);
    event('zozi', 'later');
    expect(got.at(-1)).toBe('later');
  });
});

describe('desktop transport', () => {
  it('passes JSON text both ways', async () => {
    const bridge: DesktopBridge = {
      invoke: async (name, args) => {
        if (name === 'bad') throw new Error('Command bad not found');
        return JSON.stringify({ name, args: JSON.parse(args) });
      },
      listen: (_e, h) => {
        h('{"a":1}');
        return () => {};
      },
    };
    const t = desktopTransport(bridge);
    await expect(t.invoke('app_info', { a: 1 })).resolves.toEqual({ name: 'app_info', args: { a: 1 } });
    await expect(t.invoke('bad', {})).rejects.toThrow('Command bad not found');
    const got: unknown[] = [];
    t.listen('e', (p) => got.push(p));
    expect(got).toEqual([{ a: 1 }]);
  });
});
