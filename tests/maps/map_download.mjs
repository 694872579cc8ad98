// Area downloads and imports end to end through `vantrel-dev maps import`, against the tests' own
// range server on loopback and through a real tinyproxy: the written MBTiles map, read back
// through the tiles scheme, holds exactly the npm reader's tiles of the area, and each broken
// server gives its exact text and leaves no map in the library.
//     node tests/maps/map_download.mjs VANTREL_DEV WORK_FOLDER TINYPROXY
import { execFile, spawn } from 'node:child_process';
import { promisify } from 'node:util';
import { mkdirSync, readFileSync, rmSync, writeFileSync, readdirSync, existsSync } from 'node:fs';
import net from 'node:net';
import { createRequire } from 'node:module';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { gzipSync } from 'node:zlib';

import { RangeServer } from '../http/range_server.mjs';
import { buildArchive } from './pmtiles_writer.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(join(resolve(here, '..'), 'package.json'));
const { PMTiles } = await import(require.resolve('pmtiles'));

const [devTool, work, tinyproxy] = process.argv.slice(2);
if (!devTool || !work || !tinyproxy) {
  console.error('usage: map_download.mjs VANTREL_DEV WORK_FOLDER TINYPROXY');
  process.exit(2);
}
rmSync(work, { recursive: true, force: true });
mkdirSync(work, { recursive: true });

// A deterministic payload per tile, large enough that the tile data lies past the first read;
// the eastern half of zoom 3 is one shared "sea" tile.
function payload(seed, size = 900) {
  const out = Buffer.alloc(size);
  let s = seed * 2654435761 >>> 0;
  for (let i = 0; i < size; i++) {
    s = (s * 1103515245 + 12345) >>> 0;
    out[i] = s >>> 24;
  }
  return out;
}
const tiles = [];
for (let z = 0; z <= 3; z++)
  for (let x = 0; x < 1 << z; x++)
    for (let y = 0; y < 1 << z; y++)
      tiles.push({ z, x, y, data: gzipSync(z === 3 && x >= 4 ? payload(1) : payload(z * 1000 + x * 10 + y + 7)) });
const archive = buildArchive(tiles, { tileCompression: 2, metadata: { name: 'fixture', attribution: 'Fixture data' } });
const brotli = buildArchive(tiles, { tileCompression: 3 });
const archivePath = join(work, 'Fixture Map.pmtiles');
writeFileSync(archivePath, archive.file);

class BufferSource {
  constructor(buf) {
    this.buf = buf;
  }
  getKey() {
    return 'fixture';
  }
  async getBytes(offset, length) {
    const b = this.buf.subarray(offset, offset + length);
    return { data: b.buffer.slice(b.byteOffset, b.byteOffset + b.length) };
  }
}
const npm = new PMTiles(new BufferSource(archive.file));

// The tile grid of an area, read independently from the published tile numbering.
function span(box, z) {
  const n = 2 ** z;
  const cell = (v) => (Number.isNaN(v) || v < 0 ? 0 : Math.min(Math.trunc(v), n - 1));
  const col = (lon) => cell(Math.floor(((lon + 180) / 360) * n));
  const row = (lat) => {
    const p = (Math.max(-85.051128, Math.min(85.051128, lat)) * Math.PI) / 180;
    return cell(Math.floor((1 - Math.log(Math.tan(p) + 1 / Math.cos(p)) / Math.PI) * 0.5 * n));
  };
  return [col(box[0]), col(box[2]), row(box[3]), row(box[1])];
}
function widened([w, s, e, n]) {
  const cx = (w + e) / 2, hx = ((e - w) / 2) * 8, cy = (s + n) / 2, hy = ((n - s) / 2) * 8;
  return [Math.max(cx - hx, -180), Math.max(cy - hy, -85), Math.min(cx + hx, 180), Math.min(cy + hy, 85)];
}

// The servers run in this process: the tool is run without blocking it.
const run = promisify(execFile);
async function dev(args, env = {}) {
  const clean = Object.fromEntries(Object.entries(process.env).filter(([k]) => !/proxy/i.test(k)));
  try {
    return (await run(devTool, args, { encoding: 'utf8', maxBuffer: 256 << 20, env: { ...clean, ...env } })).stdout.trim();
  } catch (e) {
    return String(e.stdout).trim();
  }
}
const mapsIn = async (folder) => JSON.parse(await dev(['maps', 'list', folder]));
// What the folder's map serves for each [z, x, y], from one run of the tool: the bytes in hex
// for a 200, else the status line.
async function served(folder, tiles) {
  const lines = (await dev(['maps', 'tile', folder, ...tiles.map(([z, x, y]) => `/v/${z}/${x}/${y}.pbf`)])).split('\n');
  const answers = [];
  for (let i = 0; i < lines.length; i++) {
    if (!lines[i].startsWith('status ')) continue;
    const status = lines[i];
    while (i < lines.length && !/^\d+ bytes$/.test(lines[i])) i++;
    answers.push(status === 'status 200' ? lines[i + 1] ?? '' : status);
  }
  if (answers.length !== tiles.length) throw new Error(`the tool answered ${answers.length} of ${tiles.length} tiles: ${lines.slice(0, 3).join(' | ')}`);
  return answers;
}

