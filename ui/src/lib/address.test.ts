import { describe, expect, it } from 'vitest';
import { parseAddress } from './address';

describe('manual network address', () => {
  it.each([
    ['192.168.1.40', '192.168.1.40', 4403],
    ['  radio.local  ', 'radio.local', 4403],
    ['radio.local:4404', 'radio.local', 4404],
    ['10.0.0.1:65535', '10.0.0.1', 65535],
    ['fe80::1', 'fe80::1', 4403],
    ['fe80::1%eth0', 'fe80::1%eth0', 4403],
    ['2001:db8::4404', '2001:db8::4404', 4403],
    ['[::1]:4403', '::1', 4403],
    ['[fe80::1]:4404', 'fe80::1', 4404],
    ['[::1]', '::1', 4403],
  ])('%s connects to %s port %d', (text, host, port) => {
    expect(parseAddress(text)).toEqual({ ok: true, host, port });
  });

  it.each([
    'host:abc', 'host:0', 'host:65536', 'host:', ':4403', '[::1]:', '[::1]:x', '[::1]4403', '[::1',
    '[]:4403', '[host]:4403', 'a b', '[::1]]:4403', 'x'.repeat(256),
  ])('%s is refused with an explanation', (text) => {
    const r = parseAddress(text);
    expect(r?.ok).toBe(false);
    expect(r && !r.ok && r.error.length).toBeGreaterThan(10);
  });

  it.each(['', '   '])('blank input %j does nothing', (text) => expect(parseAddress(text)).toBeNull());
});
