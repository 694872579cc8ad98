// The Map screen in headless Chromium (software WebGL) against the real core and a simulated
// radio: an MBTiles vector map of the library drawn (its land and water colours on the canvas,
// gone once every map is deleted), node markers at their nodes' coordinates (read back through
// the map's own coordinates menu), a waypoint placed on the map reaching radiosim, an area
// download from the tests' loopback range server showing its progress and landing in the list,
// a PMTiles import, the layer switches and the computer's location through the location button.
//     node tests/e2e/map.test.mjs [path/to/vantrel-devhost] [path/to/radiosim]
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { randomBytes } from 'node:crypto';
import { gzipSync } from 'node:zlib';

import { RangeServer } from '../http/range_server.mjs';
import { buildArchive } from '../maps/pmtiles_writer.mjs';
import { assert, coreCall, LONG, reviewShot, session, SHORT } from './harness.mjs';

// A Mapbox Vector Tile of two polygon layers in the basemap's schema: "earth" over the whole
// tile and "water" over its middle quarter.
function mvt() {
  const varint = (n) => {
    const out = [];
    while (n > 127) {
      out.push((n & 127) | 128);
      n >>>= 7;
    }
    out.push(n);
    return out;
  };
  const zig = (n) => (n << 1) ^ (n >> 31);
  const field = (num, bytes) => [...varint((num << 3) | 2), ...varint(bytes.length), ...bytes];
  const num = (n, v) => [...varint(n << 3), ...varint(v)];
  const square = (x0, y0, x1, y1) => {
    const pts = [[x0, y0], [x1, y0], [x1, y1], [x0, y1]];
    const g = [9, zig(pts[0][0]), zig(pts[0][1]), (3 << 3) | 2];
    for (let i = 1; i < 4; i++) g.push(zig(pts[i][0] - pts[i - 1][0]), zig(pts[i][1] - pts[i - 1][1]));
    g.push(15);
    return g.flatMap((v) => varint(v));
  };
  const layer = (name, geometry) =>
    field(3, [
      ...num(15, 2),
      ...field(1, [...Buffer.from(name)]),
      ...field(2, [...num(1, 1), ...num(3, 3), ...field(4, geometry)]),
      ...num(5, 4096),
    ]);
  return Buffer.from([...layer('earth', square(0, 0, 4096, 4096)), ...layer('water', square(1024, 1024, 3072, 3072))]);
}
const TILE = mvt();
const ZOOMS = 4;
const allTiles = [];
for (let z = 0; z <= ZOOMS; z++)
  for (let x = 0; x < 1 << z; x++) for (let y = 0; y < 1 << z; y++) allTiles.push({ z, x, y });

const addLibrary = (data) => {
  const maps = join(data, 'maps');
  mkdirSync(maps, { recursive: true });
  const rows = allTiles.map((t) => `(${t.z}, ${t.x}, ${(1 << t.z) - 1 - t.y}, X'${gzipSync(TILE).toString('hex')}')`);
  execFileSync('sqlite3', [join(maps, 'fixture.mbtiles')], {
    input: `CREATE TABLE metadata (name TEXT, value TEXT);
CREATE TABLE tiles (zoom_level INTEGER, tile_column INTEGER, tile_row INTEGER, tile_data BLOB);
INSERT INTO metadata VALUES ('name', 'Fixture world'), ('format', 'pbf'), ('minzoom', '0'), ('maxzoom', '${ZOOMS}'),
  ('bounds', '-180,-85,180,85');
INSERT INTO tiles VALUES ${rows.join(',\n')};`,
  });
};

