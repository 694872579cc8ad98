import { describe, expect, it } from 'vitest';
import {
  areaAround,
  cameraPlan,
  clampArea,
  clampDetail,
  coverageGrid,
  escapeHtml,
  mapStyle,
  mapTheme,
  positionedNodes,
  sizeText,
} from './map';
import { waypointToShare } from './mapstores.svelte';

describe('offline map areas', () => {
  it('clamps an area to the world before it is sent', () => {
    const cases: [Parameters<typeof clampArea>[0], ReturnType<typeof clampArea>][] = [
      [{ west: 10, south: 50, east: 11, north: 51 }, { west: 10, south: 50, east: 11, north: 51 }],
      // a map zoomed out past the world's edges
      [{ west: -540, south: -89, east: 540, north: 89 }, { west: -180, south: -85.0511, east: 180, north: 85.0511 }],
      // around a point near the pole and the date line
      [{ west: 179, south: 89.5, east: 181.2, north: 90.4 }, { west: 179, south: 85.0511, east: 180, north: 85.0511 }],
      // edges given the wrong way round
      [{ west: 12, south: 51, east: 11, north: 50 }, { west: 11, south: 50, east: 12, north: 51 }],
      [{ west: NaN, south: 0, east: 1, north: 1 }, null],
    ];
    for (const [area, want] of cases) expect(clampArea(area)).toEqual(want);
  });

  it('keeps the detail a whole zoom from 0 to 15', () => {
    expect([clampDetail(13), clampDetail(15.6), clampDetail(99), clampDetail(-3), clampDetail(NaN)]).toEqual([13, 15, 15, 0, 14]);
  });

  it('stays finite around a point near the pole', () => {
    const a = areaAround({ lat: 89.9, lon: 0 }, 20)!;
    expect(a.north).toBe(85.0511);
    expect(a.east - a.west).toBeGreaterThan(0);
    expect(Number.isFinite(a.west)).toBe(true);
    const b = areaAround({ lat: 0, lon: 0 }, 111.32)!;
    expect(b).toEqual({ west: -1, south: -1, east: 1, north: 1 });
  });

  it('writes sizes', () => {
    expect([sizeText(999_999), sizeText(1_000_000), sizeText(400), sizeText(2_500_000_000)]).toEqual(['1000 KB', '1.0 MB', '1 KB', '2.5 GB']);
    // Saved log chunks read the same way.
    expect([sizeText(999), sizeText(1_500_000), sizeText(0)]).toEqual(['1 KB', '1.5 MB', '1 KB']);
  });
});

