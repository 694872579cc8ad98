import { describe, expect, it } from 'vitest';
import { keyDescription, planAdd, planReplace, shownSlot, SLOTS } from './channels';

describe('keyDescription', () => {
  const b64 = (n: number) => btoa('k'.repeat(n));
  it.each([
    [undefined, 'No encryption', true],
    ['', 'No encryption', true],
    ['AQ==', 'Default key (public)', true],
    ['not base64!', 'Not a valid key', true],
    [b64(1), 'Simple key (public)', true],
    [b64(32), 'Private key (256-bit)', false],
    [b64(16), 'Private key (128-bit)', false],
    [b64(8), 'Private key', false],
  ])('%s', (psk, text, bad) => expect(keyDescription(psk)).toEqual({ text, bad }));
});

const slots = (names: (string | null)[]) =>
  Array.from({ length: SLOTS }, (_, i) =>
    names[i] === undefined || names[i] === null
      ? { index: i, role: 'DISABLED', settings: {} }
      : { index: i, role: i === 0 ? 'PRIMARY' : 'SECONDARY', settings: { name: names[i] } },
  );

describe('slots', () => {
  it('shows slot 0 as an empty primary when the radio lacks it', () => {
    expect(shownSlot([{ index: 1, role: 'SECONDARY', settings: { name: 'b' } }], undefined, 0)).toEqual({ index: 0, role: 'PRIMARY', settings: {} });
  });
});

describe('joining from a link', () => {
  it('adds named, new channels to the lowest free slots above 0', () => {
    const plan = planAdd(slots(['', 'Ops', null, 'Net']), [{ name: 'Ops' }, { name: '' }, { name: 'New' }, { name: 'Two' }]);
    expect(plan.map((p) => [p.slot, p.record.settings.name])).toEqual([
      [2, 'New'],
      [4, 'Two'],
    ]);
  });
  it('adds nothing when the names exist or no slot is free', () => {
    expect(planAdd(slots(['', 'Ops']), [{ name: 'Ops' }])).toEqual([]);
    expect(planAdd(slots(['', 'a', 'b', 'c', 'd', 'e', 'f', 'g']), [{ name: 'h' }])).toEqual([]);
  });
  it('replaces: the link channels first, the rest removed', () => {
    const plan = planReplace(slots(['p', 'a', 'b', 'c']), [{ name: 'x' }, { name: 'y' }]);
    expect(plan.map((p) => [p.slot, p.record.role])).toEqual([
      [0, 'PRIMARY'],
      [1, 'SECONDARY'],
      [2, 'DISABLED'],
      [3, 'DISABLED'],
    ]);
  });
});
