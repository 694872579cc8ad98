// The script editor's text field: CodeMirror with our own colouring (highlightLine) and keys; loaded
// on first use so the page's first draw doesn't pay for it.
import { defaultKeymap, history, historyKeymap } from '@codemirror/commands';
import {
  Compartment,
  EditorState,
  Prec,
  RangeSet,
  RangeSetBuilder,
  StateEffect,
  StateField,
  type Transaction,
} from '@codemirror/state';
import {
  Decoration,
  EditorView,
  GutterMarker,
  ViewPlugin,
  WidgetType,
  gutter,
  highlightActiveLine,
  highlightActiveLineGutter,
  keymap,
  lineNumbers,
  type DecorationSet,
  type ViewUpdate,
} from '@codemirror/view';
import { enterText, highlightLine } from '../../lib/script-editor';

export interface LineMark {
  line: number; // 1-based
  text: string;
}

// What the component answers for the keys that belong to the suggestion list.
export interface ListKeys {
  open(): boolean;
  move(by: number): void;
  accept(): boolean; // false: the choice would change nothing, so the list only closed
  close(): void;
  ask(): void;
}

export interface ScriptViewHooks {
  doc: string;
  label: string;
  // A change of the text that didn't come from setDoc; `typed` when it is typing or deleting.
  changed(doc: string, typed: boolean): void;
  // The cursor moved or the selection changed without a change of the text.
  moved(): void;
  keys: ListKeys;
  blurred(): void;
  pressed(): void; // a mouse press in the text
  scrolled(): void;
}

// The colour layer: one mark per coloured piece of every visible line.
const colourMarks = new Map<string, Decoration>();
const markOf = (cls: string) => {
  let m = colourMarks.get(cls);
  if (!m) colourMarks.set(cls, (m = Decoration.mark({ class: `cm-t-${cls}` })));
  return m;
};
function colourLayer(view: EditorView): DecorationSet {
  const b = new RangeSetBuilder<Decoration>();
  for (const { from, to } of view.visibleRanges) {
    for (let pos = from; pos <= to; ) {
      const line = view.state.doc.lineAt(pos);
      for (const p of highlightLine(line.text))
        if (p.cls !== 'plain' && p.to > p.from) b.add(line.from + p.from, line.from + p.to, markOf(p.cls));
      pos = line.to + 1;
    }
  }
  return b.finish();
}
const colouring = ViewPlugin.fromClass(
  class {
    decorations: DecorationSet;
    constructor(view: EditorView) {
      this.decorations = colourLayer(view);
    }
    update(u: ViewUpdate) {
      if (u.docChanged || u.viewportChanged) this.decorations = colourLayer(u.view);
    }
  },
  { decorations: (v) => v.decorations },
);

// Flagged lines: a line background, a red dot in the gutter, and the text under the line.
const setMarks = StateEffect.define<LineMark[]>();
class MarkText extends WidgetType {
  constructor(
    readonly line: number,
    readonly text: string,
  ) {
    super();
  }
  override eq(other: MarkText) {
    return other.line === this.line && other.text === this.text;
  }
  toDOM() {
    const el = document.createElement('div');
    el.className = 'cm-mark-text';
    el.dataset.markLine = String(this.line);
    el.textContent = this.text;
    return el;
  }
}
class MarkDot extends GutterMarker {
  constructor(readonly text: string) {
    super();
  }
  override eq(other: MarkDot) {
    return other.text === this.text;
  }
  override toDOM() {
    const el = document.createElement('span');
    el.className = 'cm-mark-dot';
    el.title = this.text;
    el.setAttribute('aria-label', this.text);
    return el;
  }
}
interface Marked {
  marks: LineMark[];
  lines: DecorationSet;
  dots: RangeSet<GutterMarker>;
}
function markedLines(state: EditorState, marks: LineMark[]): Marked {
  const byLine = new Map<number, string[]>();
  for (const m of marks) {
    const n = Math.min(Math.max(1, Math.floor(m.line)), state.doc.lines);
    byLine.set(n, [...(byLine.get(n) ?? []), m.text]);
  }
  const lines = new RangeSetBuilder<Decoration>();
  const dots = new RangeSetBuilder<GutterMarker>();
  for (const n of [...byLine.keys()].sort((a, b) => a - b)) {
    const line = state.doc.line(n);
    const text = byLine.get(n)!.join('\n');
    lines.add(line.from, line.from, Decoration.line({ class: 'cm-marked' }));
    lines.add(line.to, line.to, Decoration.widget({ widget: new MarkText(n, text), block: true, side: 1 }));
    dots.add(line.from, line.from, new MarkDot(text));
  }
  return { marks, lines: lines.finish(), dots: dots.finish() };
}
const marksField = StateField.define<Marked>({
  create: (state) => markedLines(state, []),
  update(value, tr: Transaction) {
    let marks = value.marks;
    for (const e of tr.effects) if (e.is(setMarks)) marks = e.value;
    return marks !== value.marks || tr.docChanged ? markedLines(tr.state, marks) : value;
  },
  provide: (f) => EditorView.decorations.from(f, (v) => v.lines),
});
const markGutter = gutter({
  class: 'cm-mark-gutter',
  markers: (view) => view.state.field(marksField).dots,
  initialSpacer: () => new MarkDot(''),
});

