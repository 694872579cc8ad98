// Every command the page calls, as one typed wrapper each; nothing else in the page names a
// command. `make test` compares the names below with the core's command table.
import type { Invoke, Json } from './json';
import type { ConnectTarget, HardwareEntry } from './naming';
import type { Area } from './map';
import type { MapFile, RouterEntry, StorageStatus, StoredMessage, StoredNode, WaypointData, WaypointRow } from './records';
import type { SavedBackup } from './backups';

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
// One flash job's request and its answer when the job ends.
export interface FlashRequest {
  deviceKey: string;
  source: { kind: 'file'; path: string } | { kind: 'release'; version: string };
  mode: 'update' | 'full';
  backup: boolean;
  backupPassphrase?: string | null;
  board: string | null;
  architecture: string | null;
}
export interface FlashResult {
  verifiedVersion: string | null;
  note: string | null;
  backupPath: string | null;
}
export interface Traceroute {
  from: number;
  to: number;
  towards: number[];
  snrTowards: number[];
  time: number;
}
export interface BackupEntry {
  path: string;
  name: string;
  node: string;
  created: number;
  encrypted: boolean;
}
export interface ReadBackup {
  owner: string;
  channels: number;
  sections: string[];
  changes: Json[];
  cli: string[];
}
export interface FileFilter {
  name: string;
  extensions: string[];
}
export interface Finding {
  id: string;
  level: 'ok' | 'info' | 'warn' | 'problem';
  title: string;
  detail: string;
  fix: string | null;
  fixLabel: string | null;
  commands: string[];
  link: string | null;
}
export interface ConnTestPlan {
  node: number;
  packets: number;
  traceroute?: boolean;
  channel?: number | null;
}
export interface ConnTestPacket {
  packetId: number;
  to: number;
  outcome: string;
  title: string;
  ms: number | null;
  hops: number | null;
  code: string | null;
}
export interface ConnTestResult {
  node: number;
  started: number;
  trace: (Traceroute & { back: number[]; snrBack: (number | null)[] }) | null;
  traceError: string | null;
  previousRoute: number[] | null;
  packets: ConnTestPacket[];
  channelPackets: ConnTestPacket[];
  cancelled: boolean;
  findings: Finding[];
}
export interface ConversationRow {
  conv: string;
  last: StoredMessage | null;
  unread: number;
}

// The comparison of two diagnostic files: settings side by side, findings, and each sent
// message with whether it arrived (null: no telling).
export interface DiagComparison {
  mine: string;
  theirs: string;
  rows: { label: string; mine: string; theirs: string; mustMatch: boolean; same: boolean }[];
  findings: Finding[];
  messages: { direction: 'out' | 'in'; packetId: number; time: number; senderSaw: string; arrived: boolean | null }[];
}

export interface DeliveryHistoryRow {
  node: number;
  tally: { sent: number; confirmed: number; unconfirmed: number; failed: number };
  oneWay: boolean;
  days: [number, number, number][];
}

export interface WipeRequest {
  location: boolean;
  chat: boolean;
  logs: boolean;
  radioNodes: boolean;
  passphrase: string | null;
}
export interface WipeCounts {
  messages: number;
  surveys: number;
  positions: number;
}
export interface AppInfo {
  version: string;
  os: string;
  dataDir: string;
  backupsDir: string;
}

export type PositionSource = 'radio' | 'computer' | 'usb';
export interface Fix {
  source: PositionSource;
  time: number;
  lat: number;
  lon: number;
  alt: number | null;
  accuracy: number | null;
  sats: number | null;
  kind: string | null;
}
export interface SourceStatus {
  source: PositionSource;
  on: boolean;
  fix: Fix | null;
  error: string | null;
  detail: string | null;
}
export interface PositionStatus {
  sources: SourceStatus[];
  active: boolean;
  recording: string[];
}
export interface GpsPort {
  port: string;
  label: string;
  likelyGps: boolean;
}

export type SurveyKind = 'rangeTest' | 'wardrive';
export interface SurveySummary {
  id: number;
  kind: SurveyKind;
  name: string;
  started: number;
  ended: number | null;
  samples: number;
  withPosition: number;
}
export interface SurveyStatus {
  active: SurveySummary | null;
  pingSecs: number | null;
  pingsSent: number;
}
export interface SurveySample {
  time: number;
  fromNode: number;
  snr: number | null;
  rssi: number | null;
  hops: number | null;
  port: number | null;
  seq: number | null;
  lat: number | null;
  lon: number | null;
  alt: number | null;
  accuracy: number | null;
  source: PositionSource | null;
  distance: number | null;
}

