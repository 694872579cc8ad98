// Scripts: the store that mirrors the core's stored scripts, their run states and their output,
// and the pure helpers of the Scripts screen.
import { coreApi, type CoreApi, type Listen, type OutputLine, type ScriptDef, type ScriptEvent, type ScriptStatus } from './api';
import { errorText, isObject, type Invoke } from './json';
import { suggestedFileName } from './survey.svelte';
import { countText } from './plural';

export interface ScriptDeps {
  invoke: Invoke;
  listen: Listen;
  sound: (name: string) => void;
}

// Output lines kept per script; the oldest go first.
export const SCRIPT_LOG_LIMIT = 500;

export const isActive = (s: ScriptStatus | undefined | null) => s?.state === 'listening' || s?.state === 'running';

const byId = (list: ScriptStatus[]) => Object.fromEntries(list.filter((s) => isObject(s) && typeof s.id === 'string').map((s) => [s.id, s]));

export class ScriptStore {
  list = $state<ScriptDef[]>([]);
  status = $state<Record<string, ScriptStatus>>({});
  logs = $state<Record<string, OutputLine[]>>({});
  error = $state<string | null>(null);
  selected = $state<string | null>(null);

  active = $derived(Object.values(this.status).filter((s) => isActive(s)).length);

  readonly api: CoreApi;
  constructor(private deps: ScriptDeps) {
    this.api = coreApi(deps.invoke);
  }

  async init() {
    this.deps.listen('script', (p) => this.onEvent(p));
    await this.refresh();
  }

  onEvent(ev: ScriptEvent) {
    if (ev.type === 'scriptLog') {
      const line = ev.data;
      if (typeof line.script !== 'string') return;
      if (line.level === 'error') this.deps.sound('error');
      this.logs[line.script] ??= [];
      const lines = this.logs[line.script];
      lines.push(line);
      if (lines.length > SCRIPT_LOG_LIMIT) lines.splice(0, lines.length - SCRIPT_LOG_LIMIT);
    } else if (ev.type === 'scriptStatus') {
      this.status = byId(ev.data);
    }
  }

  async refresh() {
    try {
      const list = await this.api.scriptsList();
      this.list = Array.isArray(list) ? list : [];
      this.error = null;
      const status = await this.api.scriptsStatus();
      this.status = byId(Array.isArray(status) ? status : []);
    } catch (e) {
      this.error = errorText(e);
    }
  }

  async loadLogs(id: string) {
    const lines = await this.api.scriptLogs(id);
    this.logs[id] = Array.isArray(lines) ? lines.slice(-SCRIPT_LOG_LIMIT) : [];
  }

  async save(script: ScriptDef): Promise<ScriptDef> {
    const stored = await this.api.scriptSave(script);
    const i = this.list.findIndex((s) => s.id === stored.id);
    if (i >= 0) this.list[i] = stored;
    else this.list.push(stored);
    return stored;
  }

  async remove(id: string) {
    await this.api.scriptDelete(id);
    this.list = this.list.filter((s) => s.id !== id);
    if (this.selected === id) this.selected = null;
  }

  // The core keeps the flags it was started with; the list follows.
  async start(id: string, enabled: boolean, background: boolean | null) {
    await this.api.scriptStart(id, enabled, background);
    const entry = this.list.find((s) => s.id === id);
    if (!entry) return;
    entry.enabled = enabled;
    if (background !== null) entry.background = background;
  }

  async stop(id: string) {
    await this.api.scriptStop(id);
    const entry = this.list.find((s) => s.id === id);
    if (entry) entry.enabled = false;
  }

  async dryRun(source: string, perms: ScriptDef['perms']): Promise<OutputLine[]> {
    const lines = await this.api.scriptDryRun(source, perms);
    return Array.isArray(lines) ? lines : [];
  }
}

// ---------------------------------------------------------------------------------------------
// The screen's helpers

export interface ScriptTemplate {
  name: string;
  about: string;
  source: string;
}