const theme = EditorView.theme({
  '&': { height: '100%', fontSize: '12.5px', color: 'var(--text)', backgroundColor: 'transparent' },
  '&.cm-focused': { outline: 'none' },
  '.cm-scroller': { fontFamily: 'var(--font-mono)', lineHeight: '1.6', overflow: 'auto' },
  '.cm-content': { padding: '12px 0', caretColor: 'var(--accent)' },
  '.cm-line': { padding: '0 12px 0 8px' },
  '.cm-cursor': { borderLeftColor: 'var(--accent)', borderLeftWidth: '2px' },
  '.cm-gutters': {
    backgroundColor: 'var(--panel-2)',
    color: 'var(--faint)',
    borderRight: '1px solid var(--line)',
    userSelect: 'none',
  },
  '.cm-lineNumbers .cm-gutterElement': { padding: '0 8px 0 4px', minWidth: '2.5em' },
  '.cm-activeLine': { backgroundColor: 'color-mix(in srgb, var(--accent-soft) 45%, transparent)' },
  '.cm-activeLineGutter': { backgroundColor: 'transparent', color: 'var(--text)' },
  '.cm-mark-gutter .cm-gutterElement': { display: 'flex', alignItems: 'center', paddingLeft: '6px' },
  '.cm-mark-dot': { display: 'inline-block', width: '8px', height: '8px', borderRadius: '9999px' },
  '.cm-mark-gutter .cm-mark-dot[title]:not([title=""])': { backgroundColor: 'var(--bad)', cursor: 'help' },
  '.cm-marked': { backgroundColor: 'color-mix(in srgb, var(--bad-soft) 80%, transparent)' },
  '.cm-mark-text': {
    padding: '1px 12px 3px 8px',
    color: 'var(--bad)',
    backgroundColor: 'color-mix(in srgb, var(--bad-soft) 80%, transparent)',
    fontFamily: 'var(--font-sans)',
    fontSize: '12px',
    whiteSpace: 'pre-wrap',
    // A long text wraps at the field's width instead of widening the lines.
    contain: 'inline-size',
  },
  '.cm-t-comment': { color: 'var(--faint)', fontStyle: 'italic' },
  // Words in the accent take its readable ink: the plain accent of a light theme can be too pale.
  '.cm-t-kw': { color: 'var(--accent-ink, var(--accent))', fontWeight: '600' },
  '.cm-t-kw2': { color: 'var(--accent-ink, var(--accent))' },
  '.cm-t-cmd': { color: 'var(--muted)' },
  '.cm-t-opt': { color: 'var(--text)' },
  '.cm-t-optSet': { color: 'var(--warn)' },
  '.cm-t-optDanger': { color: 'var(--bad)' },
  '.cm-t-optBad': {
    color: 'var(--bad)',
    textDecoration: 'underline wavy var(--bad)',
    textUnderlineOffset: '3px',
    textDecorationSkipInk: 'none',
  },
  '.cm-t-str': { color: 'color-mix(in srgb, var(--accent-ink, var(--accent)) 55%, var(--text))' },
  '.cm-t-var': { color: 'var(--accent-ink, var(--accent))', backgroundColor: 'var(--accent-soft)', borderRadius: '3px' },
  '.cm-t-node': { color: 'var(--ok)' },
  '.cm-t-num': { color: 'color-mix(in srgb, var(--ok) 60%, var(--text))' },
});

// Said with the editor's name: how a keyboard user leaves a field where Tab types spaces.
export const LEAVE_HINT = 'Tab types two spaces; to move out of the editor, press Escape, then Tab.';

export interface ScriptView {
  view: EditorView;
  doc(): string;
  setDoc(text: string): void;
  setLabel(label: string): void;
  setMarks(marks: LineMark[]): void;
  // Replaces from..to by text and puts the cursor at `cursor`; `typed` asks for suggestions after.
  replace(from: number, to: number, text: string, cursor: number, typed: boolean): void;
  destroy(): void;
}

