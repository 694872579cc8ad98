// Every command the page calls, as one typed wrapper each; nothing else in the page names a
// command. `make test` compares the names below with the core's command table.
import type { StoredMessage, StoredNode } from './chat.svelte';
import type { Invoke, Json } from './json';
import type { ConnectTarget, HardwareEntry } from './naming';
import type { StorageStatus } from './storage.svelte';

export type DeviceEntry = Json & { kind: string; key: string };

// The firmware catalogue, as the core passes it through.
export interface Release {
  id: string;
  title: string;
  pageUrl: string | null;
  releaseNotes: string | null;
}
export interface ReleaseList {
  stable: Release[];
  alpha: Release[];
}
export interface ReleaseTarget {
  board: string;
  platform: string;
}
export interface Traceroute {
  from: number;
  to: number;
  towards: number[];
  snrTowards: number[];
  time: number;
}
export interface ConversationRow {
  conv: string;
  last: StoredMessage | null;
  unread: number;
}

export function coreApi(invoke: Invoke) {
  return {
    // the application
    appInfo: () => invoke('app_info', {}) as Promise<Json>,
    saveText: (path: string, text: string) => invoke('save_text', { path, text }),
    // devices and connections
    listDevices: () => invoke('list_devices', {}) as Promise<DeviceEntry[]>,
    reprobe: (key: string) => invoke('reprobe_device', { key }),
    mountDrive: (blockDevice: string) => invoke('mount_drive', { blockDevice }),
    scanBle: (seconds = 6) => invoke('scan_ble', { seconds }) as Promise<Json[]>,
    scanNetwork: (seconds = 4) => invoke('scan_network', { seconds }) as Promise<Json[]>,
    connect: (target: ConnectTarget) => invoke('connect', { target }),
    disconnect: () => invoke('disconnect', {}),
    snapshot: () => invoke('radio_snapshot', {}) as Promise<Json | null>,
    backupNow: () => invoke('backup_now', {}) as Promise<unknown>,
    // the storage
    storageStatus: () => invoke('storage_status', {}) as Promise<StorageStatus>,
    storageUnlock: (passphrase: string) => invoke('storage_unlock', { passphrase }),
    storageSetPassphrase: (passphrase: string | null) => invoke('storage_set_passphrase', { passphrase }),
    storageSetRetention: (days: number | null) => invoke('storage_set_retention', { days }),
    panicWipe: (resetRadio: boolean) => invoke('panic_wipe', { resetRadio }) as Promise<string[]>,
    // the history
    conversations: () => invoke('conversations', {}) as Promise<ConversationRow[]>,
    listNodes: () => invoke('list_nodes', {}) as Promise<StoredNode[]>,
    messages: (conv: string, limit: number) => invoke('messages', { conv, limit }) as Promise<StoredMessage[]>,
    searchMessages: (query: string) => invoke('search_messages', { query }) as Promise<StoredMessage[]>,
    markRead: (conv: string) => invoke('mark_read', { conv }),
    deleteConversation: (conv: string, passphrase: string | null) => invoke('delete_conversation', { conv, passphrase }),
    delivery: (packetId: number) => invoke('delivery', { packetId }) as Promise<Json>,
    // the mesh
    sendMessage: (conv: string, text: string, replyId: number | null) => invoke('send_message', { conv, text, replyId }),
    sendReaction: (conv: string, replyId: number, emoji: string) => invoke('send_reaction', { conv, replyId, emoji }),
    nodeAction: (node: number, action: string) => invoke('node_action', { node, action }),
    requestInfo: (node: number, what: 'telemetry' | 'position') => invoke('request_info', { node, what }),
    traceroute: (node: number) => invoke('traceroute', { node }) as Promise<Traceroute | null>,
    traceroutes: (node: number) => invoke('traceroutes', { node }) as Promise<Traceroute[]>,
    acceptKey: (node: number) => invoke('accept_key', { node }),
    contactShare: (node: number) => invoke('contact_share', { node }) as Promise<{ svg: string; url: string }>,
    contactParse: (url: string) => invoke('contact_parse', { url }) as Promise<Json>,
    contactAdd: (url: string, verified: boolean) => invoke('contact_add', { url, verified }),
    // the logbook and diagnostics
    logbookAdd: (lines: [string, string][]) => invoke('logbook_add', { lines }),
    diagnostics: () => invoke('diagnostics_run', {}),
    // the firmware catalogue
    hardware: () => invoke('hardware_list', {}) as Promise<HardwareEntry[]>,
    releases: () => invoke('firmware_releases', {}) as Promise<ReleaseList>,
    releaseTargets: (version: string) => invoke('release_targets', { version }) as Promise<ReleaseTarget[]>,
    fix: (id: string) => invoke('diagnostics_fix', { id }),
  };
}
export type CoreApi = ReturnType<typeof coreApi>;
