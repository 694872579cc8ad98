// Context menus: the item lists screens attach to rows and buttons, tidied before showing.
import type { Component } from 'svelte';

export interface MenuAction {
  label: string;
  icon?: Component<any>;
  hint?: string;
  disabled?: boolean;
  danger?: { confirm?: string };
  run: () => unknown;
}
export type MenuItem = MenuAction | '-';
export type MenuEntry = MenuItem | false | null | undefined | '';
export type ItemsFn = () => MenuEntry[];

export function tidyItems(entries: MenuEntry[]): MenuItem[] {
  const kept = entries.filter((e): e is MenuItem => !!e);
  const plain = kept.filter((e) => e === '-' || !e.danger);
  const danger = kept.filter((e) => e !== '-' && e.danger);
  const all: MenuItem[] = danger.length ? [...plain, '-', ...danger] : plain;
  const out: MenuItem[] = [];
  for (const item of all) {
    if (item === '-' && (out.length === 0 || out[out.length - 1] === '-')) continue;
    out.push(item);
  }
  while (out[out.length - 1] === '-') out.pop();
  return out;
}

class ContextMenuStore {
  open = $state<{ x: number; y: number; items: MenuItem[] } | null>(null);
  show(x: number, y: number, items: ItemsFn) {
    const list = tidyItems(items());
    if (list.length) this.open = { x, y, items: list };
  }
  close() {
    this.open = null;
  }
}
export const contextMenu = new ContextMenuStore();

// Where a menu of `size` opened at `at` goes along one axis of a window `limit` long: after the
// point when it fits, else before it when that fits, else as far along as still shows it whole.
export function placeMenu(at: number, size: number, limit: number, margin = 4): number {
  if (at + size <= limit - margin) return at;
  if (at - size >= margin) return at - size;
  return Math.max(margin, limit - margin - size);
}

function editable(el: EventTarget | null): boolean {
  if (!(el instanceof HTMLElement)) return false;
  const field = el.closest('input, textarea, [contenteditable=""], [contenteditable="true"]');
  if (!field) return false;
  if (field instanceof HTMLInputElement) {
    return !field.disabled && !['checkbox', 'radio', 'range', 'color'].includes(field.type);
  }
  return !(field instanceof HTMLTextAreaElement && field.disabled);
}

const LONG_PRESS_MS = 500;
const LONG_PRESS_SLOP = 10;

// The keyboard's way to a context menu: the menu key, or Shift+F10.
export function isMenuKey(e: KeyboardEvent): boolean {
  return e.key === 'ContextMenu' || (e.shiftKey && e.key === 'F10');
}

// Opens `items` under the element that has the focus, for a menu asked for from the keyboard.
export function openMenuBelow(el: Element, items: ItemsFn) {
  const r = el.getBoundingClientRect();
  contextMenu.show(r.left, r.bottom + 4, items);
}

// The menu key or Shift+F10 on the element opens its menu; the web view's own menu doesn't come.
function onMenuKey(e: KeyboardEvent, node: HTMLElement, items: ItemsFn) {
  if (!isMenuKey(e) || editable(e.target)) return;
  e.preventDefault();
  e.stopPropagation();
  openMenuBelow(e.target instanceof Element ? e.target : node, items);
}
export function keyboardMenu(node: HTMLElement, items: ItemsFn) {
  node.addEventListener('keydown', (e) => onMenuKey(e, node, items));
}

// Svelte action: right click, a long touch or the menu key opens the element's menu.
export function contextMenuAction(node: HTMLElement, items: ItemsFn) {
  let current = items;
  node.dataset.menu = '';
  const listeners = menuListeners(node, () => ({ el: node, items: () => current() }));
  return {
    update(next: ItemsFn) {
      current = next;
    },
    destroy: listeners,
  };
}