// The loopback map-build service: its builds list and one archive of the same tiles, answered
// slowly enough that the download's progress shows.
class SlowRangeServer extends RangeServer {
  answer(socket, head) {
    setTimeout(() => super.answer(socket, head), 250);
    return true;
  }
}
// The core's first read of a remote archive is 16 KiB and wants all of it: the metadata's
// note makes the archive larger than that.
const archive = buildArchive(
  allTiles.map((t) => ({ ...t, data: gzipSync(TILE) })),
  { tileCompression: 2, metadata: { name: 'Loopback build', attribution: 'Test tiles', note: randomBytes(24000).toString('base64') } },
);
const server = await new SlowRangeServer({
  'builds.json': Buffer.from(JSON.stringify([{ key: 'old.pmtiles' }, { key: 'build.pmtiles' }])),
  'build.pmtiles': archive.file,
}).listen();
const importDir = mkdtempSync(join(tmpdir(), 'vantrel-e2e-map-import-'));
process.on('exit', () => rmSync(importDir, { recursive: true, force: true }));
const importFile = join(importDir, 'Island.pmtiles');
writeFileSync(importFile, archive.file);

// Map colours of the light basemap: land and water.
const EARTH = [0xe2, 0xdf, 0xda];
const WATER = [0x80, 0xde, 0xea];

