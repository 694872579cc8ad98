import { describe, expect, it } from 'vitest';
import { remoteChoices } from './remote-choices';

describe('remoteChoices', () => {
  it('sorts by name whatever the heard order, keeps equal names apart by id, and puts nameless nodes last', () => {
    const nodes = [
      { num: 0x30, user: { longName: 'relay' }, lastHeard: 9 },
      { num: 0x10, user: {}, lastHeard: 8 },
      { num: 0x21, user: { longName: 'Base' }, lastHeard: 7 },
      { num: 0x20, user: { longName: 'base' }, lastHeard: 10 },
      { num: 0x40, user: { longName: 'Alpha' }, lastHeard: 1 },
    ];
    expect(remoteChoices(nodes).map((c) => c.label)).toEqual([
      'Alpha · !00000040',
      'base · !00000020',
      'Base · !00000021',
      'relay · !00000030',
      '!00000010',
    ]);
    expect(remoteChoices([...nodes].reverse())).toEqual(remoteChoices(nodes));
  });
});
