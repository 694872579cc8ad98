// The map's stores: the offline map files and their downloads, the shared waypoints, the
// store-and-forward routers heard, and the location sources.
import type { Area, LatLon } from './map';
import { clampArea, clampDetail } from './map';
import { errorText, isObject, logFailure, noteFailure, type Json } from './json';
import type { CoreApi, Fix, GpsPort, Listen, MapProgress, PositionSource, PositionStatus, ZoziData } from './api';
import { channelIndexOf } from './conv';
import { isPrivateKey } from './naming';
import type { MapFile, RouterEntry, WaypointData, WaypointRow } from './records';

export type { MapFile, RouterEntry, WaypointData, WaypointRow } from './records';


// A list command's answer; a failure or an answer that is no list gives an empty list.
async function listOrEmpty<T>(load: () => Promise<T[]>): Promise<T[]> {
  try {
    const l = await load();
    return Array.isArray(l) ? l : [];
  } catch {
    return [];
  }
}

export class OfflineMapStore {
  list = $state<MapFile[]>([]);
  progress = $state<MapProgress | null>(null);
  busy = $state(false);
  vector = $derived(this.list.some((m) => !m.problem && m.format === 'pbf'));
  raster = $derived(this.list.some((m) => !m.problem && m.format !== 'pbf'));

  constructor(private deps: { api: CoreApi; listen: Listen }) {}

  init() {
    this.deps.listen('mapProgress', (p) => (this.progress = p));
    return this.refresh();
  }
  async refresh() {
    this.list = await listOrEmpty(() => this.deps.api.mapList());
  }
  // The area and detail go to the core within the world and the zooms the map uses.
  private request(area: Area, detail: number) {
    const clamped = clampArea(area);
    if (!clamped) throw new Error('Choose an area on the map first.');
    return { area: clamped, maxZoom: clampDetail(detail) };
  }
  async estimate(area: Area, detail: number): Promise<{ tiles: number; bytes: number }> {
    const r = this.request(area, detail);
    return this.deps.api.mapEstimate(r.area, r.maxZoom);
  }
  async download(area: Area, detail: number, name: string) {
    const r = this.request(area, detail);
    this.busy = true;
    this.progress = null;
    try {
      await this.deps.api.mapDownload(r.area, r.maxZoom, name);
      await this.refresh();
    } finally {
      this.busy = false;
      this.progress = null;
    }
  }
  cancel() {
    return this.deps.api.mapCancel().catch(logFailure('cancelling the map download'));
  }
  async import(path: string) {
    this.busy = true;
    try {
      await this.deps.api.mapImport(path);
      await this.refresh();
    } finally {
      this.busy = false;
      this.progress = null;
    }
  }
  async remove(file: string) {
    await this.deps.api.mapDelete(file);
    await this.refresh();
  }
}


export function waypointPosition(w: WaypointData): LatLon | null {
  if (typeof w.latitudeI !== 'number' || typeof w.longitudeI !== 'number') return null;
  return { lat: w.latitudeI * 1e-7, lon: w.longitudeI * 1e-7 };
}
export function waypointEmoji(w: WaypointData): string {
  return w.icon ? String.fromCodePoint(w.icon) : '📍';
}
// Anyone may change an unlocked waypoint; a locked one only the radio it names.
export function mayChange(w: WaypointData, myNum: number | null | undefined): boolean {
  return !w.lockedTo || w.lockedTo === myNum;
}
export function waypointAgeText(updated: number, now: number): string {
  const min = Math.round((now - updated) / 60000);
  if (min < 1) return 'just now';
  if (min < 60) return `${min} min ago`;
  if (min < 1440) return `${Math.round(min / 60)} h ago`;
  return new Date(updated).toLocaleDateString();
}

export const WAYPOINT_ICONS = ['📍', '💧', '🍲', '🏥', '🔋', '⛽', '🏠', '⚠️', '🚩', '🚗', '🛶', '📻'];
export const WAYPOINT_EXPIRY = [
  { label: 'Never', secs: 0 },
  { label: 'In 1 hour', secs: 3600 },
  { label: 'In 1 day', secs: 86400 },
  { label: 'In 1 week', secs: 604800 },
];
export const NAME_BYTES = 30;
export const DESCRIPTION_BYTES = 100;

