// @vitest-environment happy-dom
import { describe, expect, it } from 'vitest';
import { initialFocus } from './focus';

describe('the control a dialog starts on', () => {
  it.each([
    ['its first field', '<button data-close>Close</button><button>Help</button><input id="want"><input>', 'want'],
    ['a field that can be typed into, not a disabled one', '<button data-close>Close</button><input disabled><textarea id="want"></textarea>', 'want'],
    ['its primary action without a field', '<button data-close>Close</button><button>Other</button><button class="btn-primary" id="want">Go</button>', 'want'],
    ['its first control other than Close', '<button data-close>Close</button><button id="want">Copy link</button>', 'want'],
    ['nothing when Close is all it has', '<button data-close>Close</button>', null],
  ])('is %s', (_what, html, want) => {
    const root = document.createElement('div');
    root.innerHTML = html;
    expect(initialFocus(root, (el) => el.hasAttribute('data-close'))?.id ?? null).toBe(want);
  });
});
