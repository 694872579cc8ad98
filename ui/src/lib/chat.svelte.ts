// The radio history as the page sees it: conversations, the threads opened so far and the
// history's node rows, kept current by the core's events.
import { conversationTitleIn, nodeNameIn, type NodeTable } from './naming';
import type { Json } from './radio.svelte';

export interface StoredMessage {
  id: number;
  conv: string;
  packetId: number;
  fromNode: number;
  toNode: number;
  channel?: number;
  text: string;
  time: number;
  outgoing: boolean;
  status: string;
  error: string | null;
  snr?: number | null;
  rssi?: number | null;
  hops?: number | null;
  viaMqtt?: boolean;
  pki?: boolean;
  replyId: number;
  emoji: boolean;
}
export interface StoredNode {
  num: number;
  info?: Json;
  firstSeen?: number;
  lastHeard?: number;
  keyChanged?: boolean;
  previousKey?: string | null;
}
export interface ConversationEntry {
  conv: string;
  last: StoredMessage | null;
  unread: number;
}

// What the store needs of the radio store.
export interface RadioView {
  view: string;
  nodes: NodeTable;
  channels: Json[];
  config: Record<string, Json>;
}

export interface ChatDeps {
  invoke: (name: string, args?: Record<string, unknown>) => Promise<unknown>;
  listen: (event: string, handler: (payload: unknown) => void) => void;
  radio: RadioView;
  sound?: (name: string) => void;
  // True while the user can see the page: the window has the keyboard focus and is visible.
  looking?: () => boolean;
  // Whether desktop notifications may be shown (asked once), and showing one.
  permission?: () => Promise<boolean>;
  notification?: (title: string, body: string) => void;
}

export const THREAD_LIMIT = 300;

const isObject = (v: unknown): v is Json => typeof v === 'object' && v !== null && !Array.isArray(v);
const isMessage = (v: unknown): v is StoredMessage => isObject(v) && typeof v.id === 'number' && typeof v.conv === 'string';

export function pageLooking(): boolean {
  if (typeof document === 'undefined') return false;
  return document.hasFocus() && document.visibilityState !== 'hidden';
}

export class ChatStore {
  conversations = $state<ConversationEntry[]>([]);
  messages = $state<Record<string, StoredMessage[]>>({});
  nodes = $state<Record<number, StoredNode>>({});
  active = $state('ch:0');
  open = $state(false);
  notifyAllowed = $state<boolean | null>(null);

  unread = $derived(this.conversations.reduce((n, c) => n + (c.unread || 0), 0));

  private sound: (name: string) => void;
  private looking: () => boolean;
  private asking: Promise<boolean> | null = null;

  constructor(private deps: ChatDeps) {
    this.sound = deps.sound ?? (() => {});
    this.looking = deps.looking ?? pageLooking;
  }

  unreadFor(conv: string): number {
    return this.conversations.find((c) => c.conv === conv)?.unread ?? 0;
  }

  nodeName(num: number, short = false): string {
    return nodeNameIn(this.deps.radio.nodes, this.nodes, num, short);
  }

  conversationTitle(conv: string): string {
    return conversationTitleIn(conv, this.deps.radio.channels, this.deps.radio.config.lora?.modemPreset, (n) => this.nodeName(n));
  }

  init() {
    this.deps.listen('zozi', (p) => {
      if (isObject(p) && typeof p.type === 'string') this.onEvent(p.type, p.data);
    });
    this.deps.listen('radio', (p) => {
      if (isObject(p) && p.type === 'status' && p.phase === 'disconnected') {
        this.open = false;
        this.conversations = [];
        this.messages = {};
        this.nodes = {};
      }
    });
    return this.refresh();
  }

  async refresh() {
    try {
      const [convs, nodes] = await Promise.all([this.deps.invoke('conversations', {}), this.deps.invoke('list_nodes', {})]);
      this.conversations = (Array.isArray(convs) ? convs : []).filter(isObject).map((c) => ({
        conv: String(c.conv),
        last: isMessage(c.last) ? c.last : null,
        unread: Number(c.unread) || 0,
      }));
      const table: Record<number, StoredNode> = {};
      for (const n of Array.isArray(nodes) ? nodes : []) if (isObject(n) && typeof n.num === 'number') table[n.num] = n as StoredNode;
      this.nodes = table;
      this.open = true;
      this.messages = {};
      await this.load(this.active);
    } catch {
      this.open = false;
    }
  }

