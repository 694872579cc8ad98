// The page's only way to the core: invoke a named command with one JSON object of camelCase
// arguments, and listen to named events. Inside the desktop window the shell's bridge carries
// them; in a plain browser (the development host) a WebSocket to the page's own origin does.

export type EventHandler = (payload: unknown) => void;

export interface Transport {
  invoke(name: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: EventHandler): () => void;
}

// What the desktop shell installs before the page's scripts run.
export interface DesktopBridge {
  invoke(name: string, argsJson: string): Promise<string>;
  listen(event: string, handler: (payloadJson: string) => void): () => void;
}

declare global {
  interface Window {
    __VANTREL_IPC__?: DesktopBridge;
  }
}

// Failures reach callers as the core's text unchanged.
export class CommandError extends Error {}

// Events of a burst (a radio's node table arrives as thousands) are handed on together, once
// per EVENT_BATCH_MS, so the stores change and the page redraws once per batch instead of once
// per event. The first EVENT_BURST events of a window go at once, so everyday traffic waits for
// nothing. An answer hands on what waits first: no answer overtakes an event sent before it.
export const EVENT_BATCH_MS = 16;
export const EVENT_BURST = 8;

function eventQueue() {
  let waiting: (() => void)[] = [];
  let timer: ReturnType<typeof setTimeout> | null = null;
  let passed = 0; // events handed on at once in this window
  const flush = () => {
    const batch = waiting;
    waiting = [];
    for (const run of batch) run();
  };
  const close = () => {
    timer = null;
    passed = 0;
    if (!waiting.length) return;
    flush();
    passed = EVENT_BURST;
    timer = setTimeout(close, EVENT_BATCH_MS);
  };
  return {
    push(run: () => void) {
      timer ??= setTimeout(close, EVENT_BATCH_MS);
      if (passed < EVENT_BURST && !waiting.length) {
        passed++;
        run();
      } else waiting.push(run);
    },
    flush,
  };
}

export function desktopTransport(bridge: DesktopBridge): Transport {
  const events = eventQueue();
  return {
    async invoke(name, args) {
      let text: string;
      try {
        text = await bridge.invoke(name, JSON.stringify(args));
      } catch (e) {
        events.flush();
        throw new CommandError(e instanceof Error ? e.message : String(e));
      }
      events.flush();
      return JSON.parse(text);
    },
    listen(event, handler) {
      let listening = true;
      const stop = bridge.listen(event, (json) => events.push(() => listening && handler(JSON.parse(json))));
      return () => {
        listening = false;
        stop();
      };
    },
  };
}

interface SocketLike {
  readyState: number;
  send(data: string): void;
  addEventListener(type: string, fn: (ev: { data?: unknown }) => void): void;
}

// Waits between attempts to reach the development host again: doubling from the first to the
// last, which then repeats.
export const RECONNECT_FIRST_MS = 250;
export const RECONNECT_MAX_MS = 8000;

const SOCKET_OPEN = 1;

// The development host's bridge: {id, cmd, args} up; {id, ok, value | error}, {event, payload}
// and an array of such events (a burst sent as one frame) down. When the socket closes, the
// calls waiting for an answer fail, calls made while it is down fail at once, and the socket is
// opened again after a growing wait; listeners stay subscribed across reconnections.
export function socketTransport(open: () => SocketLike): Transport {
  let socket: SocketLike | null = null;
  let ready: Promise<SocketLike> | null = null;
  let down = false;
  let wait = RECONNECT_FIRST_MS;
  let nextId = 1;
  const pending = new Map<number, { resolve: (v: unknown) => void; reject: (e: Error) => void }>();
  const listeners = new Map<string, Set<EventHandler>>();
  const events = eventQueue();
  const deliver = (event: string, payload: unknown) =>
    events.push(() => {
      for (const h of listeners.get(event) ?? []) h(payload);
    });

  function lost(s: SocketLike) {
    if (socket !== s) return; // a socket already given up
    socket = null;
    ready = null;
    down = true;
    for (const p of pending.values()) p.reject(new CommandError('The connection to the core closed.'));
    pending.clear();
    setTimeout(() => {
      down = false;
      // A failed attempt closes its socket, and lost() schedules the next one: the rejection
      // itself tells nothing more.
      void connect().catch(() => {});
    }, wait);
    wait = Math.min(wait * 2, RECONNECT_MAX_MS);
  }

  function connect(): Promise<SocketLike> {
    if (ready) return ready;
    ready = new Promise((resolve, reject) => {
      const s = open();
      socket = s;
      let opened = false;
      s.addEventListener('open', () => {
        if (socket !== s) return;
        opened = true;
        wait = RECONNECT_FIRST_MS;
        resolve(s);
      });
      const failed = () => {
        if (!opened) reject(new CommandError('The connection to the core failed.'));
        lost(s);
      };
      s.addEventListener('error', failed);
      s.addEventListener('close', failed);
      s.addEventListener('message', (ev) => {
        if (socket !== s) return;
        const msg = JSON.parse(String(ev.data));
        if (Array.isArray(msg)) {
          // Events sent together in one frame.
          for (const m of msg) if (typeof m?.event === 'string') deliver(m.event, m.payload);
        } else if (typeof msg.id === 'number') {
          events.flush();
          const p = pending.get(msg.id);
          if (!p) return;
          pending.delete(msg.id);
          if (msg.ok) p.resolve(msg.value);
          else p.reject(new CommandError(String(msg.error)));
        } else if (typeof msg.event === 'string') {
          deliver(msg.event, msg.payload);
        }
      });
    });
    return ready;
  }

  return {
    async invoke(name, args) {
      if (down) throw new CommandError('There is no connection to the core; it is being restored. Try again in a moment.');
      const s = await connect();
      if (socket !== s || s.readyState !== SOCKET_OPEN) throw new CommandError('The connection to the core closed.');
      const id = nextId++;
      return new Promise((resolve, reject) => {
        pending.set(id, { resolve, reject });
        s.send(JSON.stringify({ id, cmd: name, args }));
      });
    },
    listen(event, handler) {
      // A connection that fails is tried again by lost(); a listener has nothing to do with it.
      if (!down) void connect().catch(() => {});
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      set.add(handler);
      return () => set!.delete(handler);
    },
  };
}

export function pickTransport(win: Window): Transport {
  if (win.__VANTREL_IPC__) return desktopTransport(win.__VANTREL_IPC__);
  const token = new URLSearchParams(win.location.search).get('token') ?? '';
  const url = `ws://${win.location.host}/bridge?token=${encodeURIComponent(token)}`;
  return socketTransport(() => new WebSocket(url));
}

let transport: Transport | null = null;
function current(): Transport {
  if (!transport) transport = pickTransport(window);
  return transport;
}

export function invoke(name: string, args: Record<string, unknown> = {}): Promise<unknown> {
  return current().invoke(name, args);
}

export function listen(event: string, handler: EventHandler): () => void {
  return current().listen(event, handler);
}

// Whether the page runs in the program's own window (not in a browser beside the dev host).
export function inDesktopWindow(win: Window | undefined = typeof window === 'undefined' ? undefined : window): boolean {
  return !!win?.__VANTREL_IPC__;
}
