// Every command the page calls: one table of names with their arguments and answers, and one
// typed wrapper each; nothing else in the page names a command. `make test` compares the names
// and argument keys below with the core's command table. Beside it, the table of the events the
// page listens to.
import type { Invoke, Json, RawListen } from './json';
import type { ConnectTarget, HardwareEntry } from './naming';
import type { Area } from './map';
import type { MapFile, RouterEntry, StorageStatus, StoredMessage, StoredNode, WaypointData, WaypointRow } from './records';
import type { SavedBackup } from './backups';
import type { DeliveryReply } from './delivery';
import type { FlashEvent } from './flash';

// The devices the core sees, as its device list writes them: every member present, an absent
// value as null. A USB serial port, or a UF2 bootloader drive.
export type BoardFamily = 'esp32' | 'nrf52' | 'rp2040' | 'unknown';
export interface UsbDetails {
  vid: number;
  pid: number;
  serial: string | null;
  manufacturer: string | null;
  product: string | null;
  location: string | null;
}
// What the port's USB ids suggest it is; windowsDriver is always null here.
export interface BoardGuess {
  family: BoardFamily;
  bootloader: boolean;
  likelyRadio: boolean;
  bridge: string;
  windowsDriver: null;
}
// The radio's own account of itself, from a probe that got a Meshtastic answer.
export interface RadioIdentity {
  nodeNum: number;
  nodeId: string;
  longName: string;
  shortName: string;
  hwModel: string;
  pioEnv: string;
  firmware: string;
}
// The board last seen on this port, remembered from an earlier answer.
export interface KnownBoard {
  hwModel: string;
  pioEnv: string;
}
export type ProbeState =
  | { state: 'idle' }
  | { state: 'probing' }
  | { state: 'meshtastic'; identity: RadioIdentity }
  | { state: 'noAnswer' }
  | { state: 'unavailable'; reason: string; permission: boolean; busy: boolean }
  | { state: 'inUse' };
