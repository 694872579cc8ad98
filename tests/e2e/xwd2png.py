#!/usr/bin/env python3
"""Converts a 24/32-bit ZPixmap xwd dump (from `xwd`) into a PNG.

    xwd2png.py in.xwd out.png [--min-colors N]

With --min-colors, exits 1 (writing nothing) unless the image holds at least N distinct colours,
which tells a drawn page from an empty window."""
import struct
import sys
import zlib


def convert(src, dst, min_colors=0):
    data = open(src, "rb").read()
    header = struct.unpack(">25I", data[:100])
    header_size, _ver, fmt, depth, width, height = header[:6]
    byte_order, bpp, bytes_per_line = header[7], header[11], header[12]
    ncolors = header[19]
    if fmt != 2 or bpp not in (24, 32):
        raise SystemExit(f"unsupported xwd: format {fmt}, {bpp} bits per pixel")
    pixels = data[header_size + ncolors * 12:]
    step = bpp // 8
    rows = []
    for y in range(height):
        line = pixels[y * bytes_per_line: y * bytes_per_line + width * step]
        out = bytearray(b"\x00")
        for x in range(0, width * step, step):
            px = line[x:x + step]
            if byte_order == 0:  # LSB first: B G R (A)
                out += bytes((px[2], px[1], px[0]))
            else:
                out += bytes((px[-3], px[-2], px[-1]))
        rows.append(bytes(out))
    if min_colors:
        colours = set()
        for row in rows[:: max(1, height // 64)]:
            for x in range(1, len(row) - 2, 3 * max(1, width // 256)):
                colours.add(row[x:x + 3])
        if len(colours) < min_colors:
            return False

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(b"".join(rows), 6)) + chunk(b"IEND", b"")
    open(dst, "wb").write(png)
    return True


if __name__ == "__main__":
    wanted = int(sys.argv[4]) if len(sys.argv) > 4 and sys.argv[3] == "--min-colors" else 0
    sys.exit(0 if convert(sys.argv[1], sys.argv[2], wanted) else 1)
