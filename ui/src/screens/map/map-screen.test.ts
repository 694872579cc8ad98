// @vitest-environment happy-dom
// The Map screen on a stand-in map and core: surveys that can't be listed or read say so on the
// Layers tab, a press-and-hold begun before the screen closes opens no menu afterwards, and a
// style change after the map has loaded is not taken for a map that never started.
import { flushSync, mount, tick, unmount } from 'svelte';
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';

const fake = vi.hoisted(() => ({ handlers: new Map<string, (e: any) => void>(), styleLoaded: true }));
vi.mock('maplibre-gl', () => {
  class FakeMap {
    on(event: string, fn: (e: any) => void) {
      fake.handlers.set(event, fn);
    }
    once() {}
    addControl() {}
    remove() {}
    isStyleLoaded() {
      return fake.styleLoaded;
    }
    addSource() {}
    addLayer() {}
    getLayer() {}
    getSource() {
      return { setData() {} };
    }
    getZoom() {
      return 2;
    }
    jumpTo() {}
    easeTo() {}
    fitBounds() {}
    setStyle() {}
  }
  class Plain {}
  return { Map: FakeMap, Marker: Plain, NavigationControl: Plain, Popup: Plain, ScaleControl: Plain, setWorkerUrl: () => {} };
});
vi.mock('maplibre-gl/dist/maplibre-gl-worker.mjs?url', () => ({ default: 'worker.js' }));

const LIST_FAILURE = "The surveys couldn't be listed.";
const SAMPLES_FAILURE = "The survey's points couldn't be read.";
let listFails = false;

let stores: typeof import('../../lib/stores.svelte');
let menu: typeof import('../../lib/menu.svelte');
let MapScreen: typeof import('./MapScreen.svelte').default;
beforeAll(async () => {
  (window as any).__VANTREL_IPC__ = {
    invoke: async (name: string) => {
      if (name === 'surveys_list') {
        if (listFails) throw new Error(LIST_FAILURE);
        return JSON.stringify([{ id: 1, name: 'Ridge walk', withPosition: 3 }]);
      }
      if (name === 'survey_samples') throw new Error(SAMPLES_FAILURE);
      throw new Error(`Command ${name} not found`);
    },
    listen: () => () => {},
  };
  stores = await import('../../lib/stores.svelte');
  menu = await import('../../lib/menu.svelte');
  MapScreen = (await import('./MapScreen.svelte')).default;
});

const settle = async () => {
  for (let i = 0; i < 5; i++) await tick();
  flushSync();
};

function open() {
  const target = document.createElement('div');
  document.body.append(target);
  const app = mount(MapScreen, { target });
  flushSync();
  return { target, app };
}
const surveyError = (target: HTMLElement) => target.querySelector('[data-testid="survey-error"]')?.textContent;

afterEach(() => {
  vi.useRealTimers();
  fake.styleLoaded = true;
  document.body.innerHTML = '';
});

describe('map screen', () => {
  it("says when the surveys can't be listed", async () => {
    listFails = true;
    const { target, app } = open();
    await settle();
    expect(target.querySelector('[data-testid="map-panel"]')).not.toBeNull();
    expect(surveyError(target)).toBe(LIST_FAILURE);
    unmount(app);
  });

  it("says when a chosen survey's points can't be read", async () => {
    listFails = false;
    const { target, app } = open();
    await settle();
    expect(surveyError(target)).toBeUndefined();
    const choice = target.querySelector('[data-testid="map-panel"] select') as HTMLSelectElement;
    choice.value = '1';
    choice.dispatchEvent(new Event('change', { bubbles: true }));
    await settle();
    expect(surveyError(target)).toBe(SAMPLES_FAILURE);
    unmount(app);
  });

  it('opens no menu from a press-and-hold that the closing screen cut short', async () => {
    const { app } = open();
    await settle();
    vi.useFakeTimers();
    fake.handlers.get('touchstart')!({ originalEvent: { touches: [{ clientX: 5, clientY: 6 }] }, lngLat: { lat: 1, lng: 2 } });
    unmount(app);
    vi.advanceTimersByTime(1000);
    expect(menu.contextMenu.open).toBeNull();
    // The same press on an open screen does open the menu.
    const again = open();
    fake.handlers.get('touchstart')!({ originalEvent: { touches: [{ clientX: 5, clientY: 6 }] }, lngLat: { lat: 1, lng: 2 } });
    vi.advanceTimersByTime(1000);
    expect(menu.contextMenu.open).not.toBeNull();
    menu.contextMenu.close();
    unmount(again.app);
  });

  it('keeps the map when its start-up check comes during a style change after it loaded', async () => {
    vi.useFakeTimers();
    const { target, app } = open();
    await settle();
    fake.handlers.get('load')!({});
    // The theme changed: the new style is loading when the check comes.
    fake.styleLoaded = false;
    vi.advanceTimersByTime(8000);
    await settle();
    expect(target.querySelector('[data-testid="map-error"]')).toBeNull();
    expect(target.querySelector('[data-testid="map-canvas"]')).not.toBeNull();
    unmount(app);
  });
});