// The waypoint the dialog shares, or why it can't.
export function waypointToShare(
  form: { icon: string; name: string; description: string; expirySecs: number; locked: boolean },
  at: LatLon,
  id: number,
  myNum: number | null | undefined,
  nowMs: number,
): WaypointData {
  return {
    id,
    latitudeI: Math.round(at.lat * 1e7),
    longitudeI: Math.round(at.lon * 1e7),
    name: form.name.trim(),
    description: form.description.trim(),
    icon: form.icon.codePointAt(0) ?? 0,
    expire: form.expirySecs ? Math.floor(nowMs / 1000) + form.expirySecs : 0,
    lockedTo: form.locked && typeof myNum === 'number' ? myNum : 0,
  };
}

export class WaypointStore {
  list = $state<WaypointRow[]>([]);

  constructor(private deps: { api: CoreApi; listen: Listen }) {}

  init() {
    this.deps.listen('zozi', (ev) => {
      if (ev.type === 'history') void this.refresh();
      else if (ev.type === 'waypoint') this.onWaypoint(ev.data);
    });
    this.deps.listen('radio', (ev) => {
      if (ev.type !== 'status') return;
      if (ev.phase === 'disconnected') this.list = [];
      else if (ev.phase === 'ready') void this.refresh();
    });
    return this.refresh();
  }
  onWaypoint(row: ZoziData['waypoint']) {
    const rest = this.list.filter((r) => r.id !== row.id);
    this.list = 'deleted' in row ? rest : [row, ...rest];
  }
  async refresh() {
    this.list = await listOrEmpty(() => this.deps.api.waypoints());
  }
  send(channel: number, waypoint: Partial<WaypointData>) {
    return this.deps.api.waypointSend(channel, null, { id: 0, ...waypoint });
  }
  remove(id: number) {
    return this.deps.api.waypointDelete(id);
  }
}

export class StoreForwardStore {
  routers = $state<RouterEntry[]>([]);
  answer = $state<(Json & { at: number }) | null>(null);

  constructor(private deps: { api: CoreApi; listen: Listen; now?: () => number }) {}

  private now() {
    return (this.deps.now ?? Date.now)();
  }
  init() {
    this.deps.listen('zozi', (ev) => {
      if (ev.type !== 'storeForward') return;
      const data = ev.data;
      const now = this.now();
      const entry = this.routers.find((r) => r.node === data.router);
      if (entry) entry.heard = now;
      else this.routers = [{ node: data.router, heard: now }, ...this.routers];
      if (data.kind !== 'heartbeat') this.answer = { ...data, at: now };
    });
    return this.refresh();
  }
  async refresh() {
    this.routers = await listOrEmpty(() => this.deps.api.storeForwardRouters());
  }
  ask(router: number, channel: number, minutes: number) {
    this.answer = null;
    return this.deps.api.storeForwardRequest(router, channel, minutes);
  }
}

export const SOURCES: { source: PositionSource; name: string; title: string; text: string }[] = [
  {
    source: 'radio',
    name: 'Radio',
    title: "The radio's position",
    text: "Asks your radio where it is (its GPS, or a fixed position set on it). The question stays between Vantrel and the radio, nothing goes on air. The radio answers every 3 minutes at most, and rounds its answer to your most precise channel's position setting. For wardriving, a USB GPS or this computer is better.",
  },
  {
    source: 'computer',
    name: 'Computer',
    title: "This computer's location",
    text: 'Asks the operating system. Depending on the computer, it may look up nearby Wi-Fi networks with an online service (Microsoft, Apple, or your Linux location service) to work this out.',
  },
  {
    source: 'usb',
    name: 'USB GPS',
    title: 'A USB GPS',
    text: 'Reads a GPS receiver plugged in by USB. Works offline and is the most precise.',
  },
];

export function coordinatesText(p: LatLon): string {
  return `${p.lat.toFixed(5)}, ${p.lon.toFixed(5)}`;
}
export function accuracyText(m: number | null | undefined): string {
  if (typeof m !== 'number') return '';
  return m >= 1000 ? `±${(m / 1000).toFixed(1)} km` : `±${Math.round(m)} m`;
}
export function fixAgeText(time: number, now: number): string {
  const s = Math.max(0, Math.round((now - time) / 1000));
  if (s < 10) return 'just now';
  if (s < 120) return `${s} s ago`;
  return `${Math.round(s / 60)} min ago`;
}

export const GEO_ERRORS = {
  denied: "The operating system didn't allow it. Check its location or privacy settings.",
  unavailable: "This computer can't tell where it is (no location service, or no Wi-Fi/GPS to go by).",
  timeout: 'Still waiting for a location…',
  missing: "Location isn't available in this window",
};

export interface LocationDeps {
  api: CoreApi;
  listen: Listen;
  geolocation: () => Geolocation | null;
}

