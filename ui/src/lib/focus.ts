// Keyboard focus around overlays: where a dialog starts, and where the focus goes when an
// overlay closes, so a keyboard user carries on from where they were, not from the page's top.

const FIELDS = 'input:not([type=hidden]):not([disabled]), select:not([disabled]), textarea:not([disabled])';
const FOCUSABLE = `${FIELDS}, button:not([disabled]), a[href], [tabindex]:not([tabindex="-1"])`;

// The element that has the focus now, unless nothing (the page's body) has it.
export function focusOrigin(doc: Document = document): HTMLElement | null {
  const a = doc.activeElement;
  return a && a !== doc.body && a !== doc.documentElement ? (a as HTMLElement) : null;
}

// After an overlay closed: when the focus was left nowhere (the overlay held it and is gone), it
// goes back to `origin`, or, when that is gone too (a choice changed the screen), to the screen's
// heading, from where Tab goes on into the screen. An element that took the focus in the
// meantime (the field a choice opened) keeps it.
export function returnFocus(origin: HTMLElement | null, doc: Document = document) {
  // A screen's code loads when it is first shown: its heading may come a little later.
  let tries = 40;
  const attempt = () => {
    if (focusOrigin(doc)) return;
    if (origin?.isConnected) {
      origin.focus({ preventScroll: true });
      return;
    }
    const heading = doc.querySelector<HTMLElement>('main h1');
    if (!heading) {
      if (--tries > 0) setTimeout(attempt, 50);
      return;
    }
    if (!heading.hasAttribute('tabindex')) heading.tabIndex = -1;
    heading.focus({ preventScroll: true });
  };
  setTimeout(attempt, 0);
}

// The control a dialog starts on: its first field, else its primary action, else its first
// control other than the ones in `skip` (the close button).
export function initialFocus(root: ParentNode, skip: (el: Element) => boolean = () => false): HTMLElement | null {
  const pick = (selector: string) => [...root.querySelectorAll<HTMLElement>(selector)].find((el) => !skip(el) && !el.closest('[hidden], [inert]'));
  return pick(FIELDS) ?? pick('.btn-primary:not([disabled])') ?? pick(FOCUSABLE) ?? null;
}

// Focuses what `find` gives once it is drawn and shown: a virtual list draws a row it scrolled
// to a frame or two later, a pane that was hidden shows after the next drawing. Gives up after
// `frames` frames.
export function focusWhenDrawn(find: () => HTMLElement | null | undefined, frames = 30) {
  const attempt = () => {
    const el = find();
    if (el?.isConnected && el.getClientRects().length > 0) {
      el.focus({ preventScroll: true });
      return;
    }
    if (--frames > 0) requestAnimationFrame(attempt);
  };
  attempt();
}
