import { describe, expect, it } from 'vitest';
import { placeMenu } from './menu.svelte';

describe('placeMenu', () => {
  it.each([
    // at, size, limit, where
    [100, 300, 800, 100], // fits after the point
    [600, 300, 800, 300], // flips before the point
    [328, 477, 796, 315], // fits on neither side: shifted just enough to show it whole
    [10, 900, 800, 4], // taller than the window: from the top
  ])('a menu at %i of %i in a window of %i goes to %i', (at, size, limit, want) => {
    expect(placeMenu(at, size, limit)).toBe(want);
  });
});
