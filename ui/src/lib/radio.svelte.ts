// The page's picture of the connection: the screen shown, the devices the core sees, the
// connection phase and a mirror of the connected radio, plus the in-page log.
import { coreApi, type CoreApi, type DeviceEntry, type Listen, type Phase, type RadioEvent } from './api';
import { BurstTable } from './burst-table.svelte';
import { errorText, isObject, type Invoke, type Json } from './json';
import { targetLabel, type ConnectTarget, type HardwareEntry } from './naming';

export type { Phase } from './api';
export interface LogEntry {
  t: number;
  source: string;
  text: string;
}
export type { DeviceEntry } from './api';

export const LOG_LIMIT = 5000;
export const LOG_SEND_MS = 3000;

// The detail of the status event that opens a reconnect window.
export const RECONNECTING_TEXT = 'Connection lost; reconnecting\u2026';

export interface RadioDeps {
  invoke: Invoke;
  listen: Listen;
  now?: () => number;
  sound?: (name: string) => void;
}

export { errorText };

export class RadioStore {
  devices = $state<DeviceEntry[]>([]);
  hardware = $state<HardwareEntry[]>([]);
  phase = $state<Phase>('disconnected');
  target = $state<ConnectTarget | null>(null);
  lastError = $state<string | null>(null);
  // A lost link being reopened by the core: its reason, and how many times the link was lost
  // since the user connected.
  reconnecting = $state<string | null>(null);
  losses = $state(0);
  myInfo = $state<Json | null>(null);
  metadata = $state<Json | null>(null);
  readonly nodeTable = new BurstTable<Json>();
  get nodes(): Record<number, Json> {
    return this.nodeTable.rows;
  }
  set nodes(rows: Record<number, Json>) {
    this.nodeTable.rows = rows;
  }
  channels = $state<Json[]>([]);
  config = $state<Record<string, Json>>({});
  moduleConfig = $state<Record<string, Json>>({});
  log = $state<LogEntry[]>([]);
  keepLogs = $state(false);
  remote = $state<Record<number, Json>>({});

  myNode = $derived.by(() => {
    const num = this.myInfo?.myNodeNum;
    return typeof num === 'number' ? (this.nodes[num] ?? null) : null;
  });
  connected = $derived(this.phase === 'ready');
  // Other radios in the node table: the own one is not counted as heard.
  heardCount = $derived(Object.keys(this.nodes).filter((n) => Number(n) !== this.myInfo?.myNodeNum).length);

  readonly api: CoreApi;
  private unsaved: [string, string][] = [];
  private saver: ReturnType<typeof setTimeout> | null = null;
  private now: () => number;
  private sound: (name: string) => void;

  constructor(private deps: RadioDeps) {
    this.api = coreApi(deps.invoke);
    this.now = deps.now ?? Date.now;
    this.sound = deps.sound ?? (() => {});
  }

  async init() {
    const { listen } = this.deps;
    listen('devices', (p) => (this.devices = p));
    listen('radio', (p) => this.onRadio(p));
    // A step's progress repeats its message with each new percentage: the log keeps it once.
    let lastFlash = '';
    listen('flash', (p) => {
      const line = `[${p.stage}] ${p.message}`;
      if (line === lastFlash) return;
      lastFlash = line;
      this.addLog('flash', line);
      if (p.stage === 'error') this.sound('error');
    });
    try {
      this.devices = await this.api.listDevices();
      const snap = await this.api.snapshot();
      if (snap.target && snap.snapshot.complete === true) {
        this.target = snap.target;
        this.phase = 'ready';
        this.loadSnapshot(snap.snapshot);
      }
    } catch (e) {
      // init ends here; the events keep the device list and the connection state current
      this.addLog('app', `Reading the devices and the connection failed: ${errorText(e)}`);
    }
  }

  addLog(source: string, text: string) {
    this.log.push({ t: this.now(), source, text });
    if (this.log.length > LOG_LIMIT) this.log.splice(0, this.log.length - LOG_LIMIT);
    if (this.keepLogs && source !== 'radio') {
      this.unsaved.push([source, text]);
      if (!this.saver) {
        this.saver = setTimeout(() => {
          const lines = this.unsaved;
          this.unsaved = [];
          this.saver = null;
          // To the console, not the log: a logged failure would be saved in the logbook again.
          this.api.logbookAdd(lines).catch((e) => console.warn(`Saving log lines in the logbook failed: ${errorText(e)}`));
        }, LOG_SEND_MS);
      }
    }
  }

