// The radio history as the page sees it: conversations, the threads opened so far and the
// history's node rows, kept current by the core's events.
import { coreApi, type CoreApi, type Listen, type ZoziEvent } from './api';
import { channelConv, isDm } from './conv';
import { isObject, logFailure, noteFailure, type Invoke, type Json } from './json';
import { BurstTable } from './burst-table.svelte';
import { conversationTitleIn, nodeNameIn, type NodeTable } from './naming';
import type { StoredMessage, StoredNode } from './records';

/** How the core's answer begins when the radio's history is there but couldn't be opened. */
const HISTORY_OPEN_FAILED = "Couldn't open this radio's history";

export type { StoredMessage, StoredNode } from './records';

export interface ConversationEntry {
  conv: string;
  last: StoredMessage | null;
  unread: number;
}

// What the store needs of the radio store.
export interface RadioView {
  nodes: NodeTable;
  nodeTable: BurstTable<Json>;
  channels: Json[];
  config: Record<string, Json>;
}

export interface ChatDeps {
  invoke: Invoke;
  listen: Listen;
  radio: RadioView;
  nav: { view: string };
  sound?: (name: string) => void;
  // True while the user can see the page: the window has the keyboard focus and is visible.
  looking?: () => boolean;
  // Whether desktop notifications may be shown (asked once), and showing one.
  permission?: () => Promise<boolean>;
  notification?: (title: string, body: string) => void;
}

// A thread loads its newest THREAD_LIMIT messages, and older pages of as many when asked; live
// messages push the oldest out beyond what was loaded, so a busy channel doesn't grow the page.
export const THREAD_LIMIT = 300;

const isMessage = (v: unknown): v is StoredMessage => isObject(v) && typeof v.id === 'number' && typeof v.conv === 'string';

export function pageLooking(): boolean {
  if (typeof document === 'undefined') return false;
  return document.hasFocus() && document.visibilityState !== 'hidden';
}

export class ChatStore {
  conversations = $state<ConversationEntry[]>([]);
  messages = $state<Record<string, StoredMessage[]>>({});
  // Per loaded thread: whether the store may hold older messages than those loaded.
  older = $state<Record<string, boolean>>({});
  readonly nodeTable = new BurstTable<StoredNode>();
  get nodes(): Record<number, StoredNode> {
    return this.nodeTable.rows;
  }
  set nodes(rows: Record<number, StoredNode>) {
    this.nodeTable.rows = rows;
  }
  active = $state(channelConv(0));
  open = $state(false);
  /** Why the radio's history couldn't be opened, as the core says it; '' when it isn't known. */
  openError = $state('');
  notifyAllowed = $state<boolean | null>(null);

  unread = $derived(this.conversations.reduce((n, c) => n + (c.unread || 0), 0));
  // The newest arrivals in conversations other than the open one, for a screen reader to hear
  // (the open one's are told by its thread).
  elsewhere = $state<{ n: number; text: string }[]>([]);
  private elsewhereCount = 0;

  readonly api: CoreApi;
  private sound: (name: string) => void;
  private looking: () => boolean;
  private asking: Promise<boolean> | null = null;
  // Per loaded thread: how many messages it keeps (a page, plus the older pages loaded since).
  private kept: Record<string, number> = {};
  private loadingOlder: string | null = null;
  // Per node list asked for and not yet answered: the node events that came meanwhile, by node
  // (null for a removal). The core reads the list before it answers, and events of nodes written
  // after that read can reach the page before the answer does; they are put back over it.
  private since = new Set<Map<number, StoredNode | null>>();

  constructor(private deps: ChatDeps) {
    this.api = coreApi(deps.invoke);
    this.sound = deps.sound ?? (() => {});
    this.looking = deps.looking ?? pageLooking;
  }

  unreadFor(conv: string): number {
    return this.conversations.find((c) => c.conv === conv)?.unread ?? 0;
  }

