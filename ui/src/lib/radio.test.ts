import { afterEach, describe, expect, it, vi } from 'vitest';
import { typedListen, type Phase } from './api';
import { hardwareName, targetLabel, type ConnectTarget } from './naming';
import { LOG_LIMIT, RadioStore } from './radio.svelte';

const tcp = { kind: 'tcp', host: '10.0.0.5', port: 4403 } as const;
const serial = { kind: 'serial', port: '/dev/ttyUSB0' } as const;

function makeStore(answers: Record<string, (args: any) => unknown> = {}) {
  const calls: [string, unknown][] = [];
  const handlers: Record<string, (p: unknown) => void> = {};
  const sounds: string[] = [];
  const store = new RadioStore({
    invoke: async (name, args) => {
      calls.push([name, args]);
      const a = answers[name];
      if (!a) throw new Error(`Command ${name} not found`);
      return a(args);
    },
    listen: typedListen((event, h) => ((handlers[event] = h), () => {})),
    now: () => 1000,
    sound: (s) => sounds.push(s),
  });
  return { store, calls, handlers, sounds };
}

const status = (phase: Phase, target: ConnectTarget | null = tcp, detail: string | null = null) => ({ type: 'status' as const, phase, target, detail });

describe('radio events', () => {
  // Each row: the phase held before, the event, then what the store holds after it.
  it.each([
    { from: 'disconnected', ev: status('connecting'), phase: 'connecting', target: tcp, error: null, line: 'Connecting to Network · 10.0.0.5:4403', sound: [], cleared: true, reconnecting: null },
    { from: 'connecting', ev: status('configuring'), phase: 'configuring', target: tcp, error: null, line: "Loading the radio's settings", sound: [], cleared: false },
    { from: 'configuring', ev: status('ready', serial), phase: 'ready', target: serial, error: null, line: 'Connected to USB · /dev/ttyUSB0', sound: ['connect'], cleared: false },
    { from: 'ready', ev: status('configuring'), phase: 'configuring', target: tcp, error: null, line: "Loading the radio's settings", sound: ['disconnect'], cleared: false },
    { from: 'ready', ev: status('disconnected', tcp, null), phase: 'disconnected', target: null, error: null, line: 'Disconnected', sound: ['disconnect'], cleared: false },
    { from: 'connecting', ev: status('disconnected', tcp, 'Connection refused'), phase: 'disconnected', target: null, error: 'Connection refused', line: 'Disconnected: Connection refused', sound: [], cleared: false },
    // a lost link keeps the picture and says why it is reconnecting
    { from: 'ready', ev: status('connecting', tcp, 'Connection lost; reconnecting…'), phase: 'connecting', target: tcp, error: null, line: 'Connection lost; reconnecting… (Network · 10.0.0.5:4403)', sound: ['disconnect'], cleared: false, reconnecting: 'Connection lost; reconnecting…' },
  ])('$from + $ev.phase', ({ from, ev, phase, target, error, line, sound, cleared, reconnecting = null }) => {
    const { store, sounds } = makeStore();
    store.phase = from as any;
    store.lastError = 'old';
    store.myInfo = { myNodeNum: 7 };
    store.nodes = { 7: { num: 7 } };
    store.config = { lora: { region: 'EU_868' } };
    store.onRadio(ev);
    expect(store.phase).toBe(phase);
    expect(store.target).toEqual(target);
    expect(store.lastError).toBe(error);
    expect(store.log.map((l) => [l.source, l.text])).toEqual([['app', line]]);
    expect(sounds).toEqual(sound);
    expect(store.myInfo === null).toBe(cleared);
    expect(Object.keys(store.config).length === 0).toBe(cleared);
    expect(store.reconnecting).toBe(reconnecting);
  });

  it('counts the losses of one connection until the next one, and clears the reconnect when it ends', () => {
    const { store } = makeStore();
    const lost = status('connecting', tcp, 'Connection lost; reconnecting…');
    for (const ev of [status('connecting'), status('ready'), lost, status('configuring'), status('ready'), lost]) store.onRadio(ev);
    expect([store.reconnecting, store.losses]).toEqual(['Connection lost; reconnecting…', 2]);
    store.onRadio(status('disconnected', tcp, 'Connection closed'));
    expect([store.reconnecting, store.lastError]).toEqual([null, 'Connection closed']);
    store.onRadio(status('connecting'));
    expect(store.losses).toBe(0);
  });

  it('mirrors the radio picture from fromRadio messages', () => {
    const { store } = makeStore();
    const msgs = [
      { myInfo: { myNodeNum: 9 } },
      { nodeInfo: { num: 9, user: { longName: 'Base' } }, channel: { index: 3 } }, // first member decides
      { channel: { role: 'PRIMARY', settings: { name: 'a' } } },
      { channel: { index: 1, role: 'SECONDARY' } },
      { channel: { index: 0, role: 'PRIMARY', settings: { name: 'b' } } },
      { config: { lora: { region: 'US' } } },
      { config: { device: { role: 'ROUTER' } } },
      { config: { lora: { region: 'EU_868' } } },
      { moduleConfig: { mqtt: { enabled: true } } },
      { metadata: { firmwareVersion: '2.7.15.abc' } },
      { packet: { from: 1 } },
    ];
    expect(store.myNode).toBe(null);
    store.onRadio({ type: 'fromRadio', msg: msgs[0] });
    expect(store.myNode).toBe(null); // own number known, its node entry not yet
    for (const msg of msgs.slice(1)) store.onRadio({ type: 'fromRadio', msg });
    store.onRadio({ type: 'log', line: 'INFO boot' });
    store.onRadio({ type: 'sent', packet: {} });
    expect(store.myNode?.user.longName).toBe('Base');
    expect(store.channels).toEqual([{ index: 0, role: 'PRIMARY', settings: { name: 'b' } }, { index: 1, role: 'SECONDARY' }]);
    expect(store.config).toEqual({ lora: { region: 'EU_868' }, device: { role: 'ROUTER' } });
    expect(store.moduleConfig).toEqual({ mqtt: { enabled: true } });
    expect(store.metadata).toEqual({ firmwareVersion: '2.7.15.abc' });
    expect(store.log).toEqual([{ t: 1000, source: 'radio', text: 'INFO boot' }]);
  });
});

