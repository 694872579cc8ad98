// An MBTiles file in the data folder's "maps" folder, served to the page through
// vantrel-devhost's tiles scheme (/tiles/v/z/x/y.pbf): the stored bytes and headers, a
// gzip-stored tile inflated, a missing tile 204; and map_list through the bridge.
//     node tests/e2e/maps.test.mjs [path/to/vantrel-devhost]
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { gzipSync } from 'node:zlib';
import { assert, coreCall, session } from './harness.mjs';

// Bytes a text path would spoil: a zero, a high byte, a line break.
const stored = Buffer.from([0x1a, 0x00, 0xff, 0x0a, 0x80, 0x7f]);
const hex = (b) => Buffer.from(b).toString('hex');

const addMap = (data) => {
  const mapsDir = join(data, 'maps');
  mkdirSync(mapsDir, { recursive: true });
  execFileSync('sqlite3', [join(mapsDir, 'harbour.mbtiles')], {
    input: `CREATE TABLE metadata (name TEXT, value TEXT);
CREATE TABLE tiles (zoom_level INTEGER, tile_column INTEGER, tile_row INTEGER, tile_data BLOB);
INSERT INTO metadata VALUES ('name', 'Harbour'), ('format', 'pbf'), ('minzoom', '0'), ('maxzoom', '3');
INSERT INTO tiles VALUES (3, 4, 5, X'${hex(stored)}');
INSERT INTO tiles VALUES (0, 0, 0, X'${hex(gzipSync(Buffer.from('inflated')))}');`,
  });
};

await session('maps', { dataDir: addMap }, async ({ page, url, check }) => {
  await page.goto(url);
  const fetchTile = (path) =>
    page.evaluate(async (p) => {
      const r = await fetch(p);
      const headers = {};
      r.headers.forEach((v, k) => (headers[k] = v));
      return { status: r.status, headers, bytes: [...new Uint8Array(await r.arrayBuffer())] };
    }, path);

  await check('a stored tile answers its bytes with the tile headers', async () => {
    // Row 5 from the south at zoom 3 is row 2 from the north; the query is ignored.
    const t = await fetchTile('/tiles/v/3/4/2.pbf?x=1');
    assert(t.status === 200, `status ${t.status}`);
    assert(hex(t.bytes) === hex(stored), `bytes ${hex(t.bytes)}`);
    assert(t.headers['content-type'] === 'application/x-protobuf', `type ${t.headers['content-type']}`);
    assert(t.headers['access-control-allow-origin'] === '*', `headers ${JSON.stringify(t.headers)}`);
    assert(!('content-encoding' in t.headers), `headers ${JSON.stringify(t.headers)}`);
  });
  await check('a tile stored gzip-compressed is answered inflated', async () => {
    const t = await fetchTile('/tiles/v/0/0/0');
    assert(t.status === 200 && Buffer.from(t.bytes).toString() === 'inflated',
      `${t.status} ${Buffer.from(t.bytes).toString()}`);
  });
  await check('a missing tile is 204 with no body', async () => {
    for (const path of ['/tiles/v/3/4/3.pbf', '/tiles/r/3/4/2', '/tiles/v/23/0/0']) {
      const t = await fetchTile(path);
      assert(t.status === 204 && t.bytes.length === 0, `${path}: ${t.status} ${t.bytes.length}`);
      assert(t.headers['access-control-allow-origin'] === '*' && !t.headers['content-type'],
        `${path}: headers ${JSON.stringify(t.headers)}`);
    }
  });
  await check('map_list through the bridge lists the map', async () => {
    const answer = await coreCall(page, 'map_list');
    assert(answer.ok, `map_list failed: ${answer.error}`);
    const [map] = answer.value;
    assert(answer.value.length === 1 && map.file === 'harbour.mbtiles' && map.name === 'Harbour' &&
      map.maxZoom === 3, `map_list ${JSON.stringify(answer.value)}`);
    assert(Object.keys(map).join(',') === 'file,name,bounds,minZoom,maxZoom,format,bytes,attribution,problem',
      `members ${Object.keys(map)}`);
    assert(map.problem === null, `a usable map with a problem: ${map.problem}`);
  });
});
