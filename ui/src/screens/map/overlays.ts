// The map's own layers over the basemap: the coverage shading and the chosen survey's points.
import type { GeoJSONSource, Map as MapView } from 'maplibre-gl';
import type { SurveySample } from '../../lib/api';
import { coverageGrid, SNR_COLOURS, snrQuality, type Measurement } from '../../lib/map';

const empty = () => ({ type: 'FeatureCollection' as const, features: [] });

// Adds the sources and layers that are missing: a new style drops them.
export function addOverlays(map: MapView) {
  if (!map.getSource('coverage')) map.addSource('coverage', { type: 'geojson', data: empty() });
  if (!map.getLayer('coverage'))
    map.addLayer({
      id: 'coverage',
      type: 'fill',
      source: 'coverage',
      paint: {
        'fill-color': ['step', ['get', 'snr'], SNR_COLOURS.weak, -10, SNR_COLOURS.fair, 0, SNR_COLOURS.good],
        'fill-opacity': ['*', 0.45, ['get', 'confidence']],
      },
    });
  if (!map.getSource('survey')) map.addSource('survey', { type: 'geojson', data: empty() });
  if (!map.getLayer('survey'))
    map.addLayer({
      id: 'survey',
      type: 'circle',
      source: 'survey',
      paint: {
        'circle-radius': 5,
        'circle-color': ['match', ['get', 'band'], 'good', SNR_COLOURS.good, 'fair', SNR_COLOURS.fair, 'weak', SNR_COLOURS.weak, SNR_COLOURS.none],
        'circle-stroke-color': '#ffffff',
        'circle-stroke-width': 1.5,
      },
    });
}

// The shading (when it is on) from the measurements, and one point per located sample with its
// quality.
export function setOverlayData(map: MapView, coverage: boolean, measurements: Measurement[], located: SurveySample[]) {
  const cov = map.getSource('coverage') as GeoJSONSource | undefined;
  cov?.setData((coverage ? coverageGrid(measurements) : empty()) as Parameters<GeoJSONSource['setData']>[0]);
  const survey = map.getSource('survey') as GeoJSONSource | undefined;
  survey?.setData({
    type: 'FeatureCollection',
    features: located.map((x) => ({
      type: 'Feature',
      properties: { band: snrQuality(x.snr) },
      geometry: { type: 'Point', coordinates: [x.lon!, x.lat!] },
    })),
  });
}
