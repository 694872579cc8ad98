// The manual network address of the Radios screen: "host", "host:port", "[v6]" or "[v6]:port".
// A bare IPv6 address ("fe80::1") is a host on its own: its colons are never a port separator.
export const DEFAULT_TCP_PORT = 4403;
const MAX_ADDRESS = 255;

export type AddressResult =
  | { ok: true; host: string; port: number }
  | { ok: false; error: string };

function portOf(text: string): number | null {
  if (!/^[0-9]{1,5}$/.test(text)) return null;
  const n = Number(text);
  return n >= 1 && n <= 65535 ? n : null;
}

const badPort = (p: string): AddressResult => ({
  ok: false,
  error: `"${p}" is not a port. Use a number from 1 to 65535, e.g. 192.168.1.40:4403.`,
});

export function parseAddress(input: string): AddressResult | null {
  const text = input.trim();
  if (text === '') return null;
  if (text.length > MAX_ADDRESS) return { ok: false, error: 'That address is too long.' };
  if (/\s/.test(text)) return { ok: false, error: 'An address has no spaces in it.' };
  if (text.startsWith('[')) {
    const close = text.indexOf(']');
    const host = close > 0 ? text.slice(1, close) : '';
    if (close < 0 || host === '' || !host.includes(':')) {
      return { ok: false, error: 'Write an IPv6 address in brackets, e.g. [fe80::1]:4403.' };
    }
    const rest = text.slice(close + 1);
    if (rest === '') return { ok: true, host, port: DEFAULT_TCP_PORT };
    if (!rest.startsWith(':')) return { ok: false, error: 'Only ":" and a port may follow the closing bracket.' };
    const port = portOf(rest.slice(1));
    return port === null ? badPort(rest.slice(1)) : { ok: true, host, port };
  }
  const last = text.lastIndexOf(':');
  if (last < 0) return { ok: true, host: text, port: DEFAULT_TCP_PORT };
  if (text.indexOf(':') !== last) {
    // Two or more colons without brackets: an IPv6 address, port left at its default.
    if (text.includes(']')) return { ok: false, error: 'Write an IPv6 address in brackets, e.g. [fe80::1]:4403.' };
    return { ok: true, host: text, port: DEFAULT_TCP_PORT };
  }
  const host = text.slice(0, last);
  const port = portOf(text.slice(last + 1));
  if (host === '') return { ok: false, error: 'Enter an IP address or hostname before the port.' };
  return port === null ? badPort(text.slice(last + 1)) : { ok: true, host, port };
}
