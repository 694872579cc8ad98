// The map's markers as page elements: a button named for what it marks, with its menu on a right
// click and from the keyboard, and the rule of which markers take the focus.
import type { Marker } from 'maplibre-gl';
import { contextMenu, keyboardMenu, type MenuEntry } from '../../lib/menu.svelte';

export function markerButton(className: string, label: string, title: string, menu: () => MenuEntry[], click?: () => void): HTMLButtonElement {
  const el = document.createElement('button');
  el.type = 'button';
  el.className = className;
  el.title = title;
  el.setAttribute('aria-label', label);
  if (click)
    el.addEventListener('click', (e) => {
      e.stopPropagation();
      click();
    });
  el.addEventListener('contextmenu', (e) => {
    e.preventDefault();
    e.stopPropagation();
    contextMenu.show(e.clientX, e.clientY, menu);
  });
  keyboardMenu(el, menu);
  return el;
}

// Only the markers one can see are Tab stops: one out of the map's box, or whose middle lies
// under the card, the panel or the buttons drawn over the map, waits until the view brings it
// back. Other markers don't hide it (crowded markers all stay reachable).
export function markFocusable(markers: readonly Marker[], box: DOMRect) {
  for (const mk of markers) {
    const el = mk.getElement();
    const r = el.getBoundingClientRect();
    const x = r.left + r.width / 2;
    const y = r.top + r.height / 2;
    const inside = x >= box.left && x <= box.right && y >= box.top && y <= box.bottom;
    const top = inside ? document.elementsFromPoint(x, y).find((e) => el.contains(e) || !e.closest('.maplibregl-marker')) : undefined;
    el.tabIndex = top && el.contains(top) ? 0 : -1;
  }
}
