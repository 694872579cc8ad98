import { describe, expect, it } from 'vitest';
import { countText, plural } from './plural';

describe('plural', () => {
  it('takes the single word for one only, and a plural of its own where given', () => {
    expect([0, 1, 2].map((n) => countText(n, 'change'))).toEqual(['0 changes', '1 change', '2 changes']);
    expect([plural(1, 'entry', 'entries'), plural(5, 'entry', 'entries')]).toEqual(['entry', 'entries']);
  });
});
