// Our PMTiles reader against the npm `pmtiles` reader, tile for tile, on archives made by the
// tests' own writer: each case gives the npm reader's tiles or our exact error text.
//     node tests/maps/pmtiles_compare.mjs VANTREL_DEV WORK_FOLDER
import { execFileSync } from 'node:child_process';
import { mkdirSync, openSync, readSync, closeSync, writeFileSync, fstatSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { gzipSync } from 'node:zlib';

import { buildArchive, directoryBytes } from './pmtiles_writer.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(join(resolve(here, '..'), 'package.json'));
const { PMTiles, zxyToTileId } = await import(require.resolve('pmtiles'));

const [devTool, work] = process.argv.slice(2);
if (!devTool || !work) {
  console.error('usage: pmtiles_compare.mjs VANTREL_DEV WORK_FOLDER');
  process.exit(2);
}
mkdirSync(work, { recursive: true });

class FileSource {
  constructor(path) {
    this.path = path;
  }
  getKey() {
    return this.path;
  }
  async getBytes(offset, length) {
    const fd = openSync(this.path, 'r');
    try {
      const size = fstatSync(fd).size;
      const buf = Buffer.alloc(Math.max(0, Math.min(length, size - offset)));
      readSync(fd, buf, 0, buf.length, offset);
      return { data: buf.buffer.slice(buf.byteOffset, buf.byteOffset + buf.length) };
    } finally {
      closeSync(fd);
    }
  }
}

const EMPTY = 'The map file is empty';
const NOT_PMTILES = 'Not a PMTiles file';
const SHORT = 'The map file is shorter than it says';
const DAMAGED = 'Damaged directory';
const TOO_DEEP = "The map's directory is too deep";
const BOMB = 'The data grows past 64 MiB when decompressed.';

// Every tile of zooms 0 to 3, and a few deeper ids no archive here holds.
const ALL = [];
for (let z = 0; z <= 3; z++)
  for (let x = 0; x < 1 << z; x++) for (let y = 0; y < 1 << z; y++) ALL.push(`${z}/${x}/${y}`);
const DEEP = ['12/1234/2345', '20/1000000/3', '26/67108863/67108863'];

const tile = (z, x, y, text) => ({ z, x, y, data: Buffer.from(text) });
function world(depth, distinct = true) {
  const out = [];
  for (let z = 0; z <= depth; z++)
    for (let x = 0; x < 1 << z; x++)
      for (let y = 0; y < 1 << z; y++)
        out.push(tile(z, x, y, distinct ? `tile ${z}/${x}/${y}` : z < 2 ? `land ${z}/${x}/${y}` : 'sea'));
  return out;
}
const gzTiles = (tiles) => tiles.map((t) => ({ ...t, data: gzipSync(t.data) }));
const bomb = gzipSync(Buffer.alloc(70 << 20), { level: 9 });

const good = buildArchive(world(3));
const cut = good.file.subarray(0, good.tileStart('3/5/2') + 3);

// name -> { file, expect: 'npm' | error text for the open, tiles: per-tile error texts }
const cases = {
  good: { file: good.file },
  'internal compression 0, gzip tiles': {
    file: buildArchive(gzTiles(world(2)), { internal: 0, tileCompression: 2, metadata: { name: 'plain' } }).file,
  },
  'root directory ending at byte 16384, in the first read': {
    file: buildArchive(world(3), { internal: 1, rootEndsAt: 16384 }).file,
  },
  'root directory ending a byte later, read on its own': {
    file: buildArchive(world(3), { internal: 1, rootEndsAt: 16385 }).file,
  },
  'run lengths': { file: buildArchive(world(3, false)).file },
  'sparse with gaps': {
    file: buildArchive([tile(0, 0, 0, 'a'), tile(2, 1, 1, 'b'), tile(2, 1, 2, 'b'), tile(3, 7, 7, 'c')]).file,
  },
  'one level of leaf directories': { file: buildArchive(world(3), { leafSize: 7 }).file },
  'three levels of leaf directories': {
    file: buildArchive(world(3), { leafSize: 2, levels: 3 }).file,
  },
  'four levels of leaf directories': {
    file: buildArchive(world(3), { leafSize: 2, levels: 4 }).file,
    tiles: Object.fromEntries(ALL.map((k) => [k, TOO_DEEP])),
    coords: ALL,
  },
  'metadata that is not JSON': {
    file: buildArchive(world(1), { metadataBytes: gzipSync(Buffer.from('{not json')) }).file,
    metadata: null,
  },
  'no metadata': { file: buildArchive(world(1), { metadataBytes: Buffer.alloc(0) }).file, metadata: {} },
  truncated: {
    file: cut,
    tiles: Object.fromEntries(ALL.filter((k) => good.tileStart(k) + Buffer.byteLength(`tile ${k}`) > cut.length).map((k) => [k, SHORT])),
  },
  'truncated header': { file: good.file.subarray(0, 100), expect: NOT_PMTILES },
  empty: { file: Buffer.alloc(0), expect: EMPTY },
  'wrong magic': { file: buildArchive(world(1), { magic: 'PMTilez' }).file, expect: NOT_PMTILES },
  'version 2': { file: buildArchive(world(1), { version: 2 }).file, expect: 'Unsupported PMTiles version 2' },
  'brotli directories': {
    file: buildArchive(world(1), { internal: 3 }).file,
    expect: 'Unsupported directory compression',
  },
  'directory count the bytes cannot hold': {
    file: buildArchive(world(1), { rootBytes: gzipSync(directoryBytes([], { count: 9999999 })) }).file,
    expect: DAMAGED,
  },
  'directory count of ten million': {
    file: buildArchive(world(1), { rootBytes: gzipSync(directoryBytes([], { count: 10000000 })) }).file,
    expect: DAMAGED,
  },
  'gzip bomb in the root directory': { file: buildArchive(world(1), { rootBytes: bomb }).file, expect: BOMB },
  'gzip bomb in a tile': {
    file: buildArchive(
      [...gzTiles(world(1)), { z: 2, x: 1, y: 1, data: bomb }],
      { tileCompression: 2 },
    ).file,
    tiles: { '2/1/1': BOMB },
  },
};

function ours(path, coords) {
  let out;
  try {
    out = execFileSync(devTool, ['maps', 'pmtiles', path, ...coords], { encoding: 'utf8', maxBuffer: 64 << 20 });
  } catch (e) {
    out = e.stdout;
  }
  const lines = out.trim().split('\n');
  if (lines[0].startsWith('error: ')) return { error: lines[0].slice(7) };
  const tiles = {};
  for (const line of lines.slice(1)) {
    const [zxy, id, ...rest] = line.split(' ');
    const value = rest.join(' ');
    tiles[zxy] = { id: id.slice(3), value: value.startsWith('error: ') ? { error: value.slice(7) } : value };
  }
  return { header: JSON.parse(lines[0]), tiles };
}

async function npmTiles(path, coords) {
  const archive = new PMTiles(new FileSource(path));
  const tiles = {};
  for (const zxy of coords) {
    const [z, x, y] = zxy.split('/').map(Number);
    try {
      const got = await archive.getZxy(z, x, y);
      tiles[zxy] = got ? Buffer.from(got.data).toString('hex') : 'none';
    } catch (e) {
      tiles[zxy] = { error: e.message };
    }
  }
  let metadata;
  try {
    metadata = await archive.getMetadata();
  } catch (e) {
    metadata = { error: e.message };
  }
  return { tiles, metadata };
}

const failures = [];
let passed = 0;
for (const [name, c] of Object.entries(cases)) {
  const path = join(work, `${name.replace(/[^a-z0-9]+/gi, '-')}.pmtiles`);
  writeFileSync(path, c.file);
  const coords = c.expect ? ['0/0/0'] : (c.coords ?? [...ALL, ...DEEP]);
  const got = ours(path, coords);
  const problems = [];
  if (c.expect) {
    if (got.error !== c.expect) problems.push(`opened with ${JSON.stringify(got.error)}, not ${JSON.stringify(c.expect)}`);
  } else if (got.error) {
    problems.push(`failed to open: ${got.error}`);
  } else {
    const theirs = await npmTiles(path, coords);
    for (const zxy of coords) {
      const [z, x, y] = zxy.split('/').map(Number);
      const mine = got.tiles[zxy];
      if (String(zxyToTileId(z, x, y)) !== mine?.id) problems.push(`${zxy}: tile id ${mine?.id}`);
      const wanted = c.tiles?.[zxy] ? { error: c.tiles[zxy] } : theirs.tiles[zxy];
      if (c.tiles?.[zxy] && !theirs.tiles[zxy]?.error && name.includes('levels'))
        problems.push(`${zxy}: the npm reader did not fail`);
      if (JSON.stringify(mine?.value) !== JSON.stringify(wanted))
        problems.push(`${zxy}: ${JSON.stringify(mine?.value)?.slice(0, 80)}, npm ${JSON.stringify(wanted)?.slice(0, 80)}`);
    }
    const wantMeta = 'metadata' in c ? c.metadata : theirs.metadata;
    if (JSON.stringify(got.header.metadata) !== JSON.stringify(wantMeta))
      problems.push(`metadata ${JSON.stringify(got.header.metadata)}, wanted ${JSON.stringify(wantMeta)}`);
  }
  if (problems.length) failures.push([name, problems]);
  else passed++;
  console.log(`${problems.length ? 'FAIL' : 'ok  '} ${name}`);
  for (const p of problems.slice(0, 5)) console.log(`     ${p}`);
}
console.log(`${passed} passed, ${failures.length} failed`);
process.exit(failures.length ? 1 : 0);
