// Keyboard focus around overlays: where a dialog starts, and where the focus goes when an
// overlay closes, so a keyboard user carries on from where they were, not from the page's top.

const FIELDS = 'input:not([type=hidden]):not([disabled]), select:not([disabled]), textarea:not([disabled])';
const FOCUSABLE = `${FIELDS}, button:not([disabled]), a[href], [tabindex]:not([tabindex="-1"])`;

// A control whose press deletes, wipes or drops something (a danger button, or one named so). The
// focus is never handed to one by itself: one more Enter would ask to delete what the user just
// made.
const DESTRUCTIVE_NAME = /^(delete|remove|forget|wipe|erase|clear|discard)\b/i;
export function destructive(el: Element): boolean {
  if (el.matches('.btn-danger, [data-destructive]')) return true;
  const name = el.getAttribute('aria-label') || el.getAttribute('title') || el.textContent?.trim() || '';
  return DESTRUCTIVE_NAME.test(name);
}

// The element that has the focus now, unless nothing (the page's body) has it.
export function focusOrigin(doc: Document = document): HTMLElement | null {
  const a = doc.activeElement;
  return a && a !== doc.body && a !== doc.documentElement ? (a as HTMLElement) : null;
}

// After an overlay closed: when the focus was left nowhere (the overlay held it and is gone), it
// goes back to `origin`, else to what `fallback` gives (where the user worked before), else, when
// the overlay's choice changed the screen, to the screen's landing place (`landing`). An element
// that took the focus in the meantime (the field a choice opened) keeps it.
export function returnFocus(origin: HTMLElement | null, fallback: () => HTMLElement | null = () => null, doc: Document = document) {
  // A screen's code loads when it is first shown: its heading may come a little later.
  let tries = 40;
  const attempt = () => {
    if (focusOrigin(doc)) return;
    if (origin?.isConnected && shown(origin)) {
      origin.focus({ preventScroll: true });
      return;
    }
    const to = fallback() ?? landing(doc);
    if (!to) {
      if (--tries > 0) setTimeout(attempt, 50);
      return;
    }
    to.focus();
  };
  setTimeout(attempt, 0);
}

// Drawn, and not inside something closed or made inert.
function shown(el: Element): boolean {
  if (el.getClientRects().length === 0 || el.closest('[hidden], [inert], .invisible') || (el as HTMLButtonElement).disabled) return false;
  // Inside a closed <details> a control may still have a box, but no one sees it.
  const folded = el.closest('details:not([open])');
  if (folded && !(el.tagName === 'SUMMARY' && el.parentElement === folded)) return false;
  return typeof el.checkVisibility === 'function' ? el.checkVisibility() : true;
}

// A heading the user sees: one kept for screen readers only (a one-pixel box) shows no ring.
function seenHeading(h: Element): boolean {
  const r = h.getBoundingClientRect();
  return r.width > 1 && r.height > 1 && shown(h);
}

// Where the focus lands on a screen that holds nothing focused: its first heading in sight (the
// section shown in a pane, the screen's title), from where Tab goes on into it, else its first
// control.
export function landing(doc: Document = document): HTMLElement | null {
  const main = doc.querySelector('main');
  if (!main?.querySelector('h1, h2')) return null;
  const heading = [...main.querySelectorAll<HTMLElement>('h1, h2, h3')].find(seenHeading);
  if (heading) {
    if (!heading.hasAttribute('tabindex')) heading.tabIndex = -1;
    return heading;
  }
  return [...main.querySelectorAll<HTMLElement>(FOCUSABLE)].find((el) => shown(el) && !destructive(el)) ?? null;
}

// Focuses the screen's landing place once the screen has drawn it (its code may still be
// loading). Unless `always`, not when something took the focus in the meantime; `always` is for
// a choice that opened another screen, whose focus belongs there, not back where it was.
export function land(always: boolean, doc: Document = document) {
  let tries = 40;
  const attempt = () => {
    if (!always && focusOrigin(doc)) return;
    const to = landing(doc);
    if (to) to.focus();
    else if (--tries > 0) setTimeout(attempt, 50);
  };
  setTimeout(attempt, 0);
}