  async load(conv: string) {
    if (!this.open) return;
    try {
      const list = await this.deps.invoke('messages', { conv, limit: THREAD_LIMIT });
      this.messages[conv] = (Array.isArray(list) ? list : []).filter(isMessage);
    } catch {
      // the thread stays empty; the list entry still shows the conversation
    }
  }

  async select(conv: string) {
    this.active = conv;
    if (!this.messages[conv]) await this.load(conv);
    this.markRead(conv);
  }

  markRead(conv: string) {
    const entry = this.conversations.find((c) => c.conv === conv);
    if (!entry || !(entry.unread > 0)) return;
    entry.unread = 0;
    this.deps.invoke('mark_read', { conv }).catch(() => {});
  }

  // Marks the conversation read only while the user can actually see it.
  markSeen(conv: string) {
    if (this.looking()) this.markRead(conv);
  }

  send(conv: string, text: string, replyId?: number | null) {
    return this.deps.invoke('send_message', { conv, text, replyId: replyId || null });
  }

  react(conv: string, replyId: number, emoji: string) {
    return this.deps.invoke('send_reaction', { conv, replyId, emoji });
  }

  async remove(conv: string, passphrase?: string | null) {
    await this.deps.invoke('delete_conversation', { conv, passphrase: passphrase || null });
    delete this.messages[conv];
    this.conversations = this.conversations.filter((c) => c.conv !== conv);
  }

  onEvent(type: string, data: unknown) {
    if (type === 'history') void this.refresh();
    else if (type === 'message') {
      if (isMessage(data)) this.addMessage(data);
    } else if (type === 'status') {
      if (isMessage(data)) this.onStatus(data);
    } else if (type === 'node') {
      if (isObject(data) && typeof data.num === 'number') this.onNode(data as StoredNode);
    } else if (type === 'nodeRemoved') {
      if (isObject(data) && typeof data.num === 'number') {
        delete this.nodes[data.num];
        delete this.deps.radio.nodes[data.num];
      }
    }
  }

  private onStatus(m: StoredMessage) {
    const list = this.messages[m.conv];
    const at = list ? list.findIndex((x) => x.id === m.id) : -1;
    const before = at >= 0 ? list![at].status : 'sending';
    if (at >= 0) list![at] = m;
    const entry = this.conversations.find((c) => c.conv === m.conv);
    if (entry?.last?.id === m.id) entry.last = m;
    if (m.outgoing && m.status === 'failed' && before !== 'failed') this.sound('error');
    else if (m.outgoing && before === 'sending' && (m.status === 'sent' || m.status === 'delivered')) this.sound('sent');
  }

  private onNode(row: StoredNode) {
    const old = this.nodes[row.num];
    if (old && !old.keyChanged && row.keyChanged) this.sound('alert');
    this.nodes[row.num] = row;
    const radioNodes = this.deps.radio.nodes;
    radioNodes[row.num] = { ...(radioNodes[row.num] ?? {}), ...(isObject(row.info) ? row.info : {}) };
  }

  addMessage(m: StoredMessage) {
    const list = this.messages[m.conv];
    if (list && !list.some((x) => x.id === m.id)) list.push(m);
    let entry = this.conversations.find((c) => c.conv === m.conv);
    if (!entry) {
      this.conversations.unshift({ conv: m.conv, last: null, unread: 0 });
      entry = this.conversations[0];
    }
    if (!m.emoji) entry.last = m;
    if (!m.outgoing && !m.emoji) {
      this.sound(m.conv.startsWith('dm:') ? 'dm' : 'message');
      if (this.deps.radio.view === 'chat' && this.active === m.conv && this.looking()) {
        this.deps.invoke('mark_read', { conv: m.conv }).catch(() => {});
      } else {
        entry.unread += 1;
        void this.notify(m);
      }
    }
    this.conversations.sort((a, b) => (b.last?.id ?? 0) - (a.last?.id ?? 0));
  }

  async notify(m: StoredMessage) {
    if (this.notifyAllowed === null) {
      this.asking ??= (this.deps.permission ?? (async () => false))().catch(() => false);
      this.notifyAllowed = await this.asking;
    }
    if (!this.notifyAllowed) return;
    let body = `New message from ${this.nodeName(m.fromNode)}`;
    if (m.conv.startsWith('ch:')) body += ` on ${this.conversationTitle(m.conv)}`;
    try {
      this.deps.notification?.('Vantrel', body);
    } catch {
      // notifications that fail are not shown
    }
  }
}
