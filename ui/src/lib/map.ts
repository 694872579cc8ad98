// The map's pure parts: the style document, the map theme, the points drawn on it, the areas
// of the offline map form and the coverage shading.
import { layers, namedFlavor, type Flavor } from '@protomaps/basemaps';
import type { LayerSpecification, SourceSpecification, StyleSpecification } from 'maplibre-gl';
import type { Json } from './json';
import type { NodeTable } from './naming';

export type MapFlavour = 'light' | 'dark' | 'white' | 'grayscale' | 'black' | 'pocket';
export interface Area {
  west: number;
  south: number;
  east: number;
  north: number;
}
export interface LatLon {
  lat: number;
  lon: number;
}
export interface PositionedNode extends LatLon {
  num: number;
  snr: number | null;
  hops: number | null;
}

// The interface theme's map colours and the CSS filter laid over the map canvas.
export function mapTheme(resolved: string, phosphor: string): { flavour: MapFlavour; filter: string } {
  switch (resolved) {
    case 'dark':
      return { flavour: 'dark', filter: 'none' };
    case 'night':
      return { flavour: 'black', filter: 'grayscale(1) sepia(1) saturate(6) hue-rotate(-40deg) brightness(0.75)' };
    case 'terminal': {
      const s = phosphor === '#e3c48f' ? 1.5 : 5;
      const h = phosphor === '#33ff66' ? '60deg' : phosphor === '#e3c48f' ? '0deg' : '-10deg';
      return { flavour: 'black', filter: `grayscale(1) sepia(1) saturate(${s}) hue-rotate(${h})` };
    }
    case 'contrast':
      return { flavour: 'white', filter: 'contrast(1.25)' };
    case 'ds':
      return { flavour: 'white', filter: 'none' };
    case 'pocket':
      return { flavour: 'pocket', filter: 'none' };
    default:
      return { flavour: 'light', filter: 'none' };
  }
}

export function flavourColours(flavour: MapFlavour): Flavor {
  if (flavour !== 'pocket') return namedFlavor(flavour);
  return {
    ...namedFlavor('light'),
    background: '#a8e090',
    earth: '#b8e8a0',
    park_a: '#90d878',
    park_b: '#90d878',
    wood_a: '#78c060',
    wood_b: '#78c060',
    scrub_a: '#98d880',
    scrub_b: '#98d880',
    water: '#78a8e0',
    buildings: '#e8d8b0',
    sand: '#f0e0a0',
    beach: '#f0e0a0',
  };
}

// Where the web view reaches the tiles scheme: the window's own scheme, its http form on
// Windows, and under /tiles/ of the page's origin in a plain browser (the development host).
export function tileBase(win: { navigator: { userAgent: string }; location: { origin: string } }, desktop: boolean): string {
  if (!desktop) return `${win.location.origin}/tiles`;
  return /Windows/.test(win.navigator.userAgent) ? 'http://tiles.localhost' : 'tiles://localhost';
}

export function tileAddress(base: string, kind: 'v' | 'r'): string {
  return `${base}/${kind}/{z}/{x}/{y}`;
}

export function mapStyle(flavour: MapFlavour, vector: boolean, raster: boolean, origin: string, tiles: string): StyleSpecification {
  const colours = flavourColours(flavour);
  const sources: Record<string, SourceSpecification> = {};
  const drawn: LayerSpecification[] = [{ id: 'background', type: 'background', paint: { 'background-color': colours.background } }];
  if (raster) {
    sources.raster = { type: 'raster', tiles: [tileAddress(tiles, 'r')], tileSize: 256, maxzoom: 19 };
    drawn.push({ id: 'raster', type: 'raster', source: 'raster' });
  }
  if (vector) {
    sources.protomaps = {
      type: 'vector',
      tiles: [tileAddress(tiles, 'v')],
      maxzoom: 15,
      attribution: '<a href="https://protomaps.com">Protomaps</a> © <a href="https://openstreetmap.org">OpenStreetMap</a>',
    };
    drawn.push(...layers('protomaps', colours, { lang: 'en' }).filter((l) => l.type !== 'background'));
  }
  return {
    version: 8,
    glyphs: `${origin}/map/glyphs/{fontstack}/{range}.pbf`,
    sprite: `${origin}/map/sprites/${flavour === 'pocket' ? 'light' : flavour}`,
    sources,
    layers: drawn,
  };
}

