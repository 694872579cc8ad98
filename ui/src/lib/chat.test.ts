import { describe, expect, it } from 'vitest';
import { typedListen } from './api';
import { BurstTable } from './burst-table.svelte';
import { ChatStore, THREAD_LIMIT, type StoredMessage } from './chat.svelte';

const msg = (over: Partial<StoredMessage>): StoredMessage => ({
  id: 1, conv: 'ch:0', packetId: 11, fromNode: 0x1234, toNode: 0xffffffff, text: 'hi', time: 1000,
  outgoing: false, status: 'sent', error: null, replyId: 0, emoji: false, ...over,
});

function makeChat(opts: { view?: string; looking?: boolean; allowed?: boolean; answers?: Record<string, (a: any) => unknown> } = {}) {
  const calls: [string, any][] = [];
  const sounds: string[] = [];
  const shown: string[] = [];
  const handlers: Record<string, (p: unknown) => void> = {};
  const nodeTable = new BurstTable<any>();
  const radio = {
    nodeTable,
    get nodes() {
      return nodeTable.rows;
    },
    channels: [],
    config: {},
  };
  const nav = { view: opts.view ?? 'chat' };
  let asked = 0;
  const looking = { value: opts.looking ?? true };
  const answers: Record<string, (a: any) => unknown> = {
    conversations: () => [],
    list_nodes: () => [],
    messages: () => [],
    mark_read: () => null,
    ...opts.answers,
  };
  const chat = new ChatStore({
    invoke: async (name, args) => {
      calls.push([name, args]);
      const a = answers[name];
      if (!a) throw new Error(`Command ${name} not found`);
      return a(args);
    },
    listen: typedListen((ev, h) => ((handlers[ev] = h), () => {})),
    radio,
    nav,
    sound: (s) => sounds.push(s),
    looking: () => looking.value,
    permission: async () => {
      asked++;
      return opts.allowed ?? true;
    },
    notification: (_t, body) => shown.push(body),
  });
  return { chat, calls, sounds, shown, handlers, radio, looking, asked: () => asked };
}
const tick = () => new Promise((r) => setTimeout(r, 0));

