// The records the core's commands carry and several stores keep: their one home, so the
// command list and the stores need not import each other.
import type { Json } from './json';
import type { Area } from './map';

// A message of the radio history.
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

// The page's view of the encrypted storage: whether passphrase mode is on and whether the data
// key is loaded. Only passphrase mode without a loaded key locks the interface.
export interface StorageStatus {
  mode?: 'keyring' | 'passphrase';
  unlocked?: boolean;
  keyFile?: boolean;
  retentionDays?: number | null;
  error?: string | null;
  open?: number | null;
}

// An installed offline map.
export interface MapFile {
  file: string;
  name: string;
  bounds?: Area | null;
  minZoom: number;
  maxZoom: number;
  format: string;
  bytes: number;
  attribution: string;
  // Why the file in the maps folder can't be used; null for a usable map.
  problem?: string | null;
}

// A shared waypoint, and the history's row of one.
export interface WaypointData {
  id: number;
  latitudeI?: number;
  longitudeI?: number;
  name?: string;
  description?: string;
  icon?: number;
  expire?: number;
  lockedTo?: number;
}
export interface WaypointRow {
  id: number;
  fromNode: number;
  channel: number;
  updated: number;
  waypoint: WaypointData;
}

// A store-and-forward router heard, with when.
export interface RouterEntry {
  node: number;
  heard: number;
}