  nodeName(num: number, short = false): string {
    return nodeNameIn(this.deps.radio.nodes, this.nodes, num, short);
  }

  // An ignored node's messages are neither shown nor counted; the radio drops most of them.
  ignored(num: number): boolean {
    return !!(this.deps.radio.nodes[num]?.isIgnored ?? this.nodes[num]?.info?.isIgnored);
  }

  conversationTitle(conv: string): string {
    return conversationTitleIn(conv, this.deps.radio.channels, this.deps.radio.config.lora?.modemPreset, (n) => this.nodeName(n));
  }

  init() {
    this.deps.listen('zozi', (p) => this.onEvent(p));
    // The history stays readable while its store is open (during a reconnect); the end of a
    // connection closes it, which the refresh finds.
    this.deps.listen('radio', (p) => {
      if (p.type === 'status' && (p.phase === 'disconnected' || p.phase === 'ready')) void this.refresh();
    });
    return this.refresh();
  }

  async refresh() {
    try {
      const [convs, nodes] = await Promise.all([this.api.conversations(), this.listNodesSince()]);
      this.conversations = (Array.isArray(convs) ? convs : []).filter(isObject).map((c) => ({
        conv: String(c.conv),
        last: isMessage(c.last) ? c.last : null,
        unread: Number(c.unread) || 0,
      }));
      this.nodes = nodes;
      this.open = true;
      this.openError = '';
      this.messages = {};
      await this.load(this.active);
    } catch (e) {
      const text = e instanceof Error ? e.message : String(e);
      this.openError = text.startsWith(HISTORY_OPEN_FAILED) ? text : '';
      this.open = false;
      this.conversations = [];
      this.messages = {};
      this.nodes = {};
    }
  }

  // The history's node rows by number, with the node events that came while they were asked for.
  private async listNodesSince(): Promise<Record<number, StoredNode>> {
    const since = new Map<number, StoredNode | null>();
    this.since.add(since);
    try {
      const table: Record<number, StoredNode> = {};
      for (const n of await this.api.listNodes()) table[n.num] = n;
      for (const [num, row] of since) {
        if (row) table[num] = row;
        else delete table[num];
      }
      return table;
    } finally {
      this.since.delete(since);
    }
  }

  async load(conv: string) {
    if (!this.open) return;
    try {
      const list = await this.api.messages(conv, THREAD_LIMIT);
      const page = (Array.isArray(list) ? list : []).filter(isMessage);
      this.kept[conv] = THREAD_LIMIT;
      this.older[conv] = page.length >= THREAD_LIMIT;
      this.messages[conv] = page;
    } catch (e) {
      // the thread stays empty; the list entry still shows the conversation
      noteFailure('reading the messages', e);
    }
  }

