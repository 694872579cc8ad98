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

export function desktopTransport(bridge: DesktopBridge): Transport {
  return {
    async invoke(name, args) {
      let text: string;
      try {
        text = await bridge.invoke(name, JSON.stringify(args));
      } catch (e) {
        throw new CommandError(e instanceof Error ? e.message : String(e));
      }
      return JSON.parse(text);
    },
    listen(event, handler) {
      return bridge.listen(event, (json) => handler(JSON.parse(json)));
    },
  };
}

interface SocketLike {
  readyState: number;
  send(data: string): void;
  addEventListener(type: string, fn: (ev: { data?: unknown }) => void): void;
}

// The development host's bridge: {id, cmd, args} up; {id, ok, value | error} and
// {event, payload} down.
export function socketTransport(open: () => SocketLike): Transport {
  let socket: SocketLike | null = null;
  let ready: Promise<SocketLike> | null = null;
  let nextId = 1;
  const pending = new Map<number, { resolve: (v: unknown) => void; reject: (e: Error) => void }>();
  const listeners = new Map<string, Set<EventHandler>>();

  function connect(): Promise<SocketLike> {
    if (ready) return ready;
    ready = new Promise((resolve, reject) => {
      const s = open();
      socket = s;
      s.addEventListener('open', () => resolve(s));
      s.addEventListener('error', () => reject(new CommandError('The connection to the core failed.')));
      s.addEventListener('close', () => {
        for (const p of pending.values()) p.reject(new CommandError('The connection to the core closed.'));
        pending.clear();
      });
      s.addEventListener('message', (ev) => {
        const msg = JSON.parse(String(ev.data));
        if (typeof msg.id === 'number') {
          const p = pending.get(msg.id);
          if (!p) return;
          pending.delete(msg.id);
          if (msg.ok) p.resolve(msg.value);
          else p.reject(new CommandError(String(msg.error)));
        } else if (typeof msg.event === 'string') {
          for (const h of listeners.get(msg.event) ?? []) h(msg.payload);
        }
      });
    });
    return ready;
  }

  return {
    async invoke(name, args) {
      const s = await connect();
      const id = nextId++;
      return new Promise((resolve, reject) => {
        pending.set(id, { resolve, reject });
        s.send(JSON.stringify({ id, cmd: name, args }));
      });
    },
    listen(event, handler) {
      void connect().catch(() => {});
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
  return socketTransport(() => new WebSocket(url) as unknown as SocketLike);
}

let transport: Transport | null = null;
function current(): Transport {
  if (!transport) transport = pickTransport(window);
  return transport;
}

export function invoke<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  return current().invoke(name, args) as Promise<T>;
}

export function listen(event: string, handler: EventHandler): () => void {
  return current().listen(event, handler);
}
