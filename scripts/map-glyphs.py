#!/usr/bin/python3
"""Map label glyphs for the page: signed-distance-field glyph ranges (the map renderer's
protobuf form) drawn from Debian's Noto Sans (fonts-noto-core) with FreeType.

    /usr/bin/python3 scripts/map-glyphs.py ui/public/map/glyphs

Writes <out>/<font stack>/<first>-<last>.pbf for the ranges the map asks for, and OFL.txt.
"""
import ctypes
import math
import os
import shutil
import sys

import freetype

FONTS = "/usr/share/fonts/truetype/noto"
# (font stack, file, extra emboldening in 1/64 px). fonts-noto-core has no Medium cut, so the
# Medium stack is the Regular outline thickened by FreeType.
STACKS = [
    ("Noto Sans Regular", "NotoSans-Regular.ttf", 0),
    ("Noto Sans Medium", "NotoSans-Regular.ttf", 40),
    ("Noto Sans Italic", "NotoSans-Italic.ttf", 0),
]
RANGES = [0, 256, 512, 7680, 8192]
SIZE = 24  # px, the renderer's glyph size
BUFFER = 3  # px of field around each glyph
RADIUS = 8  # px the field reaches
CUTOFF = 0.25
INF = 1e20


def edt_1d(f, n):
    """Squared distance transform of one line (Felzenszwalb and Huttenlocher)."""
    d = [0.0] * n
    v = [0] * n
    z = [0.0] * (n + 1)
    k = 0
    z[0] = -INF
    z[1] = INF
    for q in range(1, n):
        while True:
            r = v[k]
            s = ((f[q] + q * q) - (f[r] + r * r)) / (2 * q - 2 * r)
            if s <= z[k]:
                k -= 1
                continue
            break
        k += 1
        v[k] = q
        z[k] = s
        z[k + 1] = INF
    k = 0
    for q in range(n):
        while z[k + 1] < q:
            k += 1
        r = v[k]
        d[q] = (q - r) * (q - r) + f[r]
    return d


def edt(grid, w, h):
    for x in range(w):
        col = edt_1d([grid[y * w + x] for y in range(h)], h)
        for y in range(h):
            grid[y * w + x] = col[y]
    for y in range(h):
        grid[y * w:(y + 1) * w] = edt_1d(grid[y * w:(y + 1) * w], w)


def sdf(coverage, gw, gh):
    """The field of an anti-aliased coverage bitmap, with BUFFER px around it."""
    w, h = gw + 2 * BUFFER, gh + 2 * BUFFER
    outer = [INF] * (w * h)
    inner = [0.0] * (w * h)
    for y in range(gh):
        for x in range(gw):
            a = coverage[y * gw + x] / 255.0
            if a == 0:
                continue
            i = (y + BUFFER) * w + x + BUFFER
            if a == 1:
                outer[i] = 0.0
                inner[i] = INF
            else:
                d = 0.5 - a
                outer[i] = d * d if d > 0 else 0.0
                inner[i] = d * d if d < 0 else 0.0
    edt(outer, w, h)
    edt(inner, w, h)
    out = bytearray(w * h)
    for i in range(w * h):
        d = math.sqrt(outer[i]) - math.sqrt(inner[i])
        out[i] = max(0, min(255, round(255 - 255 * (d / RADIUS + CUTOFF))))
    return bytes(out)


def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def field(num, wire, payload):
    key = varint(num << 3 | wire)
    if wire == 0:
        return key + varint(payload)
    return key + varint(len(payload)) + payload


def zigzag(n):
    return (n << 1) ^ (n >> 63)


def glyph_message(face, code, embolden):
    index = face.get_char_index(code)
    if index == 0:
        return None
    face.load_glyph(index, freetype.FT_LOAD_NO_BITMAP | freetype.FT_LOAD_NO_HINTING)
    slot = face.glyph
    if embolden:
        freetype.FT_Outline_Embolden(ctypes.byref(slot._FT_GlyphSlot.contents.outline), embolden)
    slot.render(freetype.FT_RENDER_MODE_NORMAL)
    bm = slot.bitmap
    gw, gh = bm.width, bm.rows
    coverage = bytes(bm.buffer) if gw and gh else b""
    if bm.pitch != gw and gw and gh:
        coverage = b"".join(bytes(bm.buffer[r * bm.pitch:r * bm.pitch + gw]) for r in range(gh))
    msg = field(1, 0, code)
    if gw and gh:
        msg += field(2, 2, sdf(coverage, gw, gh))
    msg += field(3, 0, gw) + field(4, 0, gh)
    msg += field(5, 0, zigzag(slot.bitmap_left)) + field(6, 0, zigzag(slot.bitmap_top))
    msg += field(7, 0, round(slot.advance.x / 64 + embolden / 64))
    return msg


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "ui/public/map/glyphs"
    licence = os.path.join(out, "OFL.txt")
    if os.path.exists(licence) and os.path.getmtime(licence) >= os.path.getmtime(__file__):
        return  # made by this version of the script already
    for name, file, embolden in STACKS:
        face = freetype.Face(os.path.join(FONTS, file))
        face.set_pixel_sizes(0, SIZE)
        os.makedirs(os.path.join(out, name), exist_ok=True)
        for start in RANGES:
            label = f"{start}-{start + 255}"
            stack = field(1, 2, name.encode()) + field(2, 2, label.encode())
            for code in range(start, start + 256):
                g = glyph_message(face, code, embolden)
                if g is not None:
                    stack += field(3, 2, g)
            with open(os.path.join(out, name, label + ".pbf"), "wb") as f:
                f.write(field(1, 2, stack))
    shutil.copyfile("/usr/share/doc/fonts-noto-core/copyright", os.path.join(out, "OFL.txt"))


if __name__ == "__main__":
    main()
