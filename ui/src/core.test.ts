import { describe, expect, it } from 'vitest';
import { CommandError, desktopTransport, socketTransport, type DesktopBridge } from './core';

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
