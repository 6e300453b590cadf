#!/usr/bin/python3
"""Checks the committed art assets of the launcher.

  check_assets.py ROOT files     the backdrop, the pixel font and the icons are what the page and
                                 the window expect (format, size, names, repertoire, metrics)
  check_assets.py ROOT rebuild   scripts/assets/make-all writes exactly the committed bytes, so the
                                 scripts and the files cannot drift apart
"""
import os
import struct
import subprocess
import sys
import tempfile

from fontTools.ttLib import TTFont
from PIL import Image, ImageDraw, ImageFont

FRONTEND = os.path.join("launcher", "frontend")
ICONS = os.path.join("launcher", "icons")
ICON_SIZES = (256, 128, 64, 48, 32, 16)
EXTRAS = "©·×é–—‘’“”…←↑→↓♥"
CODE_POINTS = set(range(0x20, 0x7F)) | set(map(ord, EXTRAS))

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


def png_header(path):
    """Width, height, bit depth and colour type from the PNG's IHDR chunk."""
    with open(path, "rb") as f:
        head = f.read(29)
    check(head[:8] == b"\x89PNG\r\n\x1a\n" and head[12:16] == b"IHDR", f"{path}: not a PNG")
    return struct.unpack(">IIBB", head[16:26])


def check_backdrop(root):
    path = os.path.join(root, FRONTEND, "backdrop.png")
    width, height, depth, colour = png_header(path)
    check((width, height) == (640, 360), f"backdrop is {width}x{height}, want 640x360")
    check((depth, colour) == (8, 6), f"backdrop has depth {depth}, colour type {colour}; want 8-bit RGBA")
    check(os.path.getsize(path) < 100_000, f"backdrop has grown to {os.path.getsize(path)} bytes")


def check_font(root):
    path = os.path.join(root, FRONTEND, "ostrevan_pixel.ttf")
    font = TTFont(path)
    name = font["name"]
    for name_id, want in ((1, "Ostrevan Pixel"), (2, "Regular"), (6, "OstrevanPixel-Regular")):
        got = name.getDebugName(name_id)
        check(got == want, f"font name {name_id} is {got!r}, want {want!r}")

    order = font.getGlyphOrder()
    check(len(order) == 112 and order[0] == ".notdef",
          f"font has {len(order)} glyphs (first {order[0]!r}); want 112, .notdef first")
    for table in font["cmap"].tables:
        mapped = set(table.cmap)
        check(mapped == CODE_POINTS,
              f"cmap format {table.format}: missing {sorted(CODE_POINTS - mapped)}, extra {sorted(mapped - CODE_POINTS)}")
    best = font.getBestCmap()
    check(len(set(best.values())) == len(best), "font maps two characters to one glyph")

    head, hhea, os2 = font["head"], font["hhea"], font["OS/2"]
    metrics = {
        "unitsPerEm": (head.unitsPerEm, 800),
        "hhea ascent": (hhea.ascent, 800), "hhea descent": (hhea.descent, -200), "hhea lineGap": (hhea.lineGap, 0),
        "typo ascender": (os2.sTypoAscender, 800), "typo descender": (os2.sTypoDescender, -200),
        "typo lineGap": (os2.sTypoLineGap, 0),
        "win ascent": (os2.usWinAscent, 800), "win descent": (os2.usWinDescent, 200),
    }
    for what, (got, want) in metrics.items():
        check(got == want, f"font {what} is {got}, want {want}")
    odd = [g for g, (advance, _) in font["hmtx"].metrics.items() if advance % 100]
    check(not odd, f"advances that are not whole pixels: {odd}")

    # At 16 px a font pixel is 2 screen pixels: every glyph must land on that grid, a line is 20 px.
    pixel = ImageFont.truetype(path, 16)
    ascent, descent = pixel.getmetrics()
    check(ascent + descent == 20, f"a line at 16 px is {ascent + descent} px, want 20")
    text = "".join(map(chr, sorted(CODE_POINTS)))
    cell = 16  # wider than any glyph (7 font pixels), so each can be blamed on its own
    img = Image.new("L", (cell * len(text), 24))
    draw = ImageDraw.Draw(img)
    draw.fontmode = "1"  # no anti-aliasing: each screen pixel is ink or not
    for i, ch in enumerate(text):
        draw.text((cell * i, 2), ch, font=pixel, fill=255)
    px = img.load()
    off_grid = sorted({text[x // cell] for y in range(0, img.height, 2) for x in range(0, img.width, 2)
                       if len({px[x, y], px[x + 1, y], px[x, y + 1], px[x + 1, y + 1]}) > 1})
    check(not off_grid, f"glyphs off the 2-px grid at 16 px: {''.join(off_grid)}")


def check_icons(root):
    for size in ICON_SIZES:
        path = os.path.join(root, ICONS, f"ostrevan-{size}.png")
        if not os.path.exists(path):
            check(False, f"{path} is missing")
            continue
        width, height, depth, colour = png_header(path)
        check((width, height, depth, colour) == (size, size, 8, 6),
              f"{path}: {width}x{height}, depth {depth}, colour type {colour}; want {size}x{size} 8-bit RGBA")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def check_rebuild(root):
    with tempfile.TemporaryDirectory() as out:
        subprocess.run([os.path.join(root, "scripts", "assets", "make-all"), out], check=True)
        pairs = [(os.path.join(FRONTEND, n), os.path.join(out, "frontend", n))
                 for n in ("backdrop.png", "ostrevan_pixel.ttf")]
        pairs += [(os.path.join(ICONS, f"ostrevan-{s}.png"), os.path.join(out, "icons", f"ostrevan-{s}.png"))
                  for s in ICON_SIZES]
        for committed, made in pairs:
            path = os.path.join(root, committed)
            same = os.path.exists(path) and read(path) == read(made)
            check(same, f"{committed} differs from what scripts/assets/make-all writes")


def main():
    root, mode = sys.argv[1], sys.argv[2]
    if mode == "files":
        check_backdrop(root)
        check_font(root)
        check_icons(root)
    elif mode == "rebuild":
        check_rebuild(root)
    else:
        raise SystemExit(f"unknown mode {mode!r}")
    for failure in failures:
        print("FAIL:", failure)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