// Every node of the radio's table with a position (not exactly 0, 0).
export function positionedNodes(nodes: NodeTable): PositionedNode[] {
  const out: PositionedNode[] = [];
  for (const n of Object.values(nodes)) {
    const p = n.position;
    if (!p || typeof p.latitudeI !== 'number' || typeof p.longitudeI !== 'number') continue;
    if (p.latitudeI === 0 && p.longitudeI === 0) continue;
    out.push({
      num: n.num,
      lat: p.latitudeI * 1e-7,
      lon: p.longitudeI * 1e-7,
      snr: typeof n.snr === 'number' ? n.snr : null,
      hops: typeof n.hopsAway === 'number' ? n.hopsAway : null,
    });
  }
  return out;
}

// The own position: a location source's fix first, else the own radio's entry.
export function ownPosition(
  fix: LatLon | null,
  positioned: PositionedNode[],
  myNum: number | null | undefined,
): (LatLon & { label: string }) | null {
  if (fix) return { lat: fix.lat, lon: fix.lon, label: 'from your location source' };
  const mine = positioned.find((p) => p.num === myNum);
  return mine ? { lat: mine.lat, lon: mine.lon, label: "the radio's own position" } : null;
}

// Popup text of a node marker: hops, the SNR, and when it was last heard.
export function escapeHtml(text: string): string {
  return text.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}
export function nodeHopText(hops: number | null): string {
  if (hops === null) return '';
  if (hops === 0) return 'Heard directly';
  return hops === 1 ? '1 hop away' : `${hops} hops away`;
}
export function nodePopupHtml(name: string, node: PositionedNode, lastHeard: number | null): string {
  let html = `<b>${escapeHtml(name)}</b><br>${nodeHopText(node.hops)}`;
  if (node.snr !== null) html += ` · ${node.snr.toFixed(1)} dB`;
  if (lastHeard) html += `<br>Last heard ${new Date(lastHeard * 1000).toLocaleString()}`;
  return html;
}

// Size text of a byte count.
export function sizeText(bytes: number): string {
  if (bytes >= 1e9) return `${(bytes / 1e9).toFixed(1)} GB`;
  if (bytes >= 1e6) return `${(bytes / 1e6).toFixed(1)} MB`;
  return `${Math.max(1, Math.round(bytes / 1000))} KB`;
}

// Web maps reach ±85.0511° (the square world of the tiles); zooms of the form run 0 to 15.
export const MAX_LAT = 85.0511;
export const MAX_DETAIL = 15;
const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

// An area within the world: each edge inside ±180 and ±85.0511, west before east (an area
// wider than the world becomes the whole width), south before north. None for non-numbers.
export function clampArea(a: Area): Area | null {
  if (![a.west, a.south, a.east, a.north].every(Number.isFinite)) return null;
  const wide = a.east - a.west >= 360;
  let west = wide ? -180 : clamp(a.west, -180, 180);
  let east = wide ? 180 : clamp(a.east, -180, 180);
  let south = clamp(a.south, -MAX_LAT, MAX_LAT);
  let north = clamp(a.north, -MAX_LAT, MAX_LAT);
  if (west > east) [west, east] = [east, west];
  if (south > north) [south, north] = [north, south];
  return { west, south, east, north };
}

// The detail (highest zoom) asked of the core: a whole number from 0 to 15.
export function clampDetail(zoom: number): number {
  return Number.isFinite(zoom) ? clamp(Math.round(zoom), 0, MAX_DETAIL) : 14;
}

// The area reaching `km` each way from a point, clamped to the world.
export function areaAround(p: LatLon, km: number): Area | null {
  const h = km / 111.32;
  const w = km / (111.32 * Math.max(0.01, Math.cos((p.lat * Math.PI) / 180)));
  return clampArea({ west: p.lon - w, south: p.lat - h, east: p.lon + w, north: p.lat + h });
}

export function meanPoint(points: LatLon[]): LatLon | null {
  if (!points.length) return null;
  return {
    lat: points.reduce((s, p) => s + p.lat, 0) / points.length,
    lon: points.reduce((s, p) => s + p.lon, 0) / points.length,
  };
}

// The camera for "Show everything": nothing, one point, or a box. The box holds where most
// points are: one far away from all the others (a node that reported a wrong position, one
// across the world) would shrink the rest into one spot, so it is left out and counted in
// `left`, unless `all` asks for every point.
export type CameraPlan = { kind: 'none' } | { kind: 'point'; at: LatLon } | { kind: 'box'; area: Area; padding: number; left?: number };
export function cameraPlan(points: LatLon[], firstMapBounds: Area | null, all = false): CameraPlan {
  if (!points.length) return firstMapBounds ? { kind: 'box', area: firstMapBounds, padding: 20 } : { kind: 'none' };
  if (points.length === 1) return { kind: 'point', at: points[0] };
  const kept = all ? points : mainGroup(points);
  const lats = kept.map((p) => p.lat);
  const lons = kept.map((p) => p.lon);
  const area = { west: Math.min(...lons), south: Math.min(...lats), east: Math.max(...lons), north: Math.max(...lats) };
  return kept.length < points.length ? { kind: 'box', area, padding: 60, left: points.length - kept.length } : { kind: 'box', area, padding: 60 };
}

