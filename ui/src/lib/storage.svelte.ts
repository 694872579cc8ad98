import { coreApi, type CoreApi } from './api';
import type { StorageStatus } from './records';

export type { StorageStatus } from './records';
import type { Invoke } from './json';

export class StorageStore {
  storage = $state<StorageStatus | null>(null);
  hardened = $derived(this.storage?.mode === 'passphrase');
  locked = $derived(this.storage?.mode === 'passphrase' && this.storage.unlocked === false);

  private api: CoreApi;
  constructor(invoke: Invoke) {
    this.api = coreApi(invoke);
  }

  async refresh() {
    try {
      this.storage = await this.api.storageStatus();
    } catch (e) {
      this.storage = { error: e instanceof Error ? e.message : String(e) };
    }
  }

  async unlock(passphrase: string) {
    await this.api.storageUnlock(passphrase);
    await this.refresh();
  }

  async setHardened(passphrase: string | null, ...days: [] | [number | null]) {
    await this.api.storageSetPassphrase(passphrase);
    if (days.length > 0) await this.api.storageSetRetention(days[0] ?? null);
    await this.refresh();
  }

  async setRetention(days: number | null) {
    await this.api.storageSetRetention(days);
    await this.refresh();
  }
}