export const SCRIPT_TEMPLATES: readonly ScriptTemplate[] = [
  {
    name: 'Auto-reply',
    about: 'Answer "status" on a channel, for a base station or relay.',
    source: [
      '# Answers anyone who asks for "status" on channel 1.',
      'when message on channel 1 contains "status"',
      '  meshtastic --sendtext "Base OK at {time}" --ch-index 1',
    ].join('\n') + '\n',
  },
  {
    name: 'Relay check-in',
    about: "Every evening, ask a relay for its battery and warn the group if it's low.",
    source: [
      "# Replace !a3f2c19e with your relay's ID (Nodes screen).",
      'every day at 20:00',
      '  meshtastic --request-telemetry --dest !a3f2c19e',
      '  wait 2m',
      '  if battery of !a3f2c19e below 30',
      '    meshtastic --sendtext "Relay battery is below 30%" --ch-index 1',
    ].join('\n') + '\n',
  },
  {
    name: 'Silent-node alert',
    about: "Tell the group when a node hasn't been heard for a while.",
    source: [
      '# Replace "Rooftop 1" with the node\'s name or ID.',
      'when node "Rooftop 1" silent for 2h',
      '  meshtastic --sendtext "Rooftop 1 hasn\'t been heard for 2 hours" --ch-index 1',
    ].join('\n') + '\n',
  },
  {
    name: 'Morning roll call',
    about: 'Send a check-in prompt at the same time every day.',
    source: ['at 8:00', '  meshtastic --sendtext "Morning check-in: reply with your name and status" --ch-index 1'].join('\n') + '\n',
  },
  {
    name: 'Welcome new nodes',
    about: "Log every new radio that appears, so you know who's around.",
    source: ['when a new node appears', '  log New node: {node} ({node_id})'].join('\n') + '\n',
  },
];

export const BLANK_NAME = 'New script';
export const BLANK_SOURCE = '# One meshtastic command per line, e.g.\n# meshtastic --sendtext "Hello" --ch-index 1\n';

export function newScript(name: string, source: string): ScriptDef {
  return { id: '', name, source, enabled: false, background: null, perms: { settings: false, danger: false }, sendIntervalSecs: 30, updated: 0 };
}

export const scriptName = (s: { name: string }) => s.name || 'Untitled';

// A copy under a new name with the defaults of a new script: permissions and pace are not copied.
export const duplicateOf = (s: ScriptDef) => newScript(`${scriptName(s)} (copy)`, s.source);

export const scriptFileName = (name: string) => suggestedFileName(name, 'script', 'txt');

export const deleteQuestion = (s: { name: string }) => `Delete "${scriptName(s)}"?`;

// The list row's second line: the first rule's description, else the first line that says something.
export function rowSecondLine(s: ScriptDef, status: ScriptStatus | undefined): string {
  const first = status?.triggers?.[0];
  if (first) return first;
  const line = s.source.split('\n').map((l) => l.trim()).find((l) => l !== '' && !l.startsWith('#'));
  return line ?? 'Empty';
}

// Whether any line starts a rule: when, every or at as its first word.
export const hasRules = (source: string) => /^[ \t]*(when|every|at)(?![\p{L}\p{N}_])/imu.test(source);

// The source with a rule added at its end, a blank line between.
export function appendRule(source: string, rule: string): string {
  const kept = source.trimEnd();
  return kept === '' ? rule : `${kept}\n\n${rule}`;
}

// The lines a check, save or start failure names ("Line 3: ..."), for the editor's marks.
export function lineMarks(texts: readonly string[]): { line: number; text: string }[] {
  const out: { line: number; text: string }[] = [];
  for (const t of texts) {
    const m = /^\s*Line (\d+): (.*)$/s.exec(t);
    if (m) out.push({ line: Number(m[1]), text: m[2] });
  }
  return out;
}

// "2 scripts active", for the tab bar.
export const activeText = (n: number) => `${countText(n, 'script')} active`;

export const SEND_INTERVALS: readonly [number, string][] = [
  [10, '10 s'],
  [30, '30 s'],
  [60, '1 min'],
  [300, '5 min'],
  [900, '15 min'],
];

// hh:mm:ss in local time.
export function lineTime(t: number): string {
  const d = new Date(t);
  return [d.getHours(), d.getMinutes(), d.getSeconds()].map((n) => String(n).padStart(2, '0')).join(':');
}