// The points within reach of the middle of them all: at most ten times the median distance
// from the median point, and never closer than 50 km, so a town's spread is always kept whole.
// Fewer than three points, or a "far" group as big as the rest, are kept as they are.
const FAR_FLOOR_KM = 50;
function mainGroup(points: LatLon[]): LatLon[] {
  if (points.length < 3) return points;
  const median = (xs: number[]) => {
    const s = [...xs].sort((a, b) => a - b);
    const m = s.length >> 1;
    return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
  };
  const mid = { lat: median(points.map((p) => p.lat)), lon: median(points.map((p) => p.lon)) };
  const km = (p: LatLon) => {
    const x = (p.lon - mid.lon) * Math.cos((mid.lat * Math.PI) / 180);
    return Math.hypot(x, p.lat - mid.lat) * 111.32;
  };
  const reach = Math.max(FAR_FLOOR_KM, 10 * median(points.map(km)));
  const kept = points.filter((p) => km(p) <= reach);
  return kept.length * 2 > points.length ? kept : points;
}

// How good a survey sample's SNR is, for its colour on the map.
export type SnrQuality = 'none' | 'good' | 'fair' | 'weak';
export function snrQuality(snr: number | null | undefined): SnrQuality {
  if (typeof snr !== 'number') return 'none';
  return snr >= 0 ? 'good' : snr >= -10 ? 'fair' : 'weak';
}
// The colours of those qualities, for the survey points, the coverage shading and its legend.
export const SNR_COLOURS: Record<SnrQuality, string> = { good: '#2f9e44', fair: '#f2c40f', weak: '#e8590c', none: '#868e96' };

// Coverage shading: inverse-distance weighting of measurements on a square grid.
export interface Measurement extends LatLon {
  snr: number;
}
const CELL_M = 200;
const REACH_M = 1200;
const MAX_CELLS = 400;
const EARTH_R = 6371000;
export function coverageGrid(ms: Measurement[]): Json {
  const features: Json[] = [];
  if (!ms.length) return { type: 'FeatureCollection', features };
  const meanLat = ms.reduce((s, m) => s + m.lat, 0) / ms.length;
  const ch = CELL_M / 111320;
  const cw = CELL_M / (111320 * Math.cos((meanLat * Math.PI) / 180));
  const pad = REACH_M / CELL_M;
  const south = Math.min(...ms.map((m) => m.lat)) - pad * ch;
  const north = Math.max(...ms.map((m) => m.lat)) + pad * ch;
  const west = Math.min(...ms.map((m) => m.lon)) - pad * cw;
  const east = Math.max(...ms.map((m) => m.lon)) + pad * cw;
  const rows = Math.min(MAX_CELLS, Math.ceil((north - south) / ch));
  const cols = Math.min(MAX_CELLS, Math.ceil((east - west) / cw));
  const rad = Math.PI / 180;
  for (let r = 0; r < rows; r++) {
    const s = south + r * ch;
    const clat = s + ch / 2;
    for (let c = 0; c < cols; c++) {
      const w = west + c * cw;
      const clon = w + cw / 2;
      let sum = 0;
      let weights = 0;
      let nearest = Infinity;
      for (const m of ms) {
        const dphi = (m.lat - clat) * rad;
        const dlam = (m.lon - clon) * rad * Math.cos(((m.lat + clat) / 2) * rad);
        const d = Math.sqrt(dphi * dphi + dlam * dlam) * EARTH_R;
        if (d > REACH_M) continue;
        const wt = 1 / Math.max(d, 100) ** 2;
        sum += wt * m.snr;
        weights += wt;
        nearest = Math.min(nearest, d);
      }
      if (!weights) continue;
      features.push({
        type: 'Feature',
        properties: { snr: sum / weights, confidence: Math.max(0.15, 1 - nearest / REACH_M) },
        geometry: {
          type: 'Polygon',
          coordinates: [[[w, s], [w + cw, s], [w + cw, s + ch], [w, s + ch], [w, s]]],
        },
      });
    }
  }
  return { type: 'FeatureCollection', features };
}