export interface SerialDevice {
  kind: 'serial';
  key: string;
  port: string;
  usb: UsbDetails | null;
  guess: BoardGuess | null;
  probe: ProbeState;
  known: KnownBoard | null;
}
export interface Uf2DriveDevice {
  kind: 'uf2Drive';
  key: string;
  mount: string | null;
  blockDevice: string | null;
  label: string;
  boardId: string;
  model: string;
  family: BoardFamily;
}
export type DeviceEntry = SerialDevice | Uf2DriveDevice;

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
// One step of a running connection test, as its "connTest" event tells it.
export type ConnTestStep =
  | { step: 'trace' }
  | { step: 'traceDone'; trace: ConnTestResult['trace']; error: string | null }
  | { step: 'packet' | 'channel'; i: number; of: number }
  | { step: 'packetDone' | 'channelDone'; i: number; packet: ConnTestPacket };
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
  /** What the wipe couldn't do as asked (a file it couldn't remove), one sentence each. */
  notes?: string[];
}
export interface AppInfo {
  version: string;
  os: string;
  // null where the window has no data folder (the development host, a failed start)
  dataDir: string | null;
  backupsDir: string | null;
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
  since: number;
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

// What `radio_snapshot` answers: the connection's target (null when none) and the radio's picture.
export interface RadioSnapshot {
  target: ConnectTarget | null;
  snapshot: Json;
}
export interface ContactCard {
  num: number;
  user: Json | null;
}

type None = Record<string, never>;
// Each command the page calls: the arguments it sends and what the core answers (null for a
// command that answers nothing but success).
export interface Commands {
  // the application
  app_info: { args: None; answer: AppInfo };
  save_text: { args: { path: string; text: string }; answer: null };
  tray_set: { args: { on: boolean }; answer: boolean };
  radio_set_no_nodes: { args: { on: boolean }; answer: null };
  // devices and connections
  list_devices: { args: None; answer: DeviceEntry[] };
  reprobe_device: { args: { key: string }; answer: null };
  mount_drive: { args: { blockDevice: string }; answer: string };
  scan_ble: { args: { seconds: number }; answer: Json[] };
  scan_network: { args: { seconds: number }; answer: Json[] };
  connect: { args: { target: ConnectTarget }; answer: null };
  disconnect: { args: None; answer: null };
  radio_snapshot: { args: None; answer: RadioSnapshot };
  backup_now: { args: { passphrase: string | null }; answer: SavedBackup };
  list_backups: { args: None; answer: BackupEntry[] };
  delete_backup: { args: { name: string }; answer: null };
  export_config: { args: { path: string; format: 'yaml' | 'binary'; passphrase: string | null }; answer: null };
  read_backup: { args: { path: string; passphrase: string | null; dest: number | null }; answer: ReadBackup };
  // the storage
  storage_status: { args: None; answer: StorageStatus };
  storage_unlock: { args: { passphrase: string }; answer: null };
  storage_set_passphrase: { args: { passphrase: string | null }; answer: null };
  storage_set_retention: { args: { days: number | null }; answer: null };
  wipe_data: { args: { req: WipeRequest }; answer: WipeCounts };
  panic_wipe: { args: { resetRadio: boolean }; answer: string[] };
  // the history
  conversations: { args: None; answer: ConversationRow[] };
  list_nodes: { args: None; answer: StoredNode[] };
  messages: { args: { conv: string; limit: number; before?: number }; answer: StoredMessage[] };
  search_messages: { args: { query: string }; answer: StoredMessage[] };
  mark_read: { args: { conv: string }; answer: null };
  delete_conversation: { args: { conv: string; passphrase: string | null }; answer: null };
  delivery: { args: { packetId: number }; answer: DeliveryReply | null };
  // the mesh
  send_message: { args: { conv: string; text: string; replyId: number | null }; answer: StoredMessage };
  send_reaction: { args: { conv: string; replyId: number; emoji: string }; answer: StoredMessage };
  node_action: { args: { node: number; action: string }; answer: null };
  request_info: { args: { node: number; what: 'telemetry' | 'position' }; answer: null };
  traceroute: { args: { node: number }; answer: Traceroute | null };
  traceroutes: { args: { node: number }; answer: Traceroute[] };
  accept_key: { args: { node: number }; answer: null };
  contact_share: { args: { node: number }; answer: { svg: string; url: string } };
  contact_parse: { args: { url: string }; answer: ContactCard };
  contact_add: { args: { url: string; verified: boolean }; answer: null };
  // settings and channels
  apply_changes: { args: { dest: number | null; changes: Json[] }; answer: number };
  // `reveal` shows the channel keys in the lines; the page leaves it out, so they stay masked
  cli_commands: { args: { dest: number | null; changes: Json[]; reveal?: boolean }; answer: string[] };
  read_remote: { args: { node: number }; answer: RemoteSettings };
  get_extras: { args: { dest: number | null }; answer: { canned: string | null; ringtone: string | null } };
  share_channels: { args: { dest: number | null; index: number | null }; answer: { url: string; svg: string } };
  parse_channel_url: { args: { url: string }; answer: { add: boolean; channels: Json[]; lora: Json | null } };
  device_action: { args: { dest: number | null; action: string }; answer: null };
  action_cli: { args: { dest: number | null; action: string }; answer: string };
  support_info: { args: None; answer: string };
  // the desktop: the system browser, the window's title, and its file dialogs (null when cancelled)
  'plugin:opener|open_url': { args: { url: string }; answer: null };
  'plugin:dialog|open': { args: { filters: FileFilter[] }; answer: string | null };
  'plugin:dialog|save': { args: { defaultPath: string; filters: FileFilter[] }; answer: string | null };
  'plugin:window|set_title': { args: { title: string }; answer: null };
  // positions
  position_status: { args: None; answer: PositionStatus };
  position_stop_all: { args: None; answer: PositionStatus };
  position_push: { args: { fix: Fix }; answer: null };
  position_error: { args: { source: PositionSource; error: string }; answer: null };
  position_set: { args: { source: PositionSource; on: boolean; port: string | null; baud: number | null }; answer: PositionStatus };
  gps_ports: { args: None; answer: GpsPort[] };
  // offline maps
  map_list: { args: None; answer: MapFile[] };
  map_estimate: { args: { area: Area; maxZoom: number }; answer: { tiles: number; bytes: number } };
  map_download: { args: { area: Area; maxZoom: number; name: string }; answer: MapFile };
  map_cancel: { args: None; answer: null };
  map_import: { args: { path: string }; answer: MapFile };
  map_delete: { args: { file: string }; answer: null };
  // waypoints and store-and-forward
  waypoints: { args: None; answer: WaypointRow[] };
  waypoint_send: { args: { channel: number; to: number | null; waypoint: Partial<WaypointData> }; answer: WaypointRow };
  waypoint_delete: { args: { id: number }; answer: null };
  store_forward_routers: { args: None; answer: RouterEntry[] };
  store_forward_request: { args: { router: number; channel: number; minutes: number }; answer: null };
  // surveys
  survey_start: { args: { kind: SurveyKind; name: string; pingSecs: number | null }; answer: SurveySummary };
  survey_stop: { args: None; answer: SurveyStatus };
  survey_status: { args: None; answer: SurveyStatus };
  surveys_list: { args: None; answer: SurveySummary[] };
  survey_samples: { args: { id: number }; answer: SurveySample[] };
  survey_rename: { args: { id: number; name: string }; answer: null };
  survey_delete: { args: { id: number }; answer: null };
  survey_export: { args: { id: number; format: 'csv' | 'gpx' | 'kml'; path: string }; answer: null };
  // the logbook
  logbook_add: { args: { lines: [string, string][] }; answer: null };
  logbook_status: { args: None; answer: LogbookStatus };
  logbook_set: { args: { enabled: boolean }; answer: LogbookStatus };
  logbook_read: { args: { id: number }; answer: { t: number; source: string; text: string }[] };
  logbook_delete: { args: { id: number | null }; answer: LogbookStatus };
  // raw packets and the serial monitor
  send_raw_packet: { args: { packet: RawPacket }; answer: number };
  serial_monitor_start: { args: { port: string; baud: number }; answer: null };
  serial_monitor_stop: { args: None; answer: null };
  serial_monitor_write: { args: { text: string; newline: 'lf' | 'crlf' | 'none' }; answer: null };
  // remote GPIO; the mask goes as decimal digits: a JSON number past 2^53 loses the high pins' bits
  gpio_ready: { args: None; answer: null };
  gpio_read: { args: { node: number; mask: string }; answer: number };
  gpio_write: { args: { node: number; pin: number; value: 0 | 1 }; answer: null };
  // telemetry and packet statistics
  telemetry_nodes: { args: None; answer: TelemetryNode[] };
  telemetry: { args: { node: number; since: number }; answer: TelemetryEntry[] };
  packet_stats: { args: None; answer: PacketStats };
  // scripts and command lines
  scripts_list: { args: None; answer: ScriptDef[] };
  scripts_status: { args: None; answer: ScriptStatus[] };
  script_save: { args: { script: ScriptDef }; answer: ScriptDef };
  script_delete: { args: { id: string }; answer: null };
  script_start: { args: { id: string; enabled: boolean; background: boolean | null }; answer: null };
  script_stop: { args: { id: string }; answer: null };
  script_logs: { args: { id: string }; answer: OutputLine[] };
  script_dry_run: { args: { source: string; perms: ScriptDef['perms'] }; answer: OutputLine[] };
  run_command: { args: { line: string; dryRun: boolean }; answer: OutputLine[] };
  // the firmware catalogue and the flash job ("flash" events while it runs, the outcome when it ends)
  hardware_list: { args: None; answer: HardwareEntry[] };
  firmware_releases: { args: None; answer: ReleaseList };
  release_targets: { args: { version: string }; answer: ReleaseTarget[] };
  flash_start: { args: { req: FlashRequest }; answer: FlashResult };
  // diagnostics
  diagnostics_run: { args: None; answer: Finding[] };
  diagnostics_fix: { args: { id: string }; answer: string };
  radio_checks: { args: None; answer: Finding[] };
  node_checks: { args: { node: number }; answer: Finding[] };
  delivery_history: { args: { days: number }; answer: DeliveryHistoryRow[] };
  exchange_keys: { args: { node: number }; answer: boolean };
  diag_export: { args: { node: number; days: number; path: string }; answer: null };
  diag_compare: { args: { path: string }; answer: DiagComparison };
  connection_test: { args: { plan: ConnTestPlan }; answer: ConnTestResult };
  connection_test_cancel: { args: None; answer: null };
}
export type CommandName = keyof Commands;
export type Answer<K extends CommandName> = Commands[K]['answer'];

export type Phase = 'disconnected' | 'connecting' | 'configuring' | 'ready';
// A "radio" event: the connection's phase, a message from the radio, a packet sent to it, a log
// line.
export type RadioEvent =
  | { type: 'status'; phase: Phase; target: ConnectTarget | null; detail: string | null }
  | { type: 'fromRadio'; msg: FromRadioItem }
  | { type: 'sent'; packet: Json }
  | { type: 'log'; line: string };
// The data of each "zozi" event type the page reads, the mesh state's {type, data}.
export interface ZoziData {
  history: HistoryChange;
  message: StoredMessage;
  status: StoredMessage;
  node: StoredNode;
  nodeRemoved: { num: number };
  waypoint: WaypointRow | { id: number; deleted: true };
  storeForward: StoreForwardEvent;
  telemetry: { num: number; time: number; data: Json };
  delivery: DeliveryReply;
  connTest: ConnTestStep;
}
export type ZoziEvent = { [T in keyof ZoziData]: { type: T; data: ZoziData[T] } }[keyof ZoziData];
export type ScriptEvent = { type: 'scriptLog'; data: OutputLine } | { type: 'scriptStatus'; data: ScriptStatus[] };
export type SurveyEvent = { type: 'surveyStatus'; data: SurveyStatus } | { type: 'surveySample'; data: { survey: number; sample: SurveySample } };
export interface MapProgress {
  phase: 'planning' | 'downloading';
  done: number;
  total: number;
}

// One item the radio sent: "id" when it is not 0, and the one member it carries under its JSON
// name, the record as the radio wrote it (readers check its shape with isObject).
export interface FromRadioItem {
  id?: number;
  packet?: unknown;
  myInfo?: unknown;
  nodeInfo?: unknown;
  config?: unknown;
  moduleConfig?: unknown;
  channel?: unknown;
  metadata?: unknown;
  [member: string]: unknown;
}
// The open history changed (opened, closed or wiped): the node whose history is open now.
export interface HistoryChange {
  node: number | null;
}
// A store-and-forward router heard from: its heartbeat or answer; "history" tells how many
// messages it holds for how long, "stats" its counters.
export interface StoreForwardEvent {
  router: number;
  kind: 'error' | 'heartbeat' | 'busy' | 'history' | 'stats';
  messages?: number;
  minutes?: number;
  stats?: unknown;
}
// A remote node's settings as this connection knows them: each section of the configuration
// and of the modules its own object, as the node answered them.
export interface RemoteSettings {
  node: number;
  owner: Json | null;
  metadata: Json | null;
  config: Json[];
  moduleConfig: Json[];
  channels: Json[];
}

// Each event the page listens to: its name and the payload the core sends with it.
export interface Events {
  devices: DeviceEntry[];
  radio: RadioEvent;
  zozi: ZoziEvent;
  flash: FlashEvent;
  script: ScriptEvent;
  survey: SurveyEvent;
  position: PositionStatus;
  mapProgress: MapProgress;
  'remote-progress': { node: number; step: string };
  // A remote node's settings as the core knows them after a write it acknowledged.
  'remote-settings': RemoteSettings;
  serialMonitor: { line: string } | { closed: string };
}
export type EventName = keyof Events;
export type Listen = <K extends EventName>(event: K, handler: (payload: Events[K]) => void) => () => void;

// The one place a raw payload becomes its table type: the core sends each event as its row
// says.
export function typedListen(raw: RawListen): Listen {
  return (event, handler) => raw(event, (payload) => handler(payload as Events[typeof event]));
}

// The one place a raw answer becomes its table type: the core answers each command as its table
// row says.
function typedInvoke(raw: Invoke) {
  return <K extends CommandName>(name: K, args: Commands[K]['args']): Promise<Answer<K>> =>
    raw(name, args) as Promise<Answer<K>>;
}

export function coreApi(raw: Invoke) {
  const invoke = typedInvoke(raw);
  return {
    // the application
    appInfo: () => invoke('app_info', {}),
    saveText: (path: string, text: string) => invoke('save_text', { path, text }),
    traySet: (on: boolean) => invoke('tray_set', { on }),
    radioSetNoNodes: (on: boolean) => invoke('radio_set_no_nodes', { on }),
    // devices and connections
    listDevices: () => invoke('list_devices', {}),
    reprobe: (key: string) => invoke('reprobe_device', { key }),
    mountDrive: (blockDevice: string) => invoke('mount_drive', { blockDevice }),
    scanBle: (seconds = 6) => invoke('scan_ble', { seconds }),
    scanNetwork: (seconds = 4) => invoke('scan_network', { seconds }),
    connect: (target: ConnectTarget) => invoke('connect', { target }),
    disconnect: () => invoke('disconnect', {}),
    snapshot: () => invoke('radio_snapshot', {}),
    backupNow: (passphrase: string | null = null) => invoke('backup_now', { passphrase }),
    listBackups: () => invoke('list_backups', {}),
    deleteBackup: (name: string) => invoke('delete_backup', { name }),
    exportConfig: (path: string, format: 'yaml' | 'binary', passphrase: string | null) =>
      invoke('export_config', { path, format, passphrase }),
    readBackup: (path: string, passphrase: string | null, dest: number | null) => invoke('read_backup', { path, passphrase, dest }),
    // the storage
    storageStatus: () => invoke('storage_status', {}),
    storageUnlock: (passphrase: string) => invoke('storage_unlock', { passphrase }),
    storageSetPassphrase: (passphrase: string | null) => invoke('storage_set_passphrase', { passphrase }),
    storageSetRetention: (days: number | null) => invoke('storage_set_retention', { days }),
    wipeData: (req: WipeRequest) => invoke('wipe_data', { req }),
    panicWipe: (resetRadio: boolean) => invoke('panic_wipe', { resetRadio }),
    // the history
    conversations: () => invoke('conversations', {}),
    listNodes: () => invoke('list_nodes', {}),
    // The newest `limit` messages, or those before the message id `before`, oldest first.
    messages: (conv: string, limit: number, before?: number) =>
      invoke('messages', before === undefined ? { conv, limit } : { conv, limit, before }),
    searchMessages: (query: string) => invoke('search_messages', { query }),
    markRead: (conv: string) => invoke('mark_read', { conv }),
    deleteConversation: (conv: string, passphrase: string | null) => invoke('delete_conversation', { conv, passphrase }),
    delivery: (packetId: number) => invoke('delivery', { packetId }),
    // the mesh
    sendMessage: (conv: string, text: string, replyId: number | null) => invoke('send_message', { conv, text, replyId }),
    sendReaction: (conv: string, replyId: number, emoji: string) => invoke('send_reaction', { conv, replyId, emoji }),
    nodeAction: (node: number, action: string) => invoke('node_action', { node, action }),
    requestInfo: (node: number, what: 'telemetry' | 'position') => invoke('request_info', { node, what }),
    traceroute: (node: number) => invoke('traceroute', { node }),
    traceroutes: (node: number) => invoke('traceroutes', { node }),
    acceptKey: (node: number) => invoke('accept_key', { node }),
    contactShare: (node: number) => invoke('contact_share', { node }),
    contactParse: (url: string) => invoke('contact_parse', { url }),
    contactAdd: (url: string, verified: boolean) => invoke('contact_add', { url, verified }),
    // settings and channels
    applyChanges: (dest: number | null, changes: Json[]) => invoke('apply_changes', { dest, changes }),
    cliCommands: (dest: number | null, changes: Json[]) => invoke('cli_commands', { dest, changes }),
    readRemote: (node: number) => invoke('read_remote', { node }),
    getExtras: (dest: number | null) => invoke('get_extras', { dest }),
    shareChannels: (dest: number | null, index: number | null) => invoke('share_channels', { dest, index }),
    parseChannelUrl: (url: string) => invoke('parse_channel_url', { url }),
    deviceAction: (dest: number | null, action: string) => invoke('device_action', { dest, action }),
    actionCli: (dest: number | null, action: string) => invoke('action_cli', { dest, action }),
    supportInfo: () => invoke('support_info', {}),
    // the desktop: the system browser, and its file dialogs (null when cancelled)
    openUrl: (url: string) => invoke('plugin:opener|open_url', { url }),
    openFile: (filters: FileFilter[]) => invoke('plugin:dialog|open', { filters }),
    saveFile: (defaultPath: string, filters: FileFilter[]) => invoke('plugin:dialog|save', { defaultPath, filters }),
    // positions
    positionStatus: () => invoke('position_status', {}),
    positionStopAll: () => invoke('position_stop_all', {}),
    positionPush: (fix: Fix) => invoke('position_push', { fix }),
    positionError: (source: PositionSource, error: string) => invoke('position_error', { source, error }),
    positionSet: (source: PositionSource, on: boolean, port: string | null = null, baud: number | null = null) =>
      invoke('position_set', { source, on, port, baud }),
    gpsPorts: () => invoke('gps_ports', {}),
    setWindowTitle: (title: string) => invoke('plugin:window|set_title', { title }),
    // offline maps
    mapList: () => invoke('map_list', {}),
    mapEstimate: (area: Area, maxZoom: number) => invoke('map_estimate', { area, maxZoom }),
    mapDownload: (area: Area, maxZoom: number, name: string) => invoke('map_download', { area, maxZoom, name }),
    mapCancel: () => invoke('map_cancel', {}),
    mapImport: (path: string) => invoke('map_import', { path }),
    mapDelete: (file: string) => invoke('map_delete', { file }),
    // waypoints and store-and-forward
    waypoints: () => invoke('waypoints', {}),
    waypointSend: (channel: number, to: number | null, waypoint: Partial<WaypointData>) => invoke('waypoint_send', { channel, to, waypoint }),
    waypointDelete: (id: number) => invoke('waypoint_delete', { id }),
    storeForwardRouters: () => invoke('store_forward_routers', {}),
    storeForwardRequest: (router: number, channel: number, minutes: number) =>
      invoke('store_forward_request', { router, channel, minutes }),
    // surveys
    surveyStart: (kind: SurveyKind, name: string, pingSecs: number | null = null) => invoke('survey_start', { kind, name, pingSecs }),
    surveyStop: () => invoke('survey_stop', {}),
    surveyStatus: () => invoke('survey_status', {}),
    surveysList: () => invoke('surveys_list', {}),
    surveySamples: (id: number) => invoke('survey_samples', { id }),
    surveyRename: (id: number, name: string) => invoke('survey_rename', { id, name }),
    surveyDelete: (id: number) => invoke('survey_delete', { id }),
    surveyExport: (id: number, format: 'csv' | 'gpx' | 'kml', path: string) => invoke('survey_export', { id, format, path }),
    // the logbook and diagnostics
    logbookAdd: (lines: [string, string][]) => invoke('logbook_add', { lines }),
    logbookStatus: () => invoke('logbook_status', {}),
    logbookSet: (enabled: boolean) => invoke('logbook_set', { enabled }),
    logbookRead: (id: number) => invoke('logbook_read', { id }),
    logbookDelete: (id: number | null) => invoke('logbook_delete', { id }),
    // raw packets and the serial monitor
    sendRawPacket: (packet: RawPacket) => invoke('send_raw_packet', { packet }),
    serialMonitorStart: (port: string, baud: number) => invoke('serial_monitor_start', { port, baud }),
    serialMonitorStop: () => invoke('serial_monitor_stop', {}),
    serialMonitorWrite: (text: string, newline: 'lf' | 'crlf' | 'none') => invoke('serial_monitor_write', { text, newline }),
    // remote GPIO
    gpioReady: () => invoke('gpio_ready', {}),
    gpioRead: (node: number, mask: bigint) => invoke('gpio_read', { node, mask: mask.toString() }),
    gpioWrite: (node: number, pin: number, value: 0 | 1) => invoke('gpio_write', { node, pin, value }),
    // telemetry and packet statistics
    telemetryNodes: () => invoke('telemetry_nodes', {}),
    telemetry: (node: number, since: number) => invoke('telemetry', { node, since }),
    packetStats: () => invoke('packet_stats', {}),
    diagnostics: () => invoke('diagnostics_run', {}),
    // scripts and command lines
    scriptsList: () => invoke('scripts_list', {}),
    scriptsStatus: () => invoke('scripts_status', {}),
    scriptSave: (script: ScriptDef) => invoke('script_save', { script }),
    scriptDelete: (id: string) => invoke('script_delete', { id }),
    scriptStart: (id: string, enabled: boolean, background: boolean | null) => invoke('script_start', { id, enabled, background }),
    scriptStop: (id: string) => invoke('script_stop', { id }),
    scriptLogs: (id: string) => invoke('script_logs', { id }),
    scriptDryRun: (source: string, perms: ScriptDef['perms']) => invoke('script_dry_run', { source, perms }),
    runCommand: (line: string, dryRun: boolean) => invoke('run_command', { line, dryRun }),
    // the firmware catalogue
    hardware: () => invoke('hardware_list', {}),
    releases: () => invoke('firmware_releases', {}),
    releaseTargets: (version: string) => invoke('release_targets', { version }),
    // the flash job: "flash" events while it runs, the outcome when it ends
    flashStart: (req: FlashRequest) => invoke('flash_start', { req }),
    fix: (id: string) => invoke('diagnostics_fix', { id }),
    radioChecks: () => invoke('radio_checks', {}),
    nodeChecks: (node: number) => invoke('node_checks', { node }),
    deliveryHistory: (days: number) => invoke('delivery_history', { days }),
    exchangeKeys: (node: number) => invoke('exchange_keys', { node }),
    diagExport: (node: number, days: number, path: string) => invoke('diag_export', { node, days, path }),
    diagCompare: (path: string) => invoke('diag_compare', { path }),
    connectionTest: (plan: ConnTestPlan) => invoke('connection_test', { plan }),
    connectionTestCancel: () => invoke('connection_test_cancel', {}),
  };
}
export type CoreApi = ReturnType<typeof coreApi>;