describe('log', () => {
  afterEach(() => vi.useRealTimers());

  it('keeps the newest entries up to the limit', () => {
    const { store } = makeStore();
    for (let i = 0; i <= LOG_LIMIT; i++) store.addLog('app', `line ${i}`);
    expect(store.log.length).toBe(LOG_LIMIT);
    expect(store.log[0].text).toBe('line 1');
    expect(store.log[LOG_LIMIT - 1].text).toBe(`line ${LOG_LIMIT}`);
  });

  it.each([
    { keep: false, sends: [] },
    { keep: true, sends: [[['app', 'a0'], ['flash', 'a1'], ['app', 'a2']]] },
  ])('sends to the logbook only when kept (keepLogs $keep), radio lines never', async ({ keep, sends }) => {
    vi.useFakeTimers();
    const { store, calls } = makeStore({ logbook_add: () => null });
    store.keepLogs = keep;
    store.addLog('app', 'a0');
    store.addLog('radio', 'console');
    store.addLog('flash', 'a1');
    vi.advanceTimersByTime(2999);
    store.addLog('app', 'a2');
    expect(calls).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(calls.map(([, a]) => (a as any).lines)).toEqual(sends);
    vi.advanceTimersByTime(10000);
    expect(calls.length).toBe(sends.length);
  });
});