describe('incoming messages and unread counts', () => {
  // Whether the user is looking decides between marking read on the core and counting unread.
  // A message outside the open conversation, or any while another screen shows, is told as news
  // from elsewhere (on Chat the open one's thread tells its own).
  it.each([
    { name: 'looking at the active channel', view: 'chat', active: 'ch:0', looking: true, marked: true, unread: 0, elsewhere: 0 },
    { name: 'window without focus', view: 'chat', active: 'ch:0', looking: false, marked: false, unread: 1, elsewhere: 0 },
    { name: 'another view', view: 'nodes', active: 'ch:0', looking: true, marked: false, unread: 1, elsewhere: 1 },
    { name: 'another conversation', view: 'chat', active: 'ch:1', looking: true, marked: false, unread: 1, elsewhere: 1 },
  ])('$name', async ({ view, active, looking, marked, unread, elsewhere }) => {
    const t = makeChat({ view, looking });
    await t.chat.refresh();
    t.chat.active = active;
    t.chat.addMessage(msg({ id: 5 }));
    await tick();
    expect(t.calls.some(([n]) => n === 'mark_read')).toBe(marked);
    expect(t.chat.unreadFor('ch:0')).toBe(unread);
    expect(t.sounds).toEqual(['message']);
    expect(t.shown.length).toBe(unread);
    expect(t.chat.elsewhere.map((l) => l.text)).toEqual(elsewhere ? ['New message from !00001234 on LongFast'] : []);
  });

  it('a message for an unknown conversation creates its entry and the newest sorts first', async () => {
    const t = makeChat({ view: 'nodes', answers: { conversations: () => [{ conv: 'ch:0', last: msg({ id: 3 }), unread: 0 }] } });
    await t.chat.refresh();
    t.chat.addMessage(msg({ id: 9, conv: 'dm:77', fromNode: 77, toNode: 1 }));
    expect(t.chat.conversations.map((c) => [c.conv, c.unread])).toEqual([['dm:77', 1], ['ch:0', 0]]);
    expect(t.chat.unread).toBe(1);
    expect(t.sounds).toEqual(['dm']);
  });

  it('a reaction is no preview, no unread, no sound, no notification', async () => {
    const t = makeChat({ view: 'nodes', answers: { conversations: () => [{ conv: 'ch:0', last: msg({ id: 3 }), unread: 0 }] } });
    await t.chat.refresh();
    t.chat.addMessage(msg({ id: 4, emoji: true, text: '👍', replyId: 11 }));
    await tick();
    expect(t.chat.conversations[0].last?.id).toBe(3);
    expect(t.chat.unread).toBe(0);
    expect(t.sounds).toEqual([]);
    expect(t.shown).toEqual([]);
  });

  it('the automatic read mark waits for focus; an explicit one does not', async () => {
    const t = makeChat({ answers: { conversations: () => [{ conv: 'ch:0', last: msg({ id: 3 }), unread: 2 }] } });
    t.looking.value = false;
    await t.chat.refresh();
    t.chat.markSeen('ch:0');
    expect(t.chat.unreadFor('ch:0')).toBe(2);
    t.looking.value = true;
    t.chat.markSeen('ch:0');
    t.chat.markSeen('ch:0');
    expect(t.chat.unreadFor('ch:0')).toBe(0);
    expect(t.calls.filter(([n]) => n === 'mark_read')).toEqual([['mark_read', { conv: 'ch:0' }]]);
  });

  it('a failed mark_read keeps the local count cleared', async () => {
    const t = makeChat({ answers: { conversations: () => [{ conv: 'ch:2', last: msg({ id: 3, conv: 'ch:2' }), unread: 4 }], mark_read: () => { throw new Error('locked'); } } });
    await t.chat.refresh();
    t.chat.markRead('ch:2');
    await tick();
    expect(t.chat.unreadFor('ch:2')).toBe(0);
  });

  it('asks for notification permission once and names the channel', async () => {
    const t = makeChat({ view: 'map' });
    t.radio.nodeTable.set(0x1234, { user: { longName: 'Hilltop', shortName: 'HT' } });
    await t.chat.refresh();
    t.chat.addMessage(msg({ id: 1 }));
    t.chat.addMessage(msg({ id: 2 }));
    await tick();
    expect(t.asked()).toBe(1);
    expect(t.shown).toEqual(['New message from Hilltop on LongFast', 'New message from Hilltop on LongFast']);
  });
});