// Where a control was: its box and what held it, up to the screen, the top bar or the review bar
// (not beyond: past them, anything on the window would do).
export interface Place {
  rect: DOMRect;
  holders: HTMLElement[];
}
const AREAS = 'main, header, nav, [data-testid=review-bar]';
export function placeOf(el: HTMLElement | null): Place | null {
  if (!el) return null;
  const holders: HTMLElement[] = [];
  for (let p = el.parentElement; p && !p.matches(AREAS) && p !== el.ownerDocument.body; p = p.parentElement) holders.push(p);
  return { rect: el.getBoundingClientRect(), holders };
}

// The control now drawn where a control that went was: the one nearest to its middle in the
// innermost of its holders still shown, leaving out destructive ones. None when all of them went
// (another screen came).
export function standIn(place: Place | null): HTMLElement | null {
  const within = place?.holders.find((h) => h.isConnected && shown(h));
  if (!place || !within) return null;
  const x = place.rect.left + place.rect.width / 2;
  const y = place.rect.top + place.rect.height / 2;
  let best: HTMLElement | null = null;
  let bestD = Infinity;
  for (const el of within.querySelectorAll<HTMLElement>(FOCUSABLE)) {
    if (!shown(el) || el.closest('[role=dialog], dialog') || destructive(el)) continue;
    const r = el.getBoundingClientRect();
    const d = Math.hypot(r.left + r.width / 2 - x, r.top + r.height / 2 - y);
    if (d < bestD) [best, bestD] = [el, d];
  }
  return best;
}

// When the focused control goes away under the user (Start became Stop, Disconnect became
// Connect, a button was disabled while its work runs), the focus would fall to the page and the
// next Tab would start from the top. Instead it goes to the control now drawn where it was, else
// to the screen's landing place. Controls of overlays are left to the overlay, which gives the
// focus back itself; a click beside every control (the focus left on purpose) changes nothing.
export function keepFocus(doc: Document = document) {
  let last: HTMLElement | null = null;
  let place: Place | null = null;
  let timer: ReturnType<typeof setTimeout> | null = null;
  // A control disabled while its work runs gets the focus back once it is enabled again, or,
  // when something else takes its place, that does.
  let waiting = false;
  // Whether the user pressed somewhere since the focus last moved: a press beside every control
  // leaves the focus on the page on purpose.
  let pressed = false;
  doc.addEventListener('pointerdown', () => (pressed = true), true);
  const OVERLAY = 'dialog, [role=dialog], [role=menu]';
  doc.addEventListener('focusin', (e) => {
    const el = e.target;
    if (!(el instanceof HTMLElement) || el.closest(OVERLAY) || !el.closest('main, [data-testid=review-bar]')) {
      last = null;
      return;
    }
    last = el;
    waiting = false;
    pressed = false;
    place = placeOf(el);
  });
  const check = () => {
    timer = null;
    const was = last;
    if (!was || focusOrigin(doc)) return;
    if (was.isConnected && shown(was)) {
      // Back, after a moment disabled (the work was quick), unless the user pointed elsewhere.
      if (waiting || !pressed) was.focus({ preventScroll: true });
      waiting = false;
      return;
    }
    if (was.isConnected && (was as HTMLButtonElement).disabled && was.getClientRects().length > 0) {
      waiting = true;
      return;
    }
    last = null;
    waiting = false;
    const to = standIn(place);
    to?.focus();
    if (doc.activeElement !== to) land(false, doc);
  };
  // Looked at after each change the page draws, a little late, so an overlay's or a list's own
  // handing on of the focus comes first.
  const later = () => {
    if (timer === null) timer = setTimeout(check, 120);
  };
  new MutationObserver(() => last && !focusOrigin(doc) && later()).observe(doc.body, { childList: true, subtree: true, attributes: true, attributeFilter: ['disabled', 'class', 'hidden'] });
  doc.addEventListener('focusout', later);
}

// The control a dialog starts on: its first field, else its primary action, else its first
// control other than the ones in `skip` (the close button); never a destructive one.
export function initialFocus(root: ParentNode, skip: (el: Element) => boolean = () => false): HTMLElement | null {
  const pick = (selector: string) => [...root.querySelectorAll<HTMLElement>(selector)].find((el) => !skip(el) && !destructive(el) && !el.closest('[hidden], [inert]'));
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
