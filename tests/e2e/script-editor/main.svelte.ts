// The script editor and the reference panel on a page of their own, as the Scripts screen lays
// them out; the browser test drives them through window.harness.
import './harness.css';
import { mount } from 'svelte';
import { accentSoft, accentInk, documentRoot } from '../../../ui/src/lib/theme.svelte';
import ScriptEditor from '../../../ui/src/screens/scripts/ScriptEditor.svelte';
import ScriptReference from '../../../ui/src/screens/scripts/ScriptReference.svelte';

const root = documentRoot(document);
function setTheme(name: string) {
  root.setTheme(name);
  const accent = '#c2410c';
  root.setVar('--accent', accent);
  root.setVar('--accent-text', '#ffffff');
  const soft = accentSoft(accent, root.readVar('--panel'), ['--faint', '--warn', '--ok'].map((v) => root.readVar(v)));
  root.setVar('--accent-soft', soft);
  root.setVar('--accent-ink', accentInk(accent, [...['--bg', '--panel', '--panel-2'].map((v) => root.readVar(v)), soft]));
}
setTheme('light');

const app = document.getElementById('app')!;
app.className = 'flex h-full bg-bg';
const pane = document.createElement('div');
pane.className = 'card m-3 min-w-0 flex-1 overflow-hidden';
const side = document.createElement('div');
side.className = 'h-full';
app.append(pane, side);

const state = { inputs: 0, closed: 0 };
const context = {
  nodes: [
    { id: '!a3f2c19e', name: 'Rooftop 1' },
    { id: '!0000beef', name: 'Base' },
  ],
  channels: [
    { index: 0, name: 'LongFast' },
    { index: 1, name: 'Storm Ops' },
  ],
};
// The editor stays mounted with its text bound; show() hands it another text, as opening
// another script does.
const shown = $state({ value: '', marks: [] as { line: number; text: string }[] });
const editor = mount(ScriptEditor, {
  target: pane,
  props: {
    get value() {
      return shown.value;
    },
    set value(v: string) {
      shown.value = v;
    },
    get marks() {
      return shown.marks;
    },
    context,
    oninput: () => state.inputs++,
  },
});
function show(value: string, marks: { line: number; text: string }[] = []) {
  shown.value = value;
  shown.marks = marks;
}
function panel() {
  side.replaceChildren();
  mount(ScriptReference, {
    target: side,
    props: { onpick: (t: string) => editor.insert(t), onclose: () => (state.closed++, side.replaceChildren()) },
  });
}
panel();
(window as any).harness = { state, shown, show, panel, setTheme };
