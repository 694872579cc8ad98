// Which radio the settings screen changes: the connected one (null) or a remote node read over
// the mesh. The change queue's target is the one source of truth; this adds the reading.
import type { ChangeQueue } from './changes.svelte';
import type { Events } from './api';
import { errorText, type Json } from './json';
import type { RadioStore } from './radio.svelte';

export const ASKING_TEXT = 'Asking the node for its settings\u2026';

export interface TargetDeps {
  queue: ChangeQueue;
  radio: RadioStore;
  readRemote: (node: number) => Promise<Json>;
  confirm: (text: string) => boolean | Promise<boolean>;
}

export class TargetStore {
  reading = $state(false);
  progress = $state(ASKING_TEXT);
  error = $state<string | null>(null);

  constructor(private deps: TargetDeps) {}

  get dest() {
    return this.deps.queue.dest;
  }

  // The remote node's snapshot, or the connected radio's picture.
  picture(): { config: Json; moduleConfig: Json; channels: Json[]; owner: Json | null } {
    const r = this.deps.radio;
    const dest = this.dest;
    if (dest !== null) {
      const s = r.remote[dest];
      return {
        config: s?.config ?? {},
        moduleConfig: s?.moduleConfig ?? {},
        channels: s?.channels ?? [],
        owner: s?.owner ?? r.nodes[dest]?.user ?? null,
      };
    }
    return { config: r.config, moduleConfig: r.moduleConfig, channels: r.channels, owner: r.myNode?.user ?? null };
  }

  // Nodes that could be administered: a public key, newest heard first, the own node left out.
  candidates(): Json[] {
    const own = this.deps.radio.myInfo?.myNodeNum;
    return Object.values(this.deps.radio.nodes)
      .filter((n) => n.num !== own && n.user?.publicKey)
      .sort((a, b) => (b.lastHeard ?? 0) - (a.lastHeard ?? 0));
  }

  async choose(target: number | null) {
    const q = this.deps.queue;
    if (target === q.dest) return;
    if (q.count > 0 && !(await this.deps.confirm("Discard the changes you haven't applied?"))) return;
    q.setDest(target);
    this.error = null;
    if (target !== null && !this.deps.radio.remote[target]) await this.read();
  }

  onProgress(payload: Events['remote-progress']) {
    if (this.reading) this.progress = payload.step;
  }

  async read() {
    const node = this.dest;
    if (node === null) return;
    this.reading = true;
    this.progress = ASKING_TEXT;
    this.error = null;
    try {
      const snap = await this.deps.readRemote(node);
      this.deps.radio.setRemote({ ...snap, node });
    } catch (e) {
      this.error = errorText(e);
    } finally {
      this.reading = false;
    }
  }
}