export class LocationStore {
  status = $state<PositionStatus>({ sources: [], active: false, recording: [] });
  ports = $state<GpsPort[]>([]);
  usbPort = $state('');
  usbBaud = $state<number | null>(null);
  error = $state<string | null>(null);
  private watch: number | null = null;

  on = $derived(this.status.sources.filter((s) => s.on).map((s) => s.source));
  recording = $derived(this.status.recording.length > 0);
  // The first source that is on and has a fix.
  fix = $derived<Fix | null>(this.status.sources.find((s) => s.on && s.fix)?.fix ?? null);

  constructor(private deps: LocationDeps) {}

  async init() {
    this.deps.listen('position', (p) => this.apply(p));
    try {
      this.apply(await this.deps.api.positionStatus());
    } catch (e) {
      // the start status stays
      noteFailure("reading the location sources' status", e);
    }
  }
  source(name: PositionSource) {
    return this.status.sources.find((s) => s.source === name) ?? null;
  }
  apply(status: PositionStatus) {
    this.status = status;
    this.follow(!!this.source('computer')?.on);
    const title = this.recording ? 'Vantrel · recording location' : status.active ? 'Vantrel · location on' : 'Vantrel';
    try {
      Promise.resolve(this.deps.api.setWindowTitle(title)).catch(logFailure('setting the window title'));
    } catch {
      // a title that can't be set stays
    }
  }
  private follow(on: boolean) {
    const { api } = this.deps;
    const geo = this.deps.geolocation();
    if (on && this.watch === null) {
      if (!geo) {
        api.positionError('computer', GEO_ERRORS.missing).catch(logFailure("reporting the computer's location"));
        return;
      }
      this.watch = geo.watchPosition(
        (p) =>
          api
            .positionPush({
              source: 'computer',
              time: p.timestamp,
              lat: p.coords.latitude,
              lon: p.coords.longitude,
              alt: p.coords.altitude ?? null,
              accuracy: p.coords.accuracy,
            } as Fix)
            .catch(logFailure("passing on the computer's location")),
        (e) =>
          api
            .positionError('computer', e.code === 1 ? GEO_ERRORS.denied : e.code === 2 ? GEO_ERRORS.unavailable : GEO_ERRORS.timeout)
            .catch(logFailure("reporting the computer's location")),
        { enableHighAccuracy: true, maximumAge: 10000, timeout: 60000 },
      );
    } else if (!on && this.watch !== null) {
      geo?.clearWatch(this.watch);
      this.watch = null;
    }
  }
  async set(source: PositionSource, on: boolean) {
    this.error = null;
    const usb = source === 'usb';
    try {
      this.apply(await this.deps.api.positionSet(source, on, usb && this.usbPort ? this.usbPort : null, usb ? this.usbBaud : null));
    } catch (e) {
      this.error = errorText(e);
    }
  }
  async stopAll() {
    try {
      this.apply(await this.deps.api.positionStopAll());
    } catch (e) {
      this.error = errorText(e);
    }
  }
  async loadPorts() {
    this.ports = await listOrEmpty(() => this.deps.api.gpsPorts());
    if (!this.ports.some((p) => p.port === this.usbPort))
      this.usbPort = (this.ports.find((p) => p.likelyGps) ?? this.ports[0])?.port ?? '';
  }
}

// The private channel a store-and-forward request goes on: the conversation's channel when its
// key is private, for a direct conversation the first enabled private channel; else none.
export function askChannel(conv: string, channels: Json[]): number | null {
  const index = channelIndexOf(conv);
  const enabled = channels.filter((c) => c.role && c.role !== 'DISABLED');
  if (index !== null) {
    const c = channels.find((x) => (x.index ?? 0) === index);
    return c && isPrivateKey(c.settings?.psk) ? index : null;
  }
  const c = enabled.find((x) => isPrivateKey(x.settings?.psk));
  return c ? (c.index ?? 0) : null;
}

// Routers first, then radios whose role names a router, then the rest, each by name.
export function routerCandidates(
  nodes: Record<number, Json>,
  myNum: number | null | undefined,
  routers: RouterEntry[],
  name: (num: number) => string,
): { num: number; name: string; heard: boolean }[] {
  const heard = new Set(routers.map((r) => r.node));
  const rank = (n: Json) => (heard.has(n.num) ? 0 : String(n.info?.user?.role ?? n.user?.role ?? '').includes('ROUTER') ? 1 : 2);
  return Object.values(nodes)
    .filter((n) => n.num !== myNum)
    .map((n) => ({ n, r: rank(n), name: name(n.num) }))
    .sort((a, b) => a.r - b.r || a.name.localeCompare(b.name))
    .map(({ n, name }) => ({ num: n.num, name, heard: heard.has(n.num) }));
}