await session(
  'map',
  {
    sim: ['--tcp', '0', '--nodes', '8', '--traffic', '0'],
    hostArgs: ['--map-service', `${server.base}/ok`, '--open-file', importFile],
    dataDir: addLibrary,
    viewport: { width: 1280, height: 800 },
    browserArgs: ['--use-angle=swiftshader', '--enable-unsafe-swiftshader'],
    setup: async (page) => {
      await page.context().grantPermissions(['geolocation']);
      await page.context().setGeolocation({ latitude: 52.5163, longitude: 13.3777, accuracy: 25 });
      await page.addInitScript(() => {
        window.__events = [];
        const send = WebSocket.prototype.send;
        WebSocket.prototype.send = function (data) {
          if (!this.__mapWatched) {
            this.__mapWatched = true;
            this.addEventListener('message', (e) => {
              // A frame holds one message or an array of events sent together.
              for (const m of [].concat(JSON.parse(e.data))) if (m.event === 'mapProgress') window.__events.push(m.payload);
            });
          }
          return send.call(this, data);
        };
      });
    },
  },
  async ({ page, url, sim, simPort, shots, check }) => {
    const rail = (name) => page.getByRole('navigation', { name: 'Screens' }).getByRole('button', { name: new RegExp(`^${name}(, |$)`) }).first();
    const canvas = page.getByTestId('map-canvas');
    // Shares of the map's pixels in the land and the water colour.
    const colours = async () => {
      const png = (await canvas.screenshot({ timeout: LONG })).toString('base64');
      return page.evaluate(
        async ({ png, earth, water }) => {
          const img = new Image();
          img.src = `data:image/png;base64,${png}`;
          await img.decode();
          const c = document.createElement('canvas');
          c.width = img.width;
          c.height = img.height;
          const g = c.getContext('2d');
          g.drawImage(img, 0, 0);
          const d = g.getImageData(0, 0, c.width, c.height).data;
          const near = (i, rgb) => rgb.every((v, k) => Math.abs(d[i + k] - v) <= 4);
          let e = 0;
          let w = 0;
          for (let i = 0; i < d.length; i += 4) {
            if (near(i, earth)) e++;
            else if (near(i, water)) w++;
          }
          const n = d.length / 4;
          return { earth: e / n, water: w / n };
        },
        { png, earth: EARTH, water: WATER },
      );
    };
    // The map's count of finished drawings, and a wait for one after the `after`th.
    const drawn = () => canvas.evaluate((el) => Number(el.dataset.drawn ?? 0));
    const drawnAfter = (after) =>
      page.waitForFunction((n) => Number(document.querySelector('[data-testid=map-canvas]')?.dataset.drawn ?? 0) > n, after, { timeout: LONG });
    // The colours once the map shows them: looked at after each finished drawing. The count is
    // read before the look, so a drawing that ends during it is looked at again.
    const waitColours = async (ok, what) => {
      let last = null;
      let seen = 0;
      for (const end = Date.now() + LONG; Date.now() < end; ) {
        await drawnAfter(seen).catch(() => {});
        seen = await drawn();
        last = await colours();
        if (ok(last)) return last;
      }
      throw new Error(`${what}: ${JSON.stringify(last)}`);
    };
    // Moves the map with `move` and waits until the view has stopped (a move starts at once).
    const settled = async (move) => {
      await move();
      await page.waitForFunction(() => document.querySelector('[data-testid=map-canvas]')?.dataset.moving !== 'true', null, { timeout: LONG });
    };
    const menuHint = async (label) => {
      const item = page.getByRole('menuitem', { name: new RegExp(`^${label}`) });
      await item.waitFor({ timeout: SHORT });
      return (await item.locator('span.font-mono').textContent()).trim();
    };
    const waitForSim = (pattern) => sim.waitOutput((out) => out.match(pattern), pattern);

    await page.goto(url);
    await page.getByTestId('radios-screen').waitFor({ timeout: SHORT });
    await rail('Map').click();
    await page.getByTestId('map-screen').waitFor();

    await check("the map's glyphs and sprites come from the page's own assets", async () => {
      const got = await page.evaluate(async () => {
        const get = async (p) => {
          const r = await fetch(p);
          return { status: r.status, type: r.headers.get('content-type'), bytes: (await r.arrayBuffer()).byteLength };
        };
        return {
          glyphs: await get('/map/glyphs/Noto%20Sans%20Medium/0-255.pbf'),
          sprite: await get('/map/sprites/dark@2x.json'),
          sheet: await get('/map/sprites/dark@2x.png'),
          licence: await get('/map/glyphs/OFL.txt'),
        };
      });
      assert(got.glyphs.status === 200 && got.glyphs.type === 'application/x-protobuf' && got.glyphs.bytes > 10000, JSON.stringify(got.glyphs));
      assert(got.sprite.status === 200 && got.sheet.type === 'image/png' && got.licence.bytes > 1000, JSON.stringify(got));
    });

    await check('the MBTiles map of the library draws its land and water', async () => {
      const c = await waitColours((c) => c.earth > 0.2 && c.water > 0.03, 'the map never showed the fixture');
      assert(!(await page.getByTestId('no-map-card').isVisible()), 'the no-map card shows beside a map');
      assert((await page.getByTestId('map-error').count()) === 0, 'the map reports an error');
      await reviewShot(page, 'map-fixture');
      assert(c.earth + c.water < 0.99, `the whole map is one colour: ${JSON.stringify(c)}`);
    });

    await check('the dark theme redraws the map in the dark colours and back', async () => {
      await page.getByTestId('theme-toggle').click();
      const dark = await waitColours((c) => c.earth < 0.01, 'the map kept its light colours');
      assert(dark.water < 0.01, JSON.stringify(dark));
      await reviewShot(page, 'map-dark');
      await page.getByTestId('theme-toggle').click();
      await waitColours((c) => c.earth > 0.2, 'the map stayed dark');
    });

    await page.getByTestId('radio-pill').click();
    await page.getByLabel('Network address').fill(`127.0.0.1:${simPort}`);
    await page.locator('form:has([aria-label="Network address"])').getByRole('button', { name: 'Connect', exact: true }).click();
    await page.locator('.radio-pill.on').waitFor({ timeout: SHORT });
    await rail('Map').click();
    await page.getByTestId('map-screen').waitFor();

    const snapshot = (await coreCall(page, 'radio_snapshot')).value;
    const own = snapshot.snapshot.myInfo.myNodeNum;
    const placed = snapshot.snapshot.nodes.filter(
      (n) => n.num !== own && n.position && (n.position.latitudeI || n.position.longitudeI),
    );

    await check('each node with a position has a marker at its coordinates', async () => {
      assert(placed.length >= 4, `only ${placed.length} positioned nodes`);
      await page.waitForFunction((n) => document.querySelectorAll('.map-node').length === n, placed.length, { timeout: SHORT });
      await settled(() => page.getByRole('button', { name: 'Show everything' }).click());
      await reviewShot(page, 'map-nodes');
      const centres = await page.evaluate(() =>
        Object.fromEntries(
          [...document.querySelectorAll('.map-node')].map((el) => {
            const r = el.getBoundingClientRect();
            return [el.dataset.num, { x: r.x + r.width / 2, y: r.y + r.height / 2, text: el.textContent, title: el.title }];
          }),
        ),
      );
      for (const n of placed) {
        const c = centres[n.num];
        assert(c, `no marker for ${n.num}`);
        assert(n.user.shortName.startsWith(c.text) && c.title === n.user.longName, `marker ${c.text} / ${c.title} for ${n.user.longName}`);
      }
      // With the markers hidden, the map's menu at a marker's centre names the node's position.
      await page.getByTestId('layer-nodes').click();
      await page.waitForFunction(() => document.querySelectorAll('.map-node').length === 0);
      for (const n of placed.slice(0, 4)) {
        const c = centres[n.num];
        await page.mouse.click(c.x, c.y, { button: 'right' });
        const [lat, lon] = (await menuHint('Copy coordinates')).split(', ').map(Number);
        await page.keyboard.press('Escape');
        const want = [n.position.latitudeI * 1e-7, n.position.longitudeI * 1e-7];
        assert(Math.abs(lat - want[0]) < 0.003 && Math.abs(lon - want[1]) < 0.003,
          `${n.user.longName}: the marker is at ${lat}, ${lon}, the node at ${want.join(', ')}`);
      }
      await page.getByTestId('layer-nodes').click();
      await page.waitForFunction((n) => document.querySelectorAll('.map-node').length === n, placed.length);
      const stored = await page.evaluate(() => localStorage.getItem('vantrel.map.show'));
      assert(JSON.parse(stored).nodes === true, `saved switches ${stored}`);
    });

    await check('a waypoint placed on the map reaches the radio', async () => {
      await page.getByTestId('add-waypoint').click();
      await page.getByTestId('placing-note').waitFor();
      const box = await canvas.boundingBox();
      await page.mouse.click(box.x + box.width * 0.4, box.y + box.height * 0.45);
      const dialog = page.getByTestId('waypoint-dialog');
      await dialog.waitFor();
      const [lat, lon] = (await dialog.locator('.font-mono').first().textContent()).split(', ').map(Number);
      const share = page.getByTestId('waypoint-share');
      assert(await share.isDisabled(), 'Share is enabled without a name');
      await page.getByTestId('waypoint-name').fill('Water');
      await dialog.getByRole('radio', { name: '💧' }).click();
      await reviewShot(page, 'map-waypoint-dialog');
      await share.click();
      await dialog.waitFor({ state: 'detached', timeout: SHORT });
      const m = await waitForSim(/radiosim: waypoint (\d+) "Water" at (-?[\d.]+),(-?[\d.]+) on channel 0/);
      assert(Math.abs(Number(m[2]) - lat) < 1e-4 && Math.abs(Number(m[3]) - lon) < 1e-4,
        `sent ${m[2]},${m[3]}, placed at ${lat},${lon}`);
      await page.locator('.map-waypoint', { hasText: '💧' }).waitFor({ timeout: SHORT });
      await page.getByRole('button', { name: 'Waypoints', exact: true }).click();
      await page.getByTestId('waypoint-card').filter({ hasText: 'Water' }).waitFor();
    });

    await check('an area download shows its progress and lands in the list', async () => {
      await page.getByRole('button', { name: 'Maps', exact: true }).click();
      await page.getByText("What's on screen now").click();
      await page.getByTestId('map-detail').selectOption('13');
      await page.getByTestId('map-name').fill('Harbour area');
      await page.getByTestId('map-check').click();
      await page.locator('[data-testid=map-estimate], [data-testid=maps-error]').first().waitFor({ timeout: SHORT });
      const failed = page.getByTestId('maps-error');
      assert(!(await failed.isVisible()), `the size check failed: ${await failed.textContent().catch(() => '')}`);
      const estimate = await page.getByTestId('map-estimate').textContent();
      assert(/pieces, about/.test(estimate), `estimate ${estimate}`);
      await page.getByTestId('map-download').click();
      await page.getByTestId('map-progress').waitFor({ timeout: SHORT });
      await reviewShot(page, 'map-download');
      await page.getByTestId('map-file').filter({ hasText: 'Harbour area' }).waitFor({ timeout: SHORT });
      assert(!(await page.getByTestId('map-progress').isVisible()), 'the progress bar stays after the download');
      const events = await page.evaluate(() => window.__events);
      const last = events.filter((e) => e.phase === 'downloading').at(-1);
      assert(events.some((e) => e.phase === 'planning') && last && last.done === last.total && last.total > 0,
        `progress events ${JSON.stringify(events.slice(-3))}`);
      const asked = server.log.filter((r) => r.target.endsWith('build.pmtiles')).length;
      assert(asked > 0, 'the archive was never read');
    });

    await check('a PMTiles file is imported into the list', async () => {
      const before = await page.getByTestId('map-file').count();
      await page.getByTestId('map-import').click();
      await page.waitForFunction((n) => document.querySelectorAll('[data-testid=map-file]').length === n + 1, before, { timeout: SHORT });
    });

    await check("the computer's location shows as the own position and stops", async () => {
      await page.getByTestId('location-button').click();
      await page.getByTestId('location-panel').waitFor();
      await page.getByTestId('switch-computer').click();
      await page.getByTestId('location-pill').waitFor({ timeout: SHORT });
      await page.getByTestId('source-computer').getByText('52.51630, 13.37770').waitFor({ timeout: SHORT });
      await reviewShot(page, 'map-location');
      await page.keyboard.press('Escape');
      await page.locator('.map-me').waitFor({ timeout: SHORT });
      await page.getByRole('button', { name: 'Layers', exact: true }).click();
      await page.getByText('from your location source').waitFor();
      await page.getByTestId('location-stop').click();
      await page.getByRole('button', { name: 'Location off' }).waitFor({ timeout: SHORT });
      // The own position falls back to the radio's own.
      await page.getByText("the radio's own position").waitFor({ timeout: SHORT });
    });

    await check('deleting every map leaves the map without tiles', async () => {
      await page.getByRole('button', { name: 'Maps', exact: true }).click();
      for (let n = await page.getByTestId('map-file').count(); n > 0; n--) {
        const card = page.getByTestId('map-file').first();
        await card.getByRole('button', { name: /^Delete / }).click();
        await card.getByRole('button', { name: 'Delete', exact: true }).click();
        await page.waitForFunction((k) => document.querySelectorAll('[data-testid=map-file]').length === k - 1, n);
      }
      await page.getByTestId('no-map-card').waitFor();
      const c = await waitColours((c) => c.earth < 0.01 && c.water < 0.01, 'the tiles stayed');
      await reviewShot(page, 'map-empty');
      assert(c.earth < 0.01, JSON.stringify(c));
    });

    await check('"Show everything" keeps every marker clear of the No map card', async () => {
      await page.getByRole('button', { name: 'Close the map panel' }).click().catch(() => {});
      await settled(() => page.getByRole('button', { name: 'Show everything' }).click());
      const m = await page.evaluate(() => {
        const card = document.querySelector('[data-testid=no-map-card]').getBoundingClientRect();
        const canvas = document.querySelector('[data-testid=map-canvas]').getBoundingClientRect();
        const marks = [...document.querySelectorAll('.map-node, .map-me, .map-waypoint')].map((e) => e.getBoundingClientRect());
        const under = marks.filter((r) => r.left < card.right && r.right > card.left && r.top < card.bottom && r.bottom > card.top);
        const outside = marks.filter((r) => r.left < canvas.left || r.right > canvas.right || r.top < canvas.top || r.bottom > canvas.bottom);
        return { marks: marks.length, under: under.length, outside: outside.length };
      });
      await reviewShot(page, 'map-show-everything');
      assert(m.marks > 0 && m.under === 0 && m.outside === 0, JSON.stringify(m));
    });
  },
);
await server.close();
