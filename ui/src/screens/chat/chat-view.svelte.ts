// What the parts of the Chat screen share: the reply being written, the last error, and which
// dialog is open.
import type { StoredMessage } from '../../lib/chat.svelte';
import { errorText } from '../../lib/json';
import { chat, radio } from '../../lib/stores.svelte';

export class ChatView {
  replyTo = $state<StoredMessage | null>(null);
  error = $state('');
  report = $state<StoredMessage | null>(null);
  deleting = $state<string | null>(null);
  picking = $state(false);
  picker = $state<number | null>(null);
  highlight = $state<number | null>(null);
  // The thread follows its end while the user is near it.
  follow = $state(true);
  // Scrolls the thread to a loaded message; the thread sets it while it is shown.
  reveal: ((id: number) => void) | null = null;
  box = $state<HTMLTextAreaElement | null>(null);

  // Sending needs the radio; the history stays readable without it.
  live = $derived(radio.connected);

  async resend(m: StoredMessage) {
    this.error = '';
    try {
      await chat.send(m.conv, m.text, m.replyId || null);
    } catch (e) {
      this.error = errorText(e);
    }
  }

  async react(m: StoredMessage, emoji: string) {
    this.picker = null;
    this.error = '';
    try {
      await chat.react(chat.active, m.packetId, emoji);
    } catch (e) {
      this.error = errorText(e);
    }
  }

  startReply(m: StoredMessage) {
    this.replyTo = m;
    this.box?.focus();
  }

  openDelete(conv: string) {
    this.deleting = conv;
  }
}
