import { describe, expect, it } from 'vitest';
import { typedListen, type ScriptDef } from './api';
import {
  appendRule, duplicateOf, hasRules, lineMarks, newScript, rowSecondLine, SCRIPT_LOG_LIMIT, SCRIPT_TEMPLATES, ScriptStore, scriptFileName,
} from './scripts.svelte';

const def = (d: Partial<ScriptDef>): ScriptDef => ({ ...newScript('S', ''), id: 's1', ...d });

function store(answers: Record<string, unknown> = {}) {
  const calls: [string, unknown][] = [];
  const sounds: string[] = [];
  let handler: (p: unknown) => void = () => {};
  const s = new ScriptStore({
    invoke: async (name, args) => {
      calls.push([name, args]);
      const a = answers[name];
      if (a instanceof Error) throw a;
      return a ?? null;
    },
    listen: typedListen((event, h) => {
      if (event === 'script') handler = h;
      return () => {};
    }),
    sound: (n) => sounds.push(n),
  });
  return { s, calls, sounds, emit: (p: unknown) => handler(p) };
}

const log = (script: string, n: number, level = 'info') => ({ type: 'scriptLog', data: { script, time: n, level, text: `line ${n}` } });

describe('ScriptStore', () => {
  it('follows the script event: lines per script capped at the newest 500, the error sound, the status list', async () => {
    const { s, sounds, emit } = store({ scripts_list: [], scripts_status: [] });
    await s.init();
    for (let i = 1; i <= SCRIPT_LOG_LIMIT + 1; i++) emit(log('a', i));
    emit(log('b', 1, 'error'));
    expect(s.logs.a.length).toBe(500);
    expect([s.logs.a[0].time, s.logs.a.at(-1)!.time]).toEqual([2, 501]);
    expect(s.logs.b.map((l) => l.text)).toEqual(['line 1']);
    expect(sounds).toEqual(['error']);

    emit({ type: 'scriptStatus', data: [{ id: 'a', state: 'listening', error: null, triggers: [] }, { id: 'b', state: 'running', error: null, triggers: [] }, { id: 'c', state: 'error', error: 'x', triggers: [] }] });
    expect(s.active).toBe(2);
    emit({ type: 'scriptStatus', data: [{ id: 'c', state: 'idle', error: null, triggers: [] }] });
    expect(Object.keys(s.status)).toEqual(['c']);
    expect(s.active).toBe(0);
  });

  it('keeps the list failure as its error, and clears it on the next good refresh', async () => {
    const answers: Record<string, unknown> = { scripts_list: new Error("Scripts aren't loaded (is storage locked?)") };
    const { s } = store(answers);
    await s.refresh();
    expect(s.error).toBe("Scripts aren't loaded (is storage locked?)");
    answers.scripts_list = [def({})];
    answers.scripts_status = [{ id: 's1', state: 'idle', error: null, triggers: [] }];
    await s.refresh();
    expect([s.error, s.list.length, s.status.s1.state]).toEqual([null, 1, 'idle']);
  });

  it('replaces a saved script in place, appends a new one, and forgets a removed selected one', async () => {
    const answers: Record<string, unknown> = {};
    const { s, calls } = store(answers);
    s.list = [def({ id: 'a' }), def({ id: 'b' })];
    answers.script_save = def({ id: 'a', name: 'A2' });
    await s.save(def({ id: 'a', name: 'A2' }));
    answers.script_save = def({ id: 'c' });
    await s.save(newScript('new', ''));
    expect(s.list.map((x) => [x.id, x.name])).toEqual([['a', 'A2'], ['b', 'S'], ['c', 'S']]);
    s.selected = 'b';
    await s.remove('b');
    expect([s.list.map((x) => x.id), s.selected]).toEqual([['a', 'c'], null]);
    await s.start('a', true, null);
    expect(calls.at(-1)).toEqual(['script_start', { id: 'a', enabled: true, background: null }]);
  });
});

describe('the screen helpers', () => {
  it.each([
    ['when message', true],
    ['# notes\n  when message on channel 1', true],
    ['EVERY 5m', true],
    ['\tat 8:00', true],
    ['meshtastic --info\nlog when done', false],
    ['attention please', false],
    ['whenever', false],
    ['', false],
  ])('%j has rules: %s', (source, rules) => expect(hasRules(source)).toBe(rules));

  it('duplicates a script without its permissions or pace', () => {
    const copy = duplicateOf(def({ name: '', source: 'log hi\n', perms: { settings: true, danger: true }, sendIntervalSecs: 900, enabled: true, background: true }));
    expect(copy).toEqual({ id: '', name: 'Untitled (copy)', source: 'log hi\n', enabled: false, background: null, perms: { settings: false, danger: false }, sendIntervalSecs: 30, updated: 0 });
  });

  it.each([
    ['Relay: check-in / 2', 'Relay check-in  2.txt'],
    [' *** ', 'script.txt'],
    ['Auto_reply', 'Auto_reply.txt'],
  ])('names the file for %j %j', (name, file) => expect(scriptFileName(name)).toBe(file));

  it('writes the second line from the first trigger, else the first line that says something', () => {
    const s = def({ source: '# about\n\n  meshtastic --info\n' });
    expect(rowSecondLine(s, { id: 's1', state: 'listening', triggers: ['When a message arrives'] })).toBe('When a message arrives');
    expect(rowSecondLine(s, { id: 's1', state: 'idle', triggers: [] })).toBe('meshtastic --info');
    expect(rowSecondLine(def({ source: '# only a note\n' }), undefined)).toBe('Empty');
  });

  it('appends a rule after a blank line, or as the whole of a blank source', () => {
    expect(appendRule('log a\n\n  \n', 'when connected\n  log b\n')).toBe('log a\n\nwhen connected\n  log b\n');
    expect(appendRule(' \n', 'every 5m\n')).toBe('every 5m\n');
  });

  it('marks the lines that failures name', () => {
    expect(lineMarks(['Line 3: unknown word "wehn"', 'When the script starts:', '  Line 12: no such channel', ''])).toEqual([
      { line: 3, text: 'unknown word "wehn"' },
      { line: 12, text: 'no such channel' },
    ]);
  });

  it('has five templates, each ending in a line feed and indented by two spaces', () => {
    expect(SCRIPT_TEMPLATES.map((t) => t.name)).toEqual(['Auto-reply', 'Relay check-in', 'Silent-node alert', 'Morning roll call', 'Welcome new nodes']);
    for (const t of SCRIPT_TEMPLATES) {
      expect(t.source.endsWith('\n')).toBe(true);
      expect(t.source.split('\n').every((l) => /^( {2})*\S|^$/.test(l))).toBe(true);
    }
  });
});