const failures = [];
let passed = 0;
function check(name, problems) {
  if (problems.length) failures.push(name);
  else passed++;
  console.log(`${problems.length ? 'FAIL' : 'ok  '} ${name}`);
  for (const p of problems.slice(0, 5)) console.log(`     ${p}`);
}

// Every tile of the grid of `area` up to `maxZoom` (low zooms widened when `widen`) must be
// served exactly as the npm reader has it, and no other tile.
async function compareArea(folder, area, maxZoom, widen) {
  const problems = [];
  const tiles = [];
  for (let z = 0; z <= 3; z++) {
    const [x0, x1, y0, y1] = span(widen && z < 11 ? widened(area) : area, z);
    for (let x = 0; x < 1 << z; x++)
      for (let y = 0; y < 1 << z; y++) tiles.push([z, x, y, z <= maxZoom && x >= x0 && x <= x1 && y >= y0 && y <= y1]);
  }
  const got = await served(folder, tiles);
  for (const [i, [z, x, y, inside]] of tiles.entries()) {
    const want = inside ? Buffer.from((await npm.getZxy(z, x, y)).data).toString('hex') : 'status 204';
    if (got[i] !== want) problems.push(`${z}/${x}/${y}: ${got[i].slice(0, 40)}, wanted ${want.slice(0, 40)}`);
  }
  return problems;
}

// An archive of four small tiles: a few hundred bytes, well under the first read. The map
// serves tiles inflated.
const tinyTiles = [0, 1].flatMap((x) => [0, 1].map((y) => ({ z: 1, x, y, plain: payload(50 + x * 2 + y, 40) })));
for (const t of tinyTiles) t.data = gzipSync(t.plain);
const tiny = buildArchive(tinyTiles, { tileCompression: 2 });

const server = await new RangeServer({ 'a.pmtiles': archive.file, 'b.pmtiles': brotli.file, 'tiny.pmtiles': tiny.file }).listen();

// Through the range server.
{
  const folder = join(work, 'download');
  const area = [5, 45, 15, 55];
  const out = await dev(['maps', 'import', `${server.base}/ok/a.pmtiles`, folder, area.join(','), '2', 'Alps & more']);
  const problems = [];
  if (!out.startsWith('{')) problems.push(out);
  else {
    const info = JSON.parse(out);
    if (info.file !== 'alps-more.mbtiles' || info.name !== 'Alps & more' || info.maxZoom !== 2)
      problems.push(`record ${out}`);
    problems.push(...(await compareArea(folder, area, 2, true)));
  }
  const agents = new Set(server.log.map((r) => r.userAgent));
  if (agents.size !== 1 || !agents.has('Vantrel/0.1.0')) problems.push(`user agents ${[...agents]}`);
  if (server.log[0]?.range !== 'bytes=0-16383') problems.push(`first range ${server.log[0]?.range}`);
  check('an area of a remote archive', problems);
}

// An archive smaller than the first read comes whole in that one answer, whether the server
// answers the range (206 with the total) or ignores it (200); nothing more is asked.
for (const mode of ['ok', 'norange']) {
  const folder = join(work, `tiny-${mode}`);
  const before = server.log.length;
  const out = await dev(['maps', 'import', `${server.base}/${mode}/tiny.pmtiles`, folder, '-180,-85,180,85', '1', 'tiny']);
  const problems = out.startsWith('{') ? [] : [out];
  if (tiny.file.length >= 16384) problems.push(`the fixture has ${tiny.file.length} bytes`);
  const got = await served(folder, tinyTiles.map((t) => [t.z, t.x, t.y]));
  for (const [i, t] of tinyTiles.entries())
    if (got[i] !== t.plain.toString('hex')) problems.push(`${t.z}/${t.x}/${t.y}: ${got[i].slice(0, 40)}`);
  const asked = server.log.slice(before).map((r) => r.range);
  if (asked.length !== 1 || asked[0] !== 'bytes=0-16383') problems.push(`asked ${asked.join(', ')}`);
  check(`a remote archive of ${tiny.file.length} bytes (${mode})`, problems);
}

// The whole archive imported from the local file.
{
  const folder = join(work, 'import');
  const out = await dev(['maps', 'import', archivePath, folder]);
  const problems = out.startsWith('{') ? await compareArea(folder, [-180, -85, 180, 85], 3, false) : [out];
  if (out.startsWith('{') && JSON.parse(out).name !== 'Fixture Map') problems.push(`record ${out}`);
  check('a local archive imported whole', problems);
}

