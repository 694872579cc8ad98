// The "Add a rule" dialog's model: one trigger and its steps, and the script text they make.

export type TriggerKind = 'message' | 'direct' | 'silent' | 'battery' | 'appears' | 'daily' | 'interval' | 'connected';
export type StepKind = 'send' | 'dm' | 'telemetry' | 'traceroute' | 'log';

export interface RuleStep {
  kind: StepKind;
  text: string;
  channel: string;
  node: string;
}

export interface RuleState {
  trigger: TriggerKind;
  channel: string;
  containing: string;
  from: string;
  node: string;
  silentFor: string;
  battery: number;
  dailyTime: string;
  interval: string;
  steps: RuleStep[];
}

export interface Choice {
  value: string;
  label: string;
}

export const TRIGGER_KINDS: readonly { value: TriggerKind; label: string }[] = [
  { value: 'message', label: 'A message arrives on a channel' },
  { value: 'direct', label: 'A direct message arrives' },
  { value: 'silent', label: 'A node goes quiet' },
  { value: 'battery', label: "A node's battery runs low" },
  { value: 'appears', label: 'A node appears' },
  { value: 'daily', label: 'Every day at a time' },
  { value: 'interval', label: 'Every so often' },
  { value: 'connected', label: 'The radio connects' },
];

export const STEP_KINDS: readonly { value: StepKind; label: string }[] = [
  { value: 'send', label: 'Send to a channel' },
  { value: 'dm', label: 'Send a direct message' },
  { value: 'telemetry', label: 'Ask for battery' },
  { value: 'traceroute', label: 'Trace route' },
  { value: 'log', label: 'Write to the log' },
];

// "Every 30 minutes", "Every 1 hour", "Every 6 hours".
export const INTERVALS: readonly Choice[] = ['5m', '15m', '30m', '1h', '3h', '6h', '12h'].map((value) => {
  const n = Number(value.slice(0, -1));
  const unit = value.endsWith('m') ? 'minutes' : n === 1 ? 'hour' : 'hours';
  return { value, label: `Every ${n} ${unit}` };
});

// Stands in for a node not chosen yet.
export const EXAMPLE_NODE = '!a3f2c19e';

export const newStep = (channel: string): RuleStep => ({ kind: 'send', text: '', channel, node: '' });

export function initialRule(): RuleState {
  return {
    trigger: 'message',
    channel: '1',
    containing: '',
    from: '',
    node: '',
    silentFor: '2h',
    battery: 30,
    dailyTime: '20:00',
    interval: '30m',
    steps: [newStep('1')],
  };
}

// A user's text between double quotes, its own double quotes made single.
export const quoted = (text: string) => `"${text.replaceAll('"', "'")}"`;

const aboutMessages = (t: TriggerKind) => t === 'message' || t === 'direct';

function messageParts(r: RuleState): string {
  let out = '';
  if (r.containing !== '') out += ` contains ${quoted(r.containing)}`;
  if (r.from !== '') out += ` from ${r.from}`;
  return out;
}

export function triggerLine(r: RuleState): string {
  const node = r.node || EXAMPLE_NODE;
  switch (r.trigger) {
    case 'message':
      return `when message on channel ${r.channel}${messageParts(r)}`;
    case 'direct':
      return `when direct message${messageParts(r)}`;
    case 'silent':
      return `when node ${node} silent for ${r.silentFor}`;
    case 'battery':
      return `when battery of ${node} below ${r.battery}`;
    case 'appears':
      return r.node ? `when node ${r.node} appears` : 'when a new node appears';
    case 'daily':
      return `every day at ${r.dailyTime}`;
    case 'interval':
      return `every ${r.interval}`;
    case 'connected':
      return 'when connected';
  }
}

export function stepLine(s: RuleStep): string {
  const text = s.text || '\u2026';
  switch (s.kind) {
    case 'send':
      return `meshtastic --sendtext ${quoted(text)} --ch-index ${s.channel}`;
    case 'dm':
      return `meshtastic --sendtext ${quoted(text)} --dest ${s.node || '{sender_id}'}`;
    case 'telemetry':
      return `meshtastic --request-telemetry --dest ${s.node || EXAMPLE_NODE}`;
    case 'traceroute':
      return `meshtastic --traceroute ${s.node || EXAMPLE_NODE}`;
    case 'log':
      return `log ${text}`;
  }
}

export function ruleText(r: RuleState): string {
  return [triggerLine(r), ...r.steps.map((s) => `  ${stepLine(s)}`)].join('\n') + '\n';
}

export const stepTextPlaceholder = (t: TriggerKind) =>
  aboutMessages(t) ? 'Text (you can use {sender}, {text}, {time})' : 'Text (you can use {time}, {node})';

// The empty entry of a step's node choice.
export const stepNodeEmpty = (step: StepKind, t: TriggerKind) => (step === 'dm' && aboutMessages(t) ? 'Whoever sent it' : 'Pick a node');

// Which fields a trigger and a step show.
export const TRIGGER_FIELDS: Record<TriggerKind, readonly ('channel' | 'containing' | 'from' | 'node' | 'silentFor' | 'battery' | 'dailyTime' | 'interval')[]> = {
  message: ['channel', 'containing', 'from'],
  direct: ['containing', 'from'],
  silent: ['node', 'silentFor'],
  battery: ['node', 'battery'],
  appears: ['node'],
  daily: ['dailyTime'],
  interval: ['interval'],
  connected: [],
};
export const STEP_FIELDS: Record<StepKind, readonly ('text' | 'channel' | 'node')[]> = {
  send: ['text', 'channel'],
  dm: ['text', 'node'],
  telemetry: ['node'],
  traceroute: ['node'],
  log: ['text'],
};
