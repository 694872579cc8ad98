import { describe, expect, it } from 'vitest';
import { eventText, eventTime, footerText, relayNote, type DeliveryEvent, type DeliveryRecord } from './delivery';

const rec = (events: DeliveryEvent[], over: Partial<DeliveryRecord> = {}): DeliveryRecord => ({
  packetId: 0xab, fromNode: 1, toNode: 0xffffffff, time: 10_000, hopLimit: 3, pki: false, events, ...over,
});
const name = (n: number) => `N${n}`;

describe('delivery event texts', () => {
  it.each([
    [{ kind: 'handed' }, 'Vantrel gave it to your radio'],
    [{ kind: 'queued', max: 16, free: 12 }, 'Your radio queued it (4 of 16 places in use)'],
    [{ kind: 'queued', max: 16 }, 'Your radio queued it (16 of 16 places in use)'],
    [{ kind: 'queued' }, 'Your radio queued it'],
    [{ kind: 'transmitted' }, 'Your radio transmitted it'],
    [{ kind: 'retry' }, 'Your radio transmitted it again'],
    [{ kind: 'refused', code: 3 }, 'Your radio refused it (code 3)'],
    [{ kind: 'relayHeard', relay: 0x0a, snr: 6.25 }, 'Your radio heard a radio whose ID ends in 0a pass it on (at 6.3 dB)'],
    [{ kind: 'relayHeard', via: 7 }, 'Your radio heard N7 pass it on'],
    [{ kind: 'repeated' }, 'Your radio heard another radio pass it on'],
    [{ kind: 'confirmed', by: 9, hops: 0, relay: 0x33, snr: -3 }, 'N9 confirmed it arrived (0 hops), heard at -3.0 dB'],
    [{ kind: 'confirmed', by: 9, hops: 1, relay: 0x33 }, 'N9 confirmed it arrived (1 hop); the answer came through a radio whose ID ends in 33'],
    [{ kind: 'confirmed', by: 9, hops: 2 }, 'N9 confirmed it arrived (2 hops)'],
    [{ kind: 'ack', by: 1 }, 'your radio acknowledged it'],
    [{ kind: 'ack', by: 4 }, 'N4 acknowledged it'],
    [{ kind: 'error', by: 1, code: 'NO_ROUTE' }, 'your radio reported NO_ROUTE'],
    [{ kind: 'error', code: 'TIMEOUT' }, ' reported TIMEOUT'],
    [{ kind: 'noConfirmation', detail: 'noRepeat' }, 'Your radio gave up: nobody repeated it'],
    [{ kind: 'noConfirmation' }, 'Still no confirmation: Vantrel stopped waiting'],
    [{ kind: 'sendFailed', detail: 'port closed' }, "Couldn't reach your radio: port closed"],
    [{ kind: 'sendFailed' }, "Couldn't reach your radio"],
    [{ kind: 'strange' }, 'strange'],
  ])('%j', (ev, text) => {
    const e = { t: 10_000, ...ev } as DeliveryEvent;
    expect(eventText(e, rec([e]), name)).toBe(text);
  });

  it('a repeat reads differently once a relay was heard, and the relay note goes', () => {
    const repeated: DeliveryEvent = { t: 11_000, kind: 'repeated' };
    const before = rec([repeated]);
    const after = rec([repeated, { t: 12_340, kind: 'relayHeard', relay: 1 }]);
    expect([eventText(repeated, before, name), relayNote(before)]).toEqual(['Your radio heard another radio pass it on', true]);
    expect([eventText(repeated, after, name), relayNote(after)]).toEqual(['Your radio counted that as passed on', false]);
    expect(eventTime(after.events[1], after)).toBe('+2.3 s');
  });

  it.each([
    [{}, 'Channel message · up to 3 hops · packet 000000ab'],
    [{ toNode: 5, pki: true, hopLimit: 7 }, 'Direct message, end-to-end encrypted · up to 7 hops · packet 000000ab'],
    [{ toNode: 5 }, 'Direct message, encrypted with the channel key (no key for them yet) · up to 3 hops · packet 000000ab'],
  ])('footer %#', (over, text) => expect(footerText(rec([], over))).toBe(text));
});