// Broken servers and archives: their exact texts, and no map in the library.
const broken = {
  'a server that ignores Range': ['norange/a.pmtiles', 'The map server answered 200 OK'],
  'a short body': ['short/a.pmtiles', 'The map server sent 10000 bytes, not 16384'],
  'a redirect loop': ['loop/a.pmtiles', 'The server redirected more than 10 times'],
  'a dropped connection': ['drop/a.pmtiles', 'The connection closed before the whole answer arrived'],
  'a missing archive': ['ok/none.pmtiles', 'The map server answered 404 Not Found'],
  'brotli tiles': ['ok/b.pmtiles', "This map's tiles are compressed with Brotli or Zstandard; only maps with gzip or uncompressed tiles can be used"],
};
for (const [name, [path, text]] of Object.entries(broken)) {
  const folder = join(work, 'broken');
  const out = await dev(['maps', 'import', `${server.base}/${path}`, folder, '-180,-85,180,85', '3', 'broken']);
  const problems = out === `error: ${text}` ? [] : [out];
  if (existsSync(folder) && (await mapsIn(folder)).length) problems.push('a map is listed');
  if (existsSync(folder) && readdirSync(folder).some((f) => f.endsWith('.mbtiles'))) problems.push('an .mbtiles file was left');
  check(name, problems);
}
// A server that answers a range with other bytes than those asked for: refused, naming the range.
{
  const folder = join(work, 'broken');
  const before = server.log.length;
  const out = await dev(['maps', 'import', `${server.base}/shifted/a.pmtiles`, folder, '-180,-85,180,85', '3', 'broken']);
  const asked = server.log.slice(before).map((r) => r.range).pop()?.replace('bytes=', '');
  const problems = out === `error: The map server sent a different part of the map than the one asked for (bytes ${asked})` ? [] : [out];
  if (asked?.startsWith('0-')) problems.push('the first read was refused');
  if (existsSync(folder) && (await mapsIn(folder)).length) problems.push('a map is listed');
  check('a server answering another range', problems);
}
check('a file of another kind', (await dev(['maps', 'import', join(work, 'x.zip'), join(work, 'broken')])) === 'error: Choose an .mbtiles or .pmtiles map file' ? [] : ['wrong text']);

// Through a real proxy: the same download succeeds and the proxy saw its requests.
{
  const port = await new Promise((ok) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => {
      const p = s.address().port;
      s.close(() => ok(p));
    });
  });
  const log = join(work, 'tinyproxy.log');
  const conf = join(work, 'tinyproxy.conf');
  writeFileSync(conf, [`Port ${port}`, 'Listen 127.0.0.1', 'Timeout 30', `LogFile "${log}"`, 'LogLevel Info', 'MaxClients 8', 'Allow 127.0.0.1', ''].join('\n'));
  const proxy = spawn(tinyproxy, ['-d', '-c', conf], { stdio: 'ignore' });
  // It says nothing when it listens: tried every 50 ms, for up to a minute on a busy machine.
  for (const end = Date.now() + 60_000; Date.now() < end; ) {
    const up = await new Promise((ok) => {
      const c = net.connect(port, '127.0.0.1', () => (c.end(), ok(true)));
      c.on('error', () => ok(false));
    });
    if (up) break;
    await new Promise((r) => setTimeout(r, 50));
  }
  const problems = [];
  for (const [label, env] of [['VANTREL_PROXY', { VANTREL_PROXY: `127.0.0.1:${port}` }], ['HTTP_PROXY', { HTTP_PROXY: `http://127.0.0.1:${port}` }]]) {
    const folder = join(work, `proxied-${label}`);
    const out = await dev(['maps', 'import', `${server.base}/ok/a.pmtiles`, folder, '5,45,15,55', '2', 'proxied'], env);
    if (!out.startsWith('{')) problems.push(`${label}: ${out}`);
    else problems.push(...(await compareArea(folder, [5, 45, 15, 55], 2, true)).map((p) => `${label}: ${p}`));
  }
  const direct = await dev(['http', 'get', `${server.base}/ok/a.pmtiles`, '0-99'], { VANTREL_PROXY: `ftp://127.0.0.1:${port}`, HTTP_PROXY: 'http://127.0.0.1:1' });
  if (!direct.startsWith('status 206 Partial Content') || !direct.endsWith('100 bytes')) problems.push(`unusable VANTREL_PROXY: ${direct}`);
  proxy.kill();
  const seen = readFileSync(log, 'utf8').split('\n').filter((l) => l.includes(`${server.base}/ok/a.pmtiles`));
  if (seen.length < 4) problems.push(`the proxy logged ${seen.length} requests`);
  check('through a loopback proxy', problems);
}

await server.close();
console.log(`${passed} passed, ${failures.length} failed`);
process.exit(failures.length ? 1 : 0);
