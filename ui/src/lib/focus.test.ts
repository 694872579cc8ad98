// @vitest-environment happy-dom
import { describe, expect, it } from 'vitest';
import { destructive, initialFocus } from './focus';

describe('the control a dialog starts on', () => {
  it.each([
    ['its first field', '<button data-close>Close</button><button>Help</button><input id="want"><input>', 'want'],
    ['a field that can be typed into, not a disabled one', '<button data-close>Close</button><input disabled><textarea id="want"></textarea>', 'want'],
    ['its primary action without a field', '<button data-close>Close</button><button>Other</button><button class="btn-primary" id="want">Go</button>', 'want'],
    ['its first control other than Close', '<button data-close>Close</button><button id="want">Copy link</button>', 'want'],
    ['nothing when Close is all it has', '<button data-close>Close</button>', null],
    ['Cancel, not the delete button before it', '<button data-close>Close</button><button class="btn-danger">Delete messages</button><button id="want">Cancel</button>', 'want'],
  ])('is %s', (_what, html, want) => {
    const root = document.createElement('div');
    root.innerHTML = html;
    expect(initialFocus(root, (el) => el.hasAttribute('data-close'))?.id ?? null).toBe(want);
  });
});

// The focus is never handed by itself to a control that deletes, wipes or drops something.
describe('destructive controls', () => {
  it.each([
    ['<button aria-label="Delete survey" title="Delete"></button>', true],
    ['<button class="btn btn-danger">Stop recording</button>', true],
    ['<button title="Remove this node"></button>', true],
    ['<button>Discard</button>', true],
    ['<button data-destructive>Reset</button>', true],
    ['<button title="Save as CSV">CSV</button>', false],
    ['<button>Deleted items</button>', false],
    ['<button aria-label="Clearance check">Go</button>', false],
  ])('%s is %s', (html, want) => {
    const root = document.createElement('div');
    root.innerHTML = html;
    expect(destructive(root.firstElementChild!)).toBe(want);
  });
});
