// The dismiss stack: Escape closes the topmost overlay that registered a close action.
import { focusOrigin, placeOf, returnFocus, standIn } from './focus';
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

// What an overlay registers: its close action, or that and whether a press on its backdrop
// closes it too (a form of several steps keeps its answers against a stray click), and whether
// the focus goes back when it goes (`restore` false: the overlay sees to that itself).
export type Dismiss = (() => void) | null | { close: (() => void) | null; backdrop: boolean; restore?: boolean };
const closeOf = (d: Dismiss) => (d && typeof d === 'object' ? d.close : d);
const backdropOf = (d: Dismiss) => !(d && typeof d === 'object') || d.backdrop;

// Svelte action for an overlay's backdrop: a press right on it closes, so does Escape. When the
// overlay goes, the focus goes back to where it was when the overlay came.
export function dismissable(node: HTMLElement, dismiss: Dismiss) {
  install();
  const from = typeof document === 'undefined' ? null : focusOrigin();
  const origin = from && !node.contains(from) && !(dismiss && typeof dismiss === 'object' && dismiss.restore === false) ? from : null;
  const place = placeOf(origin);
  const cell: DismissCell = { close: closeOf(dismiss) };
  let backdrop = backdropOf(dismiss);
  stack.push(cell);
  const press = (e: PointerEvent) => {
    if (e.button === 0 && e.target === node && cell.close && backdrop) {
      playSound('back');
      cell.close();
    }
  };
  node.addEventListener('pointerdown', press);
  return {
    update(next: Dismiss) {
      cell.close = closeOf(next);
      backdrop = backdropOf(next);
    },
    destroy() {
      node.removeEventListener('pointerdown', press);
      const at = stack.indexOf(cell);
      if (at >= 0) stack.splice(at, 1);
      if (origin) returnFocus(origin, () => standIn(place));
    },
  };
}