export function createScriptView(parent: HTMLElement, hooks: ScriptViewHooks): ScriptView {
  const label = new Compartment();
  const labelled = (name: string) =>
    // A Tab stop of its own (not only an editable box), so the keyboard reaches the text that
    // scrolls sideways in a narrow window. Tab types spaces here, so the label says the way out.
    EditorView.contentAttributes.of({ 'aria-label': `${name}. ${LEAVE_HINT}`, 'aria-autocomplete': 'list', spellcheck: 'false', tabindex: '0' });
  // Escape with no list open lets the next Tab (or Shift+Tab) move the focus on, as code
  // editors on the web do; any other key first makes Tab type spaces again.
  let leaving = false;
  const typeText = (view: EditorView, text: string) => {
    view.dispatch(view.state.replaceSelection(text), { userEvent: 'input.type', scrollIntoView: true });
    return true;
  };
  const listKey = (act: () => void) => () => {
    if (!hooks.keys.open()) return false;
    act();
    return true;
  };
  const keys = Prec.highest(
    keymap.of([
      { key: 'ArrowDown', run: listKey(() => hooks.keys.move(1)) },
      { key: 'ArrowUp', run: listKey(() => hooks.keys.move(-1)) },
      {
        key: 'Escape',
        run: () => {
          if (listKey(() => hooks.keys.close())()) return true;
          leaving = true;
          return false;
        },
      },
      {
        key: 'Tab',
        // Not handled while leaving: the page moves the focus to the next control.
        run: (v) => (leaving ? false : listKey(() => hooks.keys.accept())() || typeText(v, '  ')),
      },
      {
        key: 'Enter',
        run: (v) => {
          // Choosing what is typed already changes nothing: the Enter then starts a new line.
          if (hooks.keys.open() && hooks.keys.accept()) return true;
          const head = v.state.selection.main.from;
          const line = v.state.doc.lineAt(head);
          return typeText(v, enterText(v.state.sliceDoc(line.from, head)));
        },
        shift: (v) => typeText(v, '\n'),
      },
      { key: 'Ctrl-Space', run: () => (hooks.keys.ask(), true) },
      { key: 'Cmd-Space', run: () => (hooks.keys.ask(), true) },
    ]),
  );
  // Looked at before every key binding: a key other than Escape, Tab or a modifier ends leaving.
  const stayIn = Prec.highest(
    EditorView.domEventHandlers({
      keydown: (e) => {
        if (e.key !== 'Escape' && e.key !== 'Tab' && !['Shift', 'Control', 'Alt', 'Meta'].includes(e.key)) leaving = false;
        return false;
      },
    }),
  );
  let name = hooks.label;
  // A text from outside (another script opened) starts a fresh state, so undo can't bring the
  // previous text back into this one.
  const stateFor = (doc: string, marks: LineMark[] = []) =>
    EditorState.create({
      doc,
      extensions: [
        lineNumbers(),
        markGutter,
        highlightActiveLine(),
        highlightActiveLineGutter(),
        history(),
        stayIn,
        keys,
        keymap.of([...defaultKeymap, ...historyKeymap]),
        colouring,
        marksField.init((state) => markedLines(state, marks)),
        theme,
        label.of(labelled(name)),
        EditorView.updateListener.of((u) => {
          if (u.docChanged) {
            const typed = u.transactions.some((t) => t.isUserEvent('input') || t.isUserEvent('delete'));
            hooks.changed(u.state.doc.toString(), typed);
          } else if (u.selectionSet) hooks.moved();
        }),
        EditorView.domEventHandlers({
          focus: () => void (leaving = false),
          blur: () => hooks.blurred(),
          mousedown: () => hooks.pressed(),
          scroll: () => hooks.scrolled(),
        }),
      ],
    });
  const view = new EditorView({ parent, state: stateFor(hooks.doc) });
  return {
    view,
    doc: () => view.state.doc.toString(),
    setDoc(text) {
      view.setState(stateFor(text, view.state.field(marksField).marks));
    },
    setLabel(next) {
      name = next;
      view.dispatch({ effects: label.reconfigure(labelled(next)) });
    },
    setMarks(marks) {
      view.dispatch({ effects: setMarks.of(marks) });
    },
    replace(from, to, text, cursor, typed) {
      view.dispatch({
        changes: { from, to, insert: text },
        selection: { anchor: cursor },
        userEvent: typed ? 'input.complete' : 'reference',
        scrollIntoView: true,
      });
    },
    destroy: () => view.destroy(),
  };
}
