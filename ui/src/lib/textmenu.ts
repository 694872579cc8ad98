// The document-wide menu for text fields: Cut, Copy, Paste and Select all, by what is under
// the pointer and what is selected.
import { contextMenu, copyText, type MenuEntry } from './menu.svelte';

export interface TextTarget {
  field: 'input' | 'editable' | null; // an input or text area, another editable element, or none
  readOnly: boolean;
  selected: string;
}

export interface TextActions {
  cut: () => unknown;
  copy: () => unknown;
  paste: () => unknown;
  selectAll: () => unknown;
}

export function textMenuItems(t: TextTarget, a: TextActions): MenuEntry[] {
  const input = t.field === 'input';
  const writable = input && !t.readOnly;
  const none = t.selected === '';
  return [
    writable && { label: 'Cut', hint: 'Ctrl+X', disabled: none, run: a.cut },
    { label: 'Copy', hint: 'Ctrl+C', disabled: none, run: a.copy },
    writable && { label: 'Paste', hint: 'Ctrl+V', run: a.paste },
    '-',
    input && { label: 'Select all', hint: 'Ctrl+A', run: a.selectAll },
  ];
}

const NOT_TEXT = ['checkbox', 'radio', 'range', 'color'];

function fieldAt(target: EventTarget | null): HTMLInputElement | HTMLTextAreaElement | HTMLElement | null {
  if (!(target instanceof Element)) return null;
  const el = target.closest<HTMLElement>('input, textarea, [contenteditable]');
  if (!el) return null;
  if (el instanceof HTMLInputElement) return !el.disabled && !NOT_TEXT.includes(el.type) ? el : null;
  if (el instanceof HTMLTextAreaElement) return el.disabled ? null : el;
  return el.isContentEditable ? el : null;
}

export async function pasteText(): Promise<string> {
  try {
    return await navigator.clipboard.readText();
  } catch {
    return '';
  }
}

// Puts text in place of the saved range so that the field's undo history keeps it; where the
// page refuses the command, the value is replaced directly and an input event sent.
function replaceRange(el: HTMLInputElement | HTMLTextAreaElement, start: number, end: number, text: string) {
  el.focus();
  el.setSelectionRange(start, end);
  if (!document.execCommand('insertText', false, text)) {
    el.setRangeText(text, start, end, 'end');
    el.dispatchEvent(new Event('input', { bubbles: true }));
  }
}

let installed = false;
export function installTextMenu() {
  if (installed || typeof document === 'undefined') return;
  installed = true;
  document.addEventListener('contextmenu', (e) => {
    e.preventDefault();
    const field = fieldAt(e.target);
    const pageSelection = window.getSelection()?.toString() ?? '';
    if (!field && !pageSelection) return;
    const input = field instanceof HTMLInputElement || field instanceof HTMLTextAreaElement ? field : null;
    const start = input?.selectionStart ?? 0;
    const end = input?.selectionEnd ?? 0;
    const selected = input ? input.value.slice(start, end) : pageSelection;
    const t: TextTarget = { field: input ? 'input' : field ? 'editable' : null, readOnly: !!input?.readOnly, selected };
    contextMenu.show(e.clientX, e.clientY, () =>
      textMenuItems(t, {
        cut: async () => {
          await copyText(selected);
          if (input) replaceRange(input, start, end, '');
        },
        copy: () => copyText(selected),
        paste: async () => {
          const text = await pasteText();
          if (input) replaceRange(input, start, end, text);
        },
        selectAll: () => {
          input?.focus();
          input?.select();
        },
      }),
    );
  });
}