  reset() {
    this.myInfo = null;
    this.metadata = null;
    this.nodes = {};
    this.config = {};
    this.moduleConfig = {};
    this.channels = [];
  }

  loadSnapshot(s: Json) {
    this.myInfo = isObject(s.myInfo) ? s.myInfo : null;
    this.metadata = isObject(s.metadata) ? s.metadata : null;
    const nodes: Record<number, Json> = {};
    const list = Array.isArray(s.nodes) ? s.nodes : isObject(s.nodes) ? Object.values(s.nodes) : [];
    for (const n of list) if (isObject(n) && typeof n.num === 'number') nodes[n.num] = n;
    this.nodes = nodes;
    this.channels = Array.isArray(s.channels) ? s.channels.filter(isObject) : [];
    for (const c of Array.isArray(s.config) ? s.config : []) if (isObject(c)) Object.assign(this.config, c);
    for (const c of Array.isArray(s.moduleConfig) ? s.moduleConfig : []) if (isObject(c)) Object.assign(this.moduleConfig, c);
  }

  onRadio(ev: RadioEvent) {
    if (ev.type === 'log') return this.addLog('radio', ev.line);
    if (ev.type === 'sent') return;
    if (ev.type === 'status') return this.onStatus(ev);
    const msg = ev.msg;
    if (!isObject(msg)) return;
    if (isObject(msg.myInfo)) this.myInfo = msg.myInfo;
    else if (isObject(msg.metadata)) this.metadata = msg.metadata;
    else if (isObject(msg.nodeInfo)) {
      if (typeof msg.nodeInfo.num === 'number') this.nodeTable.set(msg.nodeInfo.num, msg.nodeInfo);
    } else if (isObject(msg.channel)) {
      const index = msg.channel.index ?? 0;
      const at = this.channels.findIndex((c) => (c.index ?? 0) === index);
      if (at >= 0) this.channels[at] = msg.channel;
      else this.channels.push(msg.channel);
    } else if (isObject(msg.config)) Object.assign(this.config, msg.config);
    else if (isObject(msg.moduleConfig)) Object.assign(this.moduleConfig, msg.moduleConfig);
  }

  private onStatus(ev: Extract<RadioEvent, { type: 'status' }>) {
    const phase = ev.phase;
    const wasReady = this.phase === 'ready';
    const target = ev.target;
    const detail = ev.detail !== '' ? ev.detail : null;
    const lost = phase === 'connecting' && detail === RECONNECTING_TEXT;
    if (phase === 'ready' && !wasReady) this.sound('connect');
    if (phase !== 'ready' && wasReady) this.sound('disconnect');
    // A reconnect keeps the last picture of the radio until the reopened link replaces it.
    if (phase === 'connecting' && !lost) {
      this.reset();
      this.losses = 0;
    }
    if (lost) {
      this.reconnecting = detail;
      this.losses += 1;
    } else if (phase === 'ready' || phase === 'disconnected') {
      this.reconnecting = null;
    }
    this.phase = phase;
    this.target = phase === 'disconnected' ? null : target;
    this.lastError = phase === 'disconnected' ? detail : null;
    const label = targetLabel(target);
    const line = lost
      ? `${detail} (${label})`
      : {
          connecting: `Connecting to ${label}`,
          configuring: "Loading the radio's settings",
          ready: `Connected to ${label}`,
          disconnected: detail ? `Disconnected: ${detail}` : 'Disconnected',
        }[phase];
    this.addLog('app', line);
  }

  async connect(target: ConnectTarget) {
    this.lastError = null;
    try {
      await this.api.connect(target);
    } catch (e) {
      this.lastError = errorText(e);
    }
  }

  disconnect() {
    return this.api.disconnect().catch((e) => {
      this.lastError = errorText(e);
    });
  }

  // Reopens the lost link now instead of waiting for the core's next attempt.
  retryNow() {
    if (this.target) return this.connect(this.target);
  }

  setRemote(r: Json) {
    const merge = (list: unknown) => Object.assign({}, ...(Array.isArray(list) ? list.filter(isObject) : []));
    this.remote[r.node] = {
      node: r.node,
      owner: r.owner,
      metadata: r.metadata,
      config: merge(r.config),
      moduleConfig: merge(r.moduleConfig),
      channels: Array.isArray(r.channels) ? r.channels : [],
    };
  }
}