describe('init', () => {
  const snapshot = {
    target: tcp,
    snapshot: { complete: true, myInfo: { myNodeNum: 5 }, nodes: [{ num: 5, user: { longName: 'Five' } }, { num: 6 }], channels: [], config: [{ lora: {} }, { device: {} }], moduleConfig: [], metadata: null },
  };

  it('subscribes first, then lists devices and loads a complete connection', async () => {
    const { store, calls, handlers, sounds } = makeStore({
      list_devices: () => [{ kind: 'serial', key: 'k1', port: '/dev/ttyACM0' }],
      hardware_list: () => [{ hwModelSlug: 'HELTEC_V3', displayName: 'Heltec V3 board' }],
      radio_snapshot: () => snapshot,
    });
    await store.init();
    expect(Object.keys(handlers).sort()).toEqual(['devices', 'flash', 'radio']);
    expect(calls.map(([n]) => n)).toEqual(['list_devices', 'radio_snapshot']);
    expect(store.phase).toBe('ready');
    expect(store.myNode?.user.longName).toBe('Five');
    expect(Object.keys(store.nodes)).toEqual(['5', '6']);
    expect(Object.keys(store.config)).toEqual(['lora', 'device']);
    expect(store.log).toEqual([]);
    expect(sounds).toEqual([]);
    handlers.devices([]);
    expect(store.devices).toEqual([]);
    handlers.flash({ stage: 'error', message: 'boom' });
    expect(store.log.at(-1)?.text).toBe('[error] boom');
    expect(sounds).toEqual(['error']);
  });

  it('a failed start is a line of the app log', async () => {
    const { store } = makeStore({ list_devices: () => [] });
    await store.init();
    expect(store.log.map((l) => [l.source, l.text])).toEqual([['app', 'Reading the devices and the connection failed: Command radio_snapshot not found']]);
  });

  it('logs a flash step once however often its progress repeats it', async () => {
    const { store, handlers } = makeStore({ list_devices: () => [] });
    await store.init();
    for (const percent of [10, 50, 90]) handlers.flash({ stage: 'write', message: 'Writing firmware', percent });
    handlers.flash({ stage: 'verify', message: 'Checking' });
    handlers.flash({ stage: 'write', message: 'Writing firmware', percent: 5 });
    expect(store.log.filter((l) => l.source === 'flash').map((l) => l.text)).toEqual(['[write] Writing firmware', '[verify] Checking', '[write] Writing firmware']);
  });

  it.each<{ name: string; answers: Record<string, (args: any) => unknown>; calls: string[] }>([
    { name: 'list_devices missing', answers: {}, calls: ['list_devices'] },
    { name: 'incomplete snapshot', answers: { list_devices: () => [], radio_snapshot: () => ({ ...snapshot, snapshot: { ...snapshot.snapshot, complete: false } }) }, calls: ['list_devices', 'radio_snapshot'] },
  ])('stays disconnected with $name, events still arrive', async ({ answers, calls: expected }) => {
    const { store, calls, handlers } = makeStore(answers);
    await store.init();
    expect(calls.map(([n]) => n)).toEqual(expected);
    expect(store.phase).toBe('disconnected');
    handlers.radio(status('connecting'));
    expect(store.phase).toBe('connecting');
    handlers.devices([{ kind: 'uf2Drive', key: 'd' }]);
    expect(store.devices.length).toBe(1);
  });

  it('connect keeps the phase and stores the failure text', async () => {
    const { store } = makeStore({ connect: () => { throw new Error('No such port'); } });
    store.lastError = 'earlier';
    await store.connect(serial);
    expect(store.lastError).toBe('No such port');
    expect(store.phase).toBe('disconnected');
  });
});

describe('names', () => {
  const hw = [{ hwModelSlug: 'TBEAM', displayName: 'LilyGO T-Beam' }];
  it.each([
    ['HELTEC_V3', 'Heltec V3'],
    ['T_ECHO', 'T Echo'],
    ['RAK4631', 'Rak4631'],
    ['TBEAM', 'LilyGO T-Beam'],
    ['', ''],
    [250, 'Unknown (250)'],
    [0x7fffffff, 'Unknown (2147483647)'],
  ])('hardwareName(%s) is %s', (model, name) => expect(hardwareName(model, hw)).toBe(name));

  it.each([
    [null, ''],
    [serial, 'USB · /dev/ttyUSB0'],
    [tcp, 'Network · 10.0.0.5:4403'],
    [{ kind: 'ble', id: 'AA:BB', name: 'Meshtastic_1a2b' }, 'Bluetooth · Meshtastic_1a2b'],
  ])('targetLabel %#', (t, label) => expect(targetLabel(t as any)).toBe(label));
});
