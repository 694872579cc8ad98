import { describe, expect, it } from 'vitest';
import { coreApi } from './api';
import { deleteClosesView, filterLines, gpioPinMask, lineTone, TUNNEL_COMMAND, TUNNEL_RIGHT_COMMAND } from './logs';

describe('log lines', () => {
  it.each([
    ['Send FAILED', 'bad'],
    ['an ERROR here', 'bad'],
    ['no errors', 'bad'],
    ['WARN low battery', 'warn'],
    ['warn in lower case', 'normal'],
    ['WARNING', 'normal'],
    ['DEBUG | tick', 'faint'],
  ])('%s is %s', (text, tone) => expect(lineTone(text)).toBe(tone));

  it('filters by source and text in any case', () => {
    const lines = [
      { t: 1, source: 'radio', text: 'FAILED to send' },
      { t: 2, source: 'app', text: 'fail here' },
    ];
    expect(filterLines(lines, 'all', 'fail').length).toBe(2);
    expect(filterLines(lines, 'radio', 'FAIL')).toEqual([lines[0]]);
  });

  it('closes the open saved log when its own id or everything is deleted', () => {
    const open = { id: 1700000000123, start: 1700000000100 };
    expect(deleteClosesView(open, open.id)).toBe(true);
    expect(deleteClosesView(open, null)).toBe(true);
    expect(deleteClosesView(open, open.start)).toBe(false);
    expect(deleteClosesView(null, null)).toBe(false);
  });
});

describe('lab command lines', () => {
  // The tunnel runs inside the running Vantrel, which the command reaches as the same user: no
  // connection words (refused there) and no sudo (root's command finds no Vantrel).
  it('offers the tunnel as the command a running Vantrel takes, and the right it needs', () => {
    expect(TUNNEL_COMMAND).toBe('vantrel --tunnel');
    expect(TUNNEL_RIGHT_COMMAND).toBe('sudo setcap cap_net_admin+ep "$(command -v vantrel)"');
  });
});

describe('remote GPIO mask', () => {
  // What crosses the bridge is JSON text; the core must read exactly bit n back for pin n.
  it.each([0, 31, 52, 53, 57, 62, 63])('pin %d reaches the core as its own bit', async (pin) => {
    let sent = '';
    const api = coreApi(async (_name, args) => {
      sent = JSON.stringify(args);
      return 0;
    });
    await api.gpioRead(7, gpioPinMask(pin));
    const mask = JSON.parse(sent).mask;
    expect(typeof mask).toBe('string');
    expect(BigInt(mask)).toBe(1n << BigInt(pin));
  });

  it('gives pin 63 the top bit', () => expect(gpioPinMask(63).toString()).toBe('9223372036854775808'));
});