  // The page before the oldest loaded message, put in front; false when there was none.
  async loadOlder(conv: string): Promise<boolean> {
    const list = this.messages[conv];
    if (!this.open || !list?.length || !this.older[conv] || this.loadingOlder === conv) return false;
    this.loadingOlder = conv;
    try {
      const got = await this.api.messages(conv, THREAD_LIMIT, list[0].id);
      const page = (Array.isArray(got) ? got : []).filter(isMessage);
      const current = this.messages[conv];
      if (!current) return false;
      const first = current[0]?.id ?? Infinity;
      const before = page.filter((m) => m.id < first);
      this.older[conv] = page.length >= THREAD_LIMIT;
      if (!before.length) return false;
      this.kept[conv] = (this.kept[conv] ?? THREAD_LIMIT) + before.length;
      current.unshift(...before);
      return true;
    } catch (e) {
      noteFailure('reading older messages', e);
      return false;
    } finally {
      this.loadingOlder = null;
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
    this.api.markRead(conv).catch(logFailure('marking the conversation read'));
  }

  // Marks the conversation read only while the user can actually see it.
  markSeen(conv: string) {
    if (this.looking()) this.markRead(conv);
  }

  send(conv: string, text: string, replyId?: number | null) {
    return this.api.sendMessage(conv, text, replyId || null);
  }

  react(conv: string, replyId: number, emoji: string) {
    return this.api.sendReaction(conv, replyId, emoji);
  }

  async remove(conv: string, passphrase?: string | null) {
    await this.api.deleteConversation(conv, passphrase || null);
    delete this.messages[conv];
    this.conversations = this.conversations.filter((c) => c.conv !== conv);
  }

  onEvent(ev: ZoziEvent) {
    if (ev.type === 'history') void this.refresh();
    else if (ev.type === 'message') this.addMessage(ev.data);
    else if (ev.type === 'status') this.onStatus(ev.data);
    else if (ev.type === 'node') this.onNode(ev.data);
    else if (ev.type === 'nodeRemoved') {
      this.putNode(ev.data.num, null);
      this.deps.radio.nodeTable.delete(ev.data.num);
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

  // The user has seen that the node's key changed.
  clearKeyChanged(num: number) {
    const row = this.nodes[num];
    if (row?.keyChanged) this.putNode(num, { ...row, keyChanged: false });
  }

  // One node's row changed (null: removed), kept for the node lists being asked for too.
  private putNode(num: number, row: StoredNode | null) {
    for (const m of this.since) m.set(num, row);
    if (row) this.nodeTable.set(num, row);
    else this.nodeTable.delete(num);
  }

  private onNode(row: StoredNode) {
    const old = this.nodes[row.num];
    if (old && !old.keyChanged && row.keyChanged) this.sound('alert');
    this.putNode(row.num, row);
    const radio = this.deps.radio;
    radio.nodeTable.set(row.num, { ...(radio.nodes[row.num] ?? {}), ...(isObject(row.info) ? row.info : {}) });
  }

  addMessage(m: StoredMessage) {
    if (!m.outgoing && this.ignored(m.fromNode)) return;
    const list = this.messages[m.conv];
    if (list && !list.some((x) => x.id === m.id)) {
      list.push(m);
      const over = list.length - (this.kept[m.conv] ?? THREAD_LIMIT);
      if (over > 0) {
        list.splice(0, over);
        this.older[m.conv] = true;
      }
    }
    let entry = this.conversations.find((c) => c.conv === m.conv);
    if (!entry) {
      this.conversations.unshift({ conv: m.conv, last: null, unread: 0 });
      entry = this.conversations[0];
    }
    if (!m.emoji) entry.last = m;
    if (!m.outgoing && !m.emoji) {
      this.sound(isDm(m.conv) ? 'dm' : 'message');
      if (this.deps.nav.view === 'chat' && this.active === m.conv && this.looking()) {
        this.api.markRead(m.conv).catch(logFailure('marking the conversation read'));
      } else {
        entry.unread += 1;
        // Told from the frame whatever screen shows; on Chat, the open thread tells its own.
        if (m.conv !== this.active || this.deps.nav.view !== 'chat') this.elsewhere = [...this.elsewhere, { n: ++this.elsewhereCount, text: this.arrivalText(m) }].slice(-5);
        void this.notify(m);
      }
    }
    this.conversations.sort((a, b) => (b.last?.id ?? 0) - (a.last?.id ?? 0));
  }

  // "New message from <name>", and " on <channel>" for a channel's.
  arrivalText(m: StoredMessage): string {
    const from = `New message from ${this.nodeName(m.fromNode)}`;
    return isDm(m.conv) ? from : `${from} on ${this.conversationTitle(m.conv)}`;
  }

  async notify(m: StoredMessage) {
    if (this.notifyAllowed === null) {
      this.asking ??= (this.deps.permission ?? (async () => false))().catch(() => false);
      this.notifyAllowed = await this.asking;
    }
    if (!this.notifyAllowed) return;
    try {
      this.deps.notification?.('Vantrel', this.arrivalText(m));
    } catch {
      // notifications that fail are not shown
    }
  }
}
