#!/usr/bin/python3
"""Map icon sprites for the page: the few icons the basemap style names (place dots, the
one-way arrow, the station mark, road shields), drawn with Pillow in each map colour set.

    /usr/bin/python3 scripts/map-sprites.py ui/public/map/sprites

Writes <out>/<style>.json and .png, the same with "@2x", and LICENSE.md.
"""
import json
import os
import sys

from PIL import Image, ImageDraw

# Per colour set: (ink, paper) of the icons.
STYLES = {
    "light": ((90, 90, 90), (255, 255, 255)),
    "dark": ((200, 200, 200), (40, 40, 40)),
    "white": ((110, 110, 110), (255, 255, 255)),
    "grayscale": ((120, 120, 120), (250, 250, 250)),
    "black": ((170, 170, 170), (20, 20, 20)),
}
SHIELD_CHARS = range(1, 7)


def icons():
    """(name, width, height, draw(d, scale, ink, paper)) in layout order."""

    def townspot(d, s, ink, paper):
        d.ellipse([1 * s, 1 * s, 11 * s - 1, 11 * s - 1], fill=paper, outline=ink, width=2 * s)
        d.ellipse([4 * s, 4 * s, 8 * s - 1, 8 * s - 1], fill=ink)

    def capital(d, s, ink, paper):
        d.ellipse([1 * s, 1 * s, 15 * s - 1, 15 * s - 1], fill=paper, outline=ink, width=2 * s)
        d.ellipse([5 * s, 5 * s, 11 * s - 1, 11 * s - 1], fill=ink)

    def arrow(d, s, ink, paper):
        d.polygon([(1 * s, 3 * s), (9 * s, 6 * s), (1 * s, 9 * s)], fill=ink)

    def station(d, s, ink, paper):
        d.rounded_rectangle([1 * s, 1 * s, 15 * s - 1, 15 * s - 1], radius=3 * s, fill=ink)
        d.rectangle([5 * s, 4 * s, 11 * s - 1, 10 * s - 1], fill=paper)
        d.rectangle([5 * s, 11 * s, 6 * s, 12 * s], fill=paper)
        d.rectangle([10 * s - 1, 11 * s, 11 * s - 1, 12 * s], fill=paper)

    def shield(d, s, ink, paper, w):
        d.rounded_rectangle([0, 0, w * s - 1, 18 * s - 1], radius=3 * s, fill=paper, outline=ink,
                            width=s)

    out = [("townspot", 12, 12, townspot), ("capital", 16, 16, capital), ("arrow", 10, 12, arrow),
           ("train_station", 16, 16, station)]
    for n in SHIELD_CHARS:
        w = 8 + 8 * n
        out.append((f"generic_shield-{n}char", w, 18,
                    lambda d, s, ink, paper, w=w: shield(d, s, ink, paper, w)))
    return out


def sheet(ink, paper, scale):
    parts = icons()
    width = sum(w for _, w, _, _ in parts) + 2 * len(parts)
    height = max(h for _, _, h, _ in parts)
    image = Image.new("RGBA", (width * scale, height * scale), (0, 0, 0, 0))
    index = {}
    x = 0
    for name, w, h, draw in parts:
        tile = Image.new("RGBA", (w * scale, h * scale), (0, 0, 0, 0))
        draw(ImageDraw.Draw(tile), scale, ink + (255,), paper + (255,))
        image.paste(tile, (x * scale, 0))
        index[name] = {"x": x * scale, "y": 0, "width": w * scale, "height": h * scale,
                       "pixelRatio": scale}
        x += w + 2
    return image, index


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "ui/public/map/sprites"
    os.makedirs(out, exist_ok=True)
    for style, (ink, paper) in STYLES.items():
        for scale, suffix in ((1, ""), (2, "@2x")):
            image, index = sheet(ink, paper, scale)
            image.save(os.path.join(out, f"{style}{suffix}.png"), optimize=True)
            with open(os.path.join(out, f"{style}{suffix}.json"), "w") as f:
                json.dump(index, f, indent=1, sort_keys=True)
                f.write("\n")
    with open(os.path.join(out, "LICENSE.md"), "w") as f:
        f.write("# Map icon sprites\n\nThese icons are drawn by Vantrel's own scripts/map-sprites.py "
                "and are part of Vantrel, under the same terms as the program.\n")


if __name__ == "__main__":
    main()