// Svelte action for a long list: right click, a long touch or the menu key on one of its rows
// (an element with `data-menu` inside it) opens that row's menu, `items(row)`. One set of
// listeners serves every row, so rows scrolling into view add none.
export function rowMenuAction(node: HTMLElement, items: (row: HTMLElement) => MenuEntry[]) {
  let current = items;
  const listeners = menuListeners(node, (target) => {
    const row = target instanceof Element ? target.closest<HTMLElement>('[data-menu]') : null;
    return row && row !== node && node.contains(row) ? { el: row, items: () => current(row) } : null;
  });
  return {
    update(next: (row: HTMLElement) => MenuEntry[]) {
      current = next;
    },
    destroy: listeners,
  };
}

// The listeners of a menu on `node`: `menuOf` says, for an event's target, which element's menu
// it asks for, or null for none. Returns what removes them.
function menuListeners(node: HTMLElement, menuOf: (target: EventTarget | null) => { el: HTMLElement; items: ItemsFn } | null) {
  let timer: ReturnType<typeof setTimeout> | null = null;
  let start: { x: number; y: number } | null = null;
  const stop = () => {
    if (timer) clearTimeout(timer);
    timer = null;
    start = null;
  };
  const onMenu = (e: MouseEvent) => {
    if (editable(e.target)) return;
    const menu = menuOf(e.target);
    if (!menu) return;
    e.preventDefault();
    e.stopPropagation();
    const selected = window.getSelection?.()?.toString() ?? '';
    const inside = selected && menu.el.contains(window.getSelection()?.anchorNode ?? null);
    contextMenu.show(e.clientX, e.clientY, () =>
      inside
        ? [{ label: 'Copy selected text', hint: 'Ctrl+C', run: () => copyText(selected) }, '-', ...menu.items()]
        : menu.items(),
    );
  };
  const onTouchStart = (e: TouchEvent) => {
    const t = e.touches[0];
    const menu = menuOf(e.target);
    if (!t || !menu) return;
    start = { x: t.clientX, y: t.clientY };
    timer = setTimeout(() => {
      const at = start!;
      stop();
      contextMenu.show(at.x, at.y, menu.items);
      const swallow = (c: Event) => {
        c.preventDefault();
        c.stopPropagation();
      };
      window.addEventListener('click', swallow, { capture: true, once: true });
    }, LONG_PRESS_MS);
  };
  const onTouchMove = (e: TouchEvent) => {
    const t = e.touches[0];
    if (start && t && Math.hypot(t.clientX - start.x, t.clientY - start.y) > LONG_PRESS_SLOP) stop();
  };
  const onKey = (e: KeyboardEvent) => {
    if (!isMenuKey(e)) return;
    const menu = menuOf(e.target);
    if (menu) onMenuKey(e, menu.el, menu.items);
  };
  node.addEventListener('contextmenu', onMenu);
  node.addEventListener('keydown', onKey);
  node.addEventListener('touchstart', onTouchStart, { passive: true });
  node.addEventListener('touchmove', onTouchMove, { passive: true });
  node.addEventListener('touchend', stop);
  node.addEventListener('touchcancel', stop);
  return () => {
    stop();
    node.removeEventListener('contextmenu', onMenu);
    node.removeEventListener('keydown', onKey);
    node.removeEventListener('touchstart', onTouchStart);
    node.removeEventListener('touchmove', onTouchMove);
    node.removeEventListener('touchend', stop);
    node.removeEventListener('touchcancel', stop);
  };
}

export function openMenuAt(el: HTMLElement, items: ItemsFn) {
  const r = el.getBoundingClientRect();
  contextMenu.show(r.right, r.bottom + 4, items);
}

export async function copyText(text: string) {
  try {
    await navigator.clipboard.writeText(text);
    return;
  } catch {
    // the page's clipboard may be refused; fall back to a hidden text area
  }
  const area = document.createElement('textarea');
  area.value = text;
  area.style.position = 'fixed';
  area.style.opacity = '0';
  document.body.append(area);
  area.select();
  try {
    document.execCommand('copy');
  } finally {
    area.remove();
  }
}