describe('the map', () => {
  it('drops nodes without a position or at exactly 0, 0', () => {
    const nodes = {
      1: { num: 1, position: { latitudeI: 525200000, longitudeI: 134050000 }, snr: 4.5, hopsAway: 0 },
      2: { num: 2, position: { latitudeI: 0, longitudeI: 0 } },
      3: { num: 3 },
      4: { num: 4, position: { latitudeI: 0, longitudeI: 10 } },
    };
    expect(positionedNodes(nodes).map((p) => [p.num, +p.lat.toFixed(6), p.snr, p.hops])).toEqual([
      [1, 52.52, 4.5, 0],
      [4, 0, null, null],
    ]);
  });

  it('frames the camera by what it shows', () => {
    expect(cameraPlan([], null)).toEqual({ kind: 'none' });
    const bounds = { west: 1, south: 2, east: 3, north: 4 };
    expect(cameraPlan([], bounds)).toEqual({ kind: 'box', area: bounds, padding: 20 });
    expect(cameraPlan([{ lat: 5, lon: 6 }], bounds)).toEqual({ kind: 'point', at: { lat: 5, lon: 6 } });
    expect(cameraPlan([{ lat: 5, lon: 6 }, { lat: 1, lon: 9 }], null)).toEqual({
      kind: 'box',
      area: { west: 6, south: 1, east: 9, north: 5 },
      padding: 60,
    });
  });

  it('leaves a far-away point out of "Show everything", counted, unless all are asked for', () => {
    const town = Array.from({ length: 34 }, (_, i) => ({ lat: 52 + (i % 6) * 0.01, lon: 13 + Math.floor(i / 6) * 0.01 }));
    const far = { lat: 40, lon: -3 };
    const plan = cameraPlan([...town, far], null);
    expect(plan).toEqual({ kind: 'box', area: { west: 13, south: 52, east: 13.05, north: 52.05 }, padding: 60, left: 1 });
    expect(cameraPlan([...town, far], null, true)).toMatchObject({ area: { west: -3, south: 40 } });
    // A spread-out mesh, and two points far apart, are kept whole.
    const spread = [{ lat: 52, lon: 13 }, { lat: 52.3, lon: 13.4 }, { lat: 51.8, lon: 12.7 }, { lat: 52.1, lon: 13.1 }];
    expect(cameraPlan(spread, null)).not.toHaveProperty('left');
    expect(cameraPlan([town[0], far], null)).not.toHaveProperty('left');
  });

  it('restyles only across flavours', () => {
    expect(mapTheme('light', '').flavour).toBe('light');
    expect(mapTheme('dark', '').flavour).toBe('dark');
    expect(mapTheme('ds', '')).toEqual({ flavour: 'white', filter: 'none' });
    expect(mapTheme('contrast', '')).toEqual({ flavour: 'white', filter: 'contrast(1.25)' });
    expect(mapTheme('terminal', '#33ff66').filter).toBe('grayscale(1) sepia(1) saturate(5) hue-rotate(60deg)');
    expect(mapTheme('terminal', '#e3c48f').filter).toBe('grayscale(1) sepia(1) saturate(1.5) hue-rotate(0deg)');
  });

  it('builds the style from the kinds of maps there are', () => {
    const none = mapStyle('pocket', false, false, 'http://o', 'tiles://localhost');
    expect(none.layers.map((l) => l.id)).toEqual(['background']);
    expect(none.layers[0]).toMatchObject({ type: 'background', paint: { 'background-color': '#a8e090' } });
    expect(none.sprite).toBe('http://o/map/sprites/light');
    const both = mapStyle('dark', true, true, 'http://o', 'tiles://localhost');
    expect(both.sources.protomaps).toMatchObject({ type: 'vector', tiles: ['tiles://localhost/v/{z}/{x}/{y}'] });
    expect(both.sources.raster).toMatchObject({ type: 'raster', tiles: ['tiles://localhost/r/{z}/{x}/{y}'] });
    expect(both.layers.slice(0, 3).map((l) => l.id)).toEqual(['background', 'raster', 'earth']);
    expect(both.layers.filter((l) => l.type === 'background')).toHaveLength(1);
  });

  it('escapes names in popups', () => {
    expect(escapeHtml(`<b>"Tom" & 'Jo'</b>`)).toBe('&#60;b&#62;&#34;Tom&#34; &#38; &#39;Jo&#39;&#60;/b&#62;');
  });

  it('bounds the coverage grid whatever the spread', () => {
    const far = [
      { lat: 52, lon: 13, snr: 5 },
      { lat: 52.8, lon: 14.2, snr: -12 },
    ];
    const grid = coverageGrid(far);
    expect(grid.features.length).toBeLessThanOrEqual(160_000);
    expect(grid.features.length).toBeGreaterThan(0);
    const near = coverageGrid([{ lat: 52, lon: 13, snr: 3 }]);
    const best = near.features.reduce((a: any, b: any) => (b.properties.confidence > a.properties.confidence ? b : a));
    expect(best.properties.snr).toBe(3);
    expect(coverageGrid([]).features).toEqual([]);
  });
});

describe('waypoints', () => {
  it('shares the point, the trimmed texts and the lock', () => {
    const w = waypointToShare(
      { icon: '💧', name: ' Tap ', description: ' north gate ', expirySecs: 3600, locked: true },
      { lat: 52.123456789, lon: -0.5 },
      7,
      42,
      1_700_000_000_500,
    );
    expect(w).toEqual({
      id: 7,
      latitudeI: 521234568,
      longitudeI: -5000000,
      name: 'Tap',
      description: 'north gate',
      icon: 0x1f4a7,
      expire: 1_700_003_600,
      lockedTo: 42,
    });
  });
});