export interface LogbookStatus {
  enabled: boolean;
  chunks: { id: number; start: number; bytes: number }[];
  error: string | null;
}
export interface RawPacket {
  to: number;
  channel: number;
  port: number;
  encoding: 'text' | 'hex' | 'base64';
  payload: string;
  wantAck: boolean;
  wantResponse: boolean;
  hopLimit: number | null;
}
export interface TelemetryNode {
  num: number;
  count: number;
  latest: number;
}
export interface TelemetryEntry {
  time: number;
  data: Json;
}
export interface PacketStats {
  since?: number;
  total: number;
  encrypted: number;
  viaMqtt: number;
  byPort: Record<string, number>;
  perMinute: [number, number][];
}

// A stored script, as the script commands carry it.
export interface ScriptDef {
  id: string;
  name: string;
  source: string;
  enabled: boolean;
  background: boolean | null;
  perms: { settings: boolean; danger: boolean };
  sendIntervalSecs: number;
  updated: number;
}
export type ScriptState = 'listening' | 'running' | 'idle' | 'error';
export interface ScriptStatus {
  id: string;
  state: ScriptState;
  error?: string | null;
  triggers: string[];
}
// A line of output: a running script's carries its id and time; check and command lines don't.
export interface OutputLine {
  level: 'info' | 'did' | 'warn' | 'error' | 'cmd';
  text: string;
  script?: string;
  time?: number;
}