describe('events', () => {
  it('status changes play "sent" once, then "error" once', async () => {
    const t = makeChat({ answers: { messages: () => [msg({ id: 7, outgoing: true, status: 'sending' })] } });
    await t.chat.refresh();
    for (const status of ['delivered', 'delivered', 'failed', 'failed']) t.chat.onEvent({ type: 'status', data: msg({ id: 7, outgoing: true, status }) });
    expect(t.sounds).toEqual(['sent', 'error']);
    expect(t.chat.messages['ch:0'][0].status).toBe('failed');
  });

  it('the history stays while its store is open and empties once the end of the connection closes it', async () => {
    let open = true;
    const closed = () => {
      if (!open) throw new Error("This radio's history isn't open (locked, or not connected)");
    };
    const t = makeChat({
      answers: {
        conversations: () => (closed(), [{ conv: 'ch:0', last: msg({}), unread: 1 }]),
        list_nodes: () => (closed(), [{ num: 5, info: {} }]),
        messages: () => (closed(), [msg({})]),
      },
    });
    await t.chat.init();
    t.handlers.radio({ type: 'status', phase: 'connecting', detail: 'Connection lost; reconnecting…' });
    await Promise.resolve();
    expect([t.chat.open, t.chat.unread, t.chat.messages['ch:0']?.length]).toEqual([true, 1, 1]);
    open = false;
    t.handlers.radio({ type: 'status', phase: 'disconnected' });
    await new Promise((r) => setTimeout(r, 0));
    expect([t.chat.open, t.chat.conversations, t.chat.messages, t.chat.nodes]).toEqual([false, [], {}, {}]);
    t.chat.addMessage(msg({ id: 2 }));
    expect(t.chat.messages['ch:0']).toBeUndefined();
  });

  it("an ignored node's message is neither listed nor counted", async () => {
    const t = makeChat({ view: 'nodes', answers: { conversations: () => [{ conv: 'ch:0', last: null, unread: 0 }], messages: () => [] } });
    await t.chat.refresh();
    t.radio.nodeTable.set(0x1234, { isIgnored: true });
    t.chat.addMessage(msg({ id: 7 }));
    expect([t.chat.unread, t.chat.messages['ch:0'], t.sounds]).toEqual([0, [], []]);
  });

  it('a failed refresh leaves the store closed and loads nothing', async () => {
    const t = makeChat({ answers: { conversations: () => { throw new Error("This radio's history isn't open (locked, or not connected)"); } } });
    await t.chat.refresh();
    await t.chat.select('ch:1');
    expect(t.chat.open).toBe(false);
    expect(t.calls.some(([n]) => n === 'messages')).toBe(false);
  });

  it('keeps why the history could not be opened, and forgets it once it opens', async () => {
    let why = "Couldn't open this radio's history: Its journal 0000abcd.journal is damaged";
    const t = makeChat({ answers: { conversations: () => { if (why) throw new Error(why); return []; } } });
    await t.chat.refresh();
    expect([t.chat.open, t.chat.openError]).toEqual([false, why]);
    why = "This radio's history isn't open (locked, or not connected)";
    await t.chat.refresh();
    expect(t.chat.openError).toBe('');
    why = "Couldn't open this radio's history: x";
    await t.chat.refresh();
    why = '';
    await t.chat.refresh();
    expect([t.chat.open, t.chat.openError]).toEqual([true, '']);
  });

  it('a node event with a new key change sounds the alert and merges into the radio table', async () => {
    const t = makeChat({ answers: { list_nodes: () => [{ num: 9, keyChanged: false, info: { user: { longName: 'A' } } }] } });
    await t.chat.refresh();
    t.radio.nodeTable.set(9, { num: 9, snr: 4 });
    t.chat.onEvent({ type: 'node', data: { num: 9, keyChanged: true, info: { user: { longName: 'B' } } } });
    t.chat.onEvent({ type: 'node', data: { num: 9, keyChanged: true, info: { user: { longName: 'B' } } } });
    expect(t.sounds).toEqual(['alert']);
    expect(t.radio.nodes[9]).toEqual({ num: 9, snr: 4, user: { longName: 'B' } });
    t.chat.onEvent({ type: 'nodeRemoved', data: { num: 9 } });
    expect([t.chat.nodes[9], t.radio.nodes[9]]).toEqual([undefined, undefined]);
  });

  // The core reads the node list, and events of nodes written after that read can reach the page
  // before the answer does (the answer waits for its turn while the events go on): the answer
  // is older than them, and the page must not lose them to it.
  it('node events that arrive while the node list is asked for outlive its older answer', async () => {
    let answer: (rows: unknown) => void = () => {};
    const t = makeChat({
      answers: {
        list_nodes: () => new Promise((r) => (answer = r)),
      },
    });
    const refreshed = t.chat.refresh();
    await tick();
    t.chat.onEvent({ type: 'node', data: { num: 1, lastHeard: 10 } });
    t.chat.onEvent({ type: 'node', data: { num: 2, lastHeard: 20 } });
    t.chat.onEvent({ type: 'nodeRemoved', data: { num: 3 } });
    t.chat.onEvent({ type: 'node', data: { num: 4, lastHeard: 40 } });
    t.chat.onEvent({ type: 'nodeRemoved', data: { num: 4 } });
    // The answer as the core read it: node 1 at its older state, 2 not yet written, 3 not yet removed.
    answer([{ num: 1, lastHeard: 5 }, { num: 3, lastHeard: 30 }, { num: 5, lastHeard: 50 }]);
    await refreshed;
    expect(t.chat.nodes).toEqual({ 1: { num: 1, lastHeard: 10 }, 2: { num: 2, lastHeard: 20 }, 5: { num: 5, lastHeard: 50 } });
    // Events after the answer go on as before, and a later refresh takes its own answer whole.
    t.chat.onEvent({ type: 'node', data: { num: 6, lastHeard: 60 } });
    expect(Object.keys(t.chat.nodes).map(Number)).toEqual([1, 2, 5, 6]);
    const again = t.chat.refresh();
    await tick();
    answer([{ num: 7, lastHeard: 70 }]);
    await again;
    expect(Object.keys(t.chat.nodes).map(Number)).toEqual([7]);
  });

  it('send and remove pass the arguments the core expects', async () => {
    const t = makeChat({ answers: { send_message: () => ({}), delete_conversation: () => null, conversations: () => [{ conv: 'dm:5', last: msg({ conv: 'dm:5' }), unread: 0 }] } });
    await t.chat.refresh();
    await t.chat.send('dm:5', 'hello');
    await t.chat.remove('dm:5');
    expect(t.calls.filter(([n]) => n === 'send_message' || n === 'delete_conversation')).toEqual([
      ['send_message', { conv: 'dm:5', text: 'hello', replyId: null }],
      ['delete_conversation', { conv: 'dm:5', passphrase: null }],
    ]);
    expect(t.chat.conversations).toEqual([]);
  });
});

