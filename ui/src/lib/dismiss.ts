// The dismiss stack: Escape closes the topmost overlay that registered a close action.
import { focusOrigin, returnFocus } from './focus';
import { playSound } from './sound';

export interface DismissCell {
  close: (() => void) | null;
}
const stack: DismissCell[] = [];
let installed = false;

function install() {
  if (installed || typeof document === 'undefined') return;
  installed = true;
  document.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape' || e.defaultPrevented) return;
    for (let i = stack.length - 1; i >= 0; i--) {
      const close = stack[i].close;
      if (close) {
        e.preventDefault();
        close();
        return;
      }
    }
  });
}

// Svelte action for an overlay's backdrop: a press right on it closes, so does Escape. When the
// overlay goes, the focus goes back to where it was when the overlay came.
export function dismissable(node: HTMLElement, close: (() => void) | null) {
  install();
  const from = typeof document === 'undefined' ? null : focusOrigin();
  const origin = from && !node.contains(from) ? from : null;
  const cell: DismissCell = { close };
  stack.push(cell);
  const press = (e: PointerEvent) => {
    if (e.button === 0 && e.target === node && cell.close) {
      playSound('back');
      cell.close();
    }
  };
  node.addEventListener('pointerdown', press);
  return {
    update(next: (() => void) | null) {
      cell.close = next;
    },
    destroy() {
      node.removeEventListener('pointerdown', press);
      const at = stack.indexOf(cell);
      if (at >= 0) stack.splice(at, 1);
      if (origin) returnFocus(origin);
    },
  };
}