export function coreApi(invoke: Invoke) {
  return {
    // the application
    appInfo: () => invoke('app_info', {}) as Promise<AppInfo>,
    saveText: (path: string, text: string) => invoke('save_text', { path, text }),
    traySet: (on: boolean) => invoke('tray_set', { on }) as Promise<boolean>,
    radioSetNoNodes: (on: boolean) => invoke('radio_set_no_nodes', { on }),
    // devices and connections
    listDevices: () => invoke('list_devices', {}) as Promise<DeviceEntry[]>,
    reprobe: (key: string) => invoke('reprobe_device', { key }),
    mountDrive: (blockDevice: string) => invoke('mount_drive', { blockDevice }),
    scanBle: (seconds = 6) => invoke('scan_ble', { seconds }) as Promise<Json[]>,
    scanNetwork: (seconds = 4) => invoke('scan_network', { seconds }) as Promise<Json[]>,
    connect: (target: ConnectTarget) => invoke('connect', { target }),
    disconnect: () => invoke('disconnect', {}),
    snapshot: () => invoke('radio_snapshot', {}) as Promise<Json | null>,
    backupNow: (passphrase: string | null = null) => invoke('backup_now', { passphrase }) as Promise<SavedBackup>,
    listBackups: () => invoke('list_backups', {}) as Promise<BackupEntry[]>,
    deleteBackup: (name: string) => invoke('delete_backup', { name }),
    exportConfig: (path: string, format: 'yaml' | 'binary', passphrase: string | null) =>
      invoke('export_config', { path, format, passphrase }),
    readBackup: (path: string, passphrase: string | null, dest: number | null) =>
      invoke('read_backup', { path, passphrase, dest }) as Promise<ReadBackup>,
    // the storage
    storageStatus: () => invoke('storage_status', {}) as Promise<StorageStatus>,
    storageUnlock: (passphrase: string) => invoke('storage_unlock', { passphrase }),
    storageSetPassphrase: (passphrase: string | null) => invoke('storage_set_passphrase', { passphrase }),
    storageSetRetention: (days: number | null) => invoke('storage_set_retention', { days }),
    wipeData: (req: WipeRequest) => invoke('wipe_data', { req }) as Promise<WipeCounts>,
    panicWipe: (resetRadio: boolean) => invoke('panic_wipe', { resetRadio }) as Promise<string[]>,
    // the history
    conversations: () => invoke('conversations', {}) as Promise<ConversationRow[]>,
    listNodes: () => invoke('list_nodes', {}) as Promise<StoredNode[]>,
    // The newest `limit` messages, or those before the message id `before`, oldest first.
    messages: (conv: string, limit: number, before?: number) =>
      invoke('messages', before === undefined ? { conv, limit } : { conv, limit, before }) as Promise<StoredMessage[]>,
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
    // settings and channels
    applyChanges: (dest: number | null, changes: Json[]) => invoke('apply_changes', { dest, changes }) as Promise<number>,
    cliCommands: (dest: number | null, changes: Json[]) => invoke('cli_commands', { dest, changes }) as Promise<string[]>,
    readRemote: (node: number) => invoke('read_remote', { node }) as Promise<Json>,
    getExtras: (dest: number | null) => invoke('get_extras', { dest }) as Promise<{ canned: string | null; ringtone: string | null }>,
    shareChannels: (dest: number | null, index: number | null) =>
      invoke('share_channels', { dest, index }) as Promise<{ url: string; svg: string }>,
    parseChannelUrl: (url: string) => invoke('parse_channel_url', { url }) as Promise<{ add: boolean; channels: Json[]; lora: Json | null }>,
    deviceAction: (dest: number | null, action: string) => invoke('device_action', { dest, action }),
    actionCli: (dest: number | null, action: string) => invoke('action_cli', { dest, action }) as Promise<string>,
    supportInfo: () => invoke('support_info', {}) as Promise<string>,
    // the desktop: the system browser, and its file dialogs (null when cancelled)
    openUrl: (url: string) => invoke('plugin:opener|open_url', { url }),
    openFile: (filters: FileFilter[]) => invoke('plugin:dialog|open', { filters }) as Promise<string | null>,
    saveFile: (defaultPath: string, filters: FileFilter[]) =>
      invoke('plugin:dialog|save', { defaultPath, filters }) as Promise<string | null>,
    // positions
    positionStatus: () => invoke('position_status', {}) as Promise<PositionStatus>,
    positionStopAll: () => invoke('position_stop_all', {}) as Promise<PositionStatus>,
    positionPush: (fix: Fix) => invoke('position_push', { fix }),
    positionError: (source: PositionSource, error: string) => invoke('position_error', { source, error }),
    positionSet: (source: PositionSource, on: boolean, port: string | null = null, baud: number | null = null) =>
      invoke('position_set', { source, on, port, baud }) as Promise<PositionStatus>,
    gpsPorts: () => invoke('gps_ports', {}) as Promise<GpsPort[]>,
    setWindowTitle: (title: string) => invoke('plugin:window|set_title', { title }),
    // offline maps
    mapList: () => invoke('map_list', {}) as Promise<MapFile[]>,
    mapEstimate: (area: Area, maxZoom: number) => invoke('map_estimate', { area, maxZoom }) as Promise<{ tiles: number; bytes: number }>,
    mapDownload: (area: Area, maxZoom: number, name: string) => invoke('map_download', { area, maxZoom, name }) as Promise<MapFile>,
    mapCancel: () => invoke('map_cancel', {}),
    mapImport: (path: string) => invoke('map_import', { path }) as Promise<MapFile>,
    mapDelete: (file: string) => invoke('map_delete', { file }),
    // waypoints and store-and-forward
    waypoints: () => invoke('waypoints', {}) as Promise<WaypointRow[]>,
    waypointSend: (channel: number, to: number | null, waypoint: Partial<WaypointData>) => invoke('waypoint_send', { channel, to, waypoint }),
    waypointDelete: (id: number) => invoke('waypoint_delete', { id }),
    storeForwardRouters: () => invoke('store_forward_routers', {}) as Promise<RouterEntry[]>,
    storeForwardRequest: (router: number, channel: number, minutes: number) =>
      invoke('store_forward_request', { router, channel, minutes }),
    // surveys
    surveyStart: (kind: SurveyKind, name: string, pingSecs: number | null = null) =>
      invoke('survey_start', { kind, name, pingSecs }) as Promise<SurveySummary>,
    surveyStop: () => invoke('survey_stop', {}) as Promise<SurveyStatus>,
    surveyStatus: () => invoke('survey_status', {}) as Promise<SurveyStatus>,
    surveysList: () => invoke('surveys_list', {}) as Promise<SurveySummary[]>,
    surveySamples: (id: number) => invoke('survey_samples', { id }) as Promise<SurveySample[]>,
    surveyRename: (id: number, name: string) => invoke('survey_rename', { id, name }),
    surveyDelete: (id: number) => invoke('survey_delete', { id }),
    surveyExport: (id: number, format: 'csv' | 'gpx' | 'kml') => invoke('survey_export', { id, format }) as Promise<string>,
    // the logbook and diagnostics
    logbookAdd: (lines: [string, string][]) => invoke('logbook_add', { lines }),
    logbookStatus: () => invoke('logbook_status', {}) as Promise<LogbookStatus>,
    logbookSet: (enabled: boolean) => invoke('logbook_set', { enabled }) as Promise<LogbookStatus>,
    logbookRead: (id: number) => invoke('logbook_read', { id }) as Promise<{ t: number; source: string; text: string }[]>,
    logbookDelete: (id: number | null) => invoke('logbook_delete', { id }) as Promise<LogbookStatus>,
    // raw packets and the serial monitor
    sendRawPacket: (packet: RawPacket) => invoke('send_raw_packet', { packet }) as Promise<number>,
    serialMonitorStart: (port: string, baud: number) => invoke('serial_monitor_start', { port, baud }),
    serialMonitorStop: () => invoke('serial_monitor_stop', {}),
    serialMonitorWrite: (text: string, newline: 'lf' | 'crlf' | 'none') => invoke('serial_monitor_write', { text, newline }),
    // remote GPIO
    gpioReady: () => invoke('gpio_ready', {}),
    // The mask goes as decimal digits: a JSON number past 2^53 loses the high pins' bits.
    gpioRead: (node: number, mask: bigint) => invoke('gpio_read', { node, mask: mask.toString() }) as Promise<number>,
    gpioWrite: (node: number, pin: number, value: 0 | 1) => invoke('gpio_write', { node, pin, value }),
    // telemetry and packet statistics
    telemetryNodes: () => invoke('telemetry_nodes', {}) as Promise<TelemetryNode[]>,
    telemetry: (node: number, since: number) => invoke('telemetry', { node, since }) as Promise<TelemetryEntry[]>,
    packetStats: () => invoke('packet_stats', {}) as Promise<PacketStats>,
    diagnostics: () => invoke('diagnostics_run', {}) as Promise<Finding[]>,
    // scripts and command lines
    scriptsList: () => invoke('scripts_list', {}) as Promise<ScriptDef[]>,
    scriptsStatus: () => invoke('scripts_status', {}) as Promise<ScriptStatus[]>,
    scriptSave: (script: ScriptDef) => invoke('script_save', { script }) as Promise<ScriptDef>,
    scriptDelete: (id: string) => invoke('script_delete', { id }),
    scriptStart: (id: string, enabled: boolean, background: boolean | null) => invoke('script_start', { id, enabled, background }),
    scriptStop: (id: string) => invoke('script_stop', { id }),
    scriptLogs: (id: string) => invoke('script_logs', { id }) as Promise<OutputLine[]>,
    scriptDryRun: (source: string, perms: ScriptDef['perms']) => invoke('script_dry_run', { source, perms }) as Promise<OutputLine[]>,
    runCommand: (line: string, dryRun: boolean) => invoke('run_command', { line, dryRun }) as Promise<OutputLine[]>,
    // the firmware catalogue
    hardware: () => invoke('hardware_list', {}) as Promise<HardwareEntry[]>,
    releases: () => invoke('firmware_releases', {}) as Promise<ReleaseList>,
    releaseTargets: (version: string) => invoke('release_targets', { version }) as Promise<ReleaseTarget[]>,
    // the flash job: "flash" events while it runs, the outcome when it ends
    flashStart: (req: FlashRequest) => invoke('flash_start', { req }) as Promise<FlashResult>,
    fix: (id: string) => invoke('diagnostics_fix', { id }) as Promise<string>,
    radioChecks: () => invoke('radio_checks', {}) as Promise<Finding[]>,
    nodeChecks: (node: number) => invoke('node_checks', { node }) as Promise<Finding[]>,
    deliveryHistory: (days: number) => invoke('delivery_history', { days }) as Promise<DeliveryHistoryRow[]>,
    exchangeKeys: (node: number) => invoke('exchange_keys', { node }) as Promise<boolean>,
    diagExport: (node: number, days: number, path: string) => invoke('diag_export', { node, days, path }),
    diagCompare: (path: string) => invoke('diag_compare', { path }) as Promise<DiagComparison>,
    connectionTest: (plan: ConnTestPlan) => invoke('connection_test', { plan }) as Promise<ConnTestResult>,
    connectionTestCancel: () => invoke('connection_test_cancel', {}),
  };
}
export type CoreApi = ReturnType<typeof coreApi>;