describe('a long thread', () => {
  // The store holds messages with ids 1..total; `messages` answers its pages as the core does.
  function stored(total: number) {
    const page = ({ limit, before }: { limit: number; before?: number }) => {
      const end = Math.min(before ?? Infinity, total + 1);
      const from = Math.max(1, end - limit);
      return Array.from({ length: end - from }, (_, i) => msg({ id: from + i, packetId: from + i }));
    };
    return makeChat({ view: 'nodes', answers: { messages: page } });
  }
  const ids = (list: StoredMessage[] | undefined) => [list?.[0]?.id, list?.at(-1)?.id, list?.length];

  it('live messages push the oldest out once a loaded page is full, and an older page brings them back', async () => {
    const t = stored(THREAD_LIMIT + 50);
    await t.chat.refresh();
    expect(ids(t.chat.messages['ch:0'])).toEqual([51, THREAD_LIMIT + 50, THREAD_LIMIT]);
    expect(t.chat.older['ch:0']).toBe(true);
    for (let id = THREAD_LIMIT + 51; id <= THREAD_LIMIT + 60; id++) t.chat.addMessage(msg({ id }));
    expect(ids(t.chat.messages['ch:0'])).toEqual([61, THREAD_LIMIT + 60, THREAD_LIMIT]);

    expect(await t.chat.loadOlder('ch:0')).toBe(true);
    expect(t.calls.filter(([n]) => n === 'messages').at(-1)).toEqual(['messages', { conv: 'ch:0', limit: THREAD_LIMIT, before: 61 }]);
    expect(ids(t.chat.messages['ch:0'])).toEqual([1, THREAD_LIMIT + 60, THREAD_LIMIT + 60]);
    expect(t.chat.older['ch:0']).toBe(false);
    // What was loaded stays while live messages arrive; the thread keeps its new size.
    t.chat.addMessage(msg({ id: THREAD_LIMIT + 61 }));
    expect(ids(t.chat.messages['ch:0'])).toEqual([2, THREAD_LIMIT + 61, THREAD_LIMIT + 60]);
    expect(await t.chat.loadOlder('ch:0')).toBe(true);
    expect(await t.chat.loadOlder('ch:0')).toBe(false);
  });

  it('a thread shorter than a page asks for no older page', async () => {
    const t = stored(10);
    await t.chat.refresh();
    expect(await t.chat.loadOlder('ch:0')).toBe(false);
    expect(t.calls.filter(([n]) => n === 'messages')).toHaveLength(1);
  });
});
