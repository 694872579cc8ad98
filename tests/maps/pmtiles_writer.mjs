// A small PMTiles version 3 writer of the tests' own, from the published layout: a 127-byte
// header, the root directory, the JSON metadata, the leaf directories and the tile data, with
// directories as varint columns. Options let a test break any part of an archive on purpose.
import { gzipSync } from 'node:zlib';

// The tile id of (z, x, y) along the Hilbert curve of its zoom.
export function tileId(z, x, y) {
  let id = 0n;
  for (let i = 0; i < z; i++) id += 1n << BigInt(2 * i);
  const n = 1n << BigInt(z);
  let cx = BigInt(x);
  let cy = BigInt(y);
  let d = 0n;
  for (let s = n / 2n; s > 0n; s /= 2n) {
    const rx = (cx & s) > 0n ? 1n : 0n;
    const ry = (cy & s) > 0n ? 1n : 0n;
    d += s * s * ((3n * rx) ^ ry);
    if (ry === 0n) {
      if (rx === 1n) {
        cx = n - 1n - cx;
        cy = n - 1n - cy;
      }
      [cx, cy] = [cy, cx];
    }
  }
  return id + d;
}

function varint(out, value) {
  let v = BigInt(value);
  while (v >= 0x80n) {
    out.push(Number(v & 0x7fn) | 0x80);
    v >>= 7n;
  }
  out.push(Number(v));
}

// entries: [{tileId, offset, length, runLength}] sorted by tileId.
export function directoryBytes(entries, { count = entries.length } = {}) {
  const out = [];
  varint(out, count);
  let last = 0n;
  for (const e of entries) {
    varint(out, e.tileId - last);
    last = e.tileId;
  }
  for (const e of entries) varint(out, e.runLength);
  for (const e of entries) varint(out, e.length);
  entries.forEach((e, i) => {
    const prev = entries[i - 1];
    // Contiguous with the entry before: written as 0.
    if (i > 0 && prev.offset + prev.length === e.offset) varint(out, 0);
    else varint(out, e.offset + 1);
  });
  return Buffer.from(out);
}

// tiles: [{z, x, y, data: Buffer}]. Consecutive tile ids with equal data share one entry (a
// run); equal data elsewhere shares its bytes. `leafSize` splits the entries into leaf
// directories of that many entries, `levels` times over; `rootEndsAt` pads the root directory
// to end at that byte of the file.
export function buildArchive(tiles, opts = {}) {
  const {
    internal = 2,
    tileCompression = 1,
    tileType = 1,
    version = 3,
    magic = 'PMTiles',
    leafSize = 0,
    levels = leafSize ? 1 : 0,
    metadata = { name: 'test', vector_layers: [] },
    metadataBytes,
    rootBytes,
    rootEndsAt,
    minZoom = 0,
    maxZoom = Math.max(0, ...tiles.map((t) => t.z)),
    bounds = [-180, -85, 180, 85],
  } = opts;
  const pack = (buf) => (internal === 2 ? gzipSync(buf) : buf);
  const sorted = tiles
    .map((t) => ({ ...t, id: tileId(t.z, t.x, t.y) }))
    .sort((a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
  const contents = [];
  const where = new Map();
  let dataLength = 0;
  const entries = [];
  for (const t of sorted) {
    const prev = entries[entries.length - 1];
    const key = t.data.toString('hex');
    if (prev && prev.key === key && prev.tileId + BigInt(prev.runLength) === t.id) {
      prev.runLength++;
      continue;
    }
    if (!where.has(key)) {
      where.set(key, dataLength);
      contents.push(t.data);
      dataLength += t.data.length;
    }
    entries.push({ tileId: t.id, offset: where.get(key), length: t.data.length, runLength: 1, key });
  }
  const ranges = new Map(sorted.map((t) => [`${t.z}/${t.x}/${t.y}`, where.get(t.data.toString('hex'))]));

  let level = entries;
  const leafParts = [];
  let leafLength = 0;
  for (let l = 0; l < levels; l++) {
    const pointers = [];
    for (let i = 0; i < level.length; i += leafSize) {
      const chunk = level.slice(i, i + leafSize);
      const bytes = pack(directoryBytes(chunk));
      pointers.push({ tileId: chunk[0].tileId, offset: leafLength, length: bytes.length, runLength: 0 });
      leafParts.push(bytes);
      leafLength += bytes.length;
    }
    level = pointers;
  }
  let root = rootBytes ?? pack(directoryBytes(level));
  // Bytes after a directory's last offset are not read: padding puts the root's end anywhere.
  if (rootEndsAt) root = Buffer.concat([root, Buffer.alloc(rootEndsAt - 127 - root.length)]);
  const meta = metadataBytes ?? pack(Buffer.from(JSON.stringify(metadata)));
  const header = Buffer.alloc(127);
  const rootOffset = 127;
  const metaOffset = rootOffset + root.length;
  const leafOffset = metaOffset + meta.length;
  const dataOffset = leafOffset + leafLength;
  header.write(magic.padEnd(7, '\0').slice(0, 7), 0, 'latin1');
  header.writeUInt8(version, 7);
  const u64 = (at, v) => header.writeBigUInt64LE(BigInt(v), at);
  u64(8, rootOffset);
  u64(16, root.length);
  u64(24, metaOffset);
  u64(32, meta.length);
  u64(40, leafOffset);
  u64(48, leafLength);
  u64(56, dataOffset);
  u64(64, dataLength);
  u64(72, sorted.length);
  u64(80, entries.length);
  u64(88, contents.length);
  header.writeUInt8(1, 96);
  header.writeUInt8(internal, 97);
  header.writeUInt8(tileCompression, 98);
  header.writeUInt8(tileType, 99);
  header.writeUInt8(minZoom, 100);
  header.writeUInt8(maxZoom, 101);
  bounds.forEach((deg, i) => header.writeInt32LE(Math.round(deg * 1e7), 102 + 4 * i));
  header.writeUInt8(0, 118);
  const file = Buffer.concat([header, root, meta, ...leafParts, ...contents]);
  // Where each tile's data starts in the file, for tests that cut the file short.
  const tileStart = (zxy) => (ranges.has(zxy) ? dataOffset + ranges.get(zxy) : undefined);
  return { file, tileStart, dataOffset };
}
