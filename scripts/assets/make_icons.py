#!/usr/bin/python3
"""Draws the launcher's application icons, launcher/icons/ostrevan-<size>.png: a gold tower under a
crescent moon on a dark rounded square with a gold frame, in the page's pixel style.

The art is drawn on three small grids below and scaled up by whole factors with nearest-neighbour
sampling, so every size keeps hard pixels: the 32-pixel grid gives 256, 128, 64 and 32; 48 has a
24-pixel grid of its own (32 does not divide it) and 16 a 16-pixel one (fewer details survive).

Usage: make_icons.py [FOLDER]   (default: launcher/icons in this repository)
"""
import os
import sys

from PIL import Image

COLOURS = {
    ".": None,  # transparent
    "o": "#05060c",  # outline
    "g": "#d9b861",  # gold
    "G": "#fff0a0",  # light gold
    "m": "#f0d173",  # gold, lit side
    "k": "#b98f2e",  # gold, shaded side
    "d": "#6b5424",  # dark gold
    "B": "#1d2244",  # sky, top band
    "b": "#121428",  # sky
    "s": "#f2ead2",  # star
}

GRID_32 = """
....oooooooooooooooooooooooo....
..ooggggggggggggggggggggggggoo..
.oggBBBBBBBBBBBBBGggBBBBBBBBggo.
.ogBBBBBBBBBBBBBBGgBBBBBBBBBBgo.
ogbbbbbGGbbbbbbbbGkbbbbbbsbbbbgo
ogbbbGGGbbbbbbbbbGkbbbbbbbbbbbgo
ogbbGGGbbbbbbbbbGmkkbbbbbbbbbbgo
ogbbGGGbbbbbbbbbGmkkbbbsbbbbbbgo
ogbbGGGbbbbbbbbGmmkkkbbbbbbbbbgo
ogbbGGGbbbbbbbbGmmkkkbbbbbbbsbgo
ogbbbGGGbbbbbbGmmmkkkkbbbbbbbbgo
ogbbbbbGGbbbbGmmmmkkkkkbbbbbbbgo
ogbbbbbbbbbbGmmmmmkkkkkkbbbbbbgo
ogbbbbbbbbbbbddddddddddbbbbbbbgo
ogbbbbbbbbbbbbmgggggkkbbbbbbbbgo
ogbbsbbbbbbbbbmgggggkkbbbbbbbbgo
ogbbbbbbbbbbbbmggoogkkbbbbbbbbgo
ogbbbbbbbbbbbbmggoogkkbbbbbbbbgo
ogbbbbbbbbbbbbmggoogkkbbbbbbbbgo
ogbbbbbbbbbbbbmgggggkkbbbbbbbbgo
ogbbbggbggbggbmggoogkkbbbbbbbbgo
ogbbbmggggggkkmggoogkkbggbggbbgo
ogbbbmggggggkkmgggggkkmggggkbbgo
ogbbbmgggoggkkmggoogkkmggggkbbgo
ogbbbmgggoggkkmgooookkmggggkbbgo
ogbbbmggggggkkmgooookkmggggkbbgo
ogbbbmggggggkkmgooookkmggggkbbgo
ogkkkkkkkkkkkkkkkkkkkkkkkkkkkkgo
.ogddddddddddddddddddddddddddgo.
.oggddddddddddddddddddddddddggo.
..ooggggggggggggggggggggggggoo..
....oooooooooooooooooooooooo....
"""

GRID_24 = """
...oooooooooooooooooo...
.ooggggggggggggggggggoo.
.ogBBBBBBBBBBGgBBBBBBgo.
ogbbbGGbbbbbbGbbbbbsbbgo
ogbbGGbbbbbbGmkbbbbbbbgo
ogbGGbbbbbbbGmkbbbbbbbgo
ogbGGbbbbbbGmmkkbbbbbbgo
ogbGGbbbbbbGmmkkbbbbbsgo
ogbbGGbbbbGmmmkkkbbbbbgo
ogbbbGGbbGmmmmkkkkbbbbgo
ogbbbbbbbbdddddddbbbbbgo
ogbbbbbbbbbmgggkbbbbbbgo
ogbsbbbbbbbmgogkbbbbbbgo
ogbbbbbbbbbmgogkbbbbbbgo
ogbbbbbbbbbmgggkbbbbbbgo
ogbbgbgbgbgmgogkbbbbbbgo
ogbbmggggkkmgggkbgbgbbgo
ogbbmggggkkmgookmgggkbgo
ogbbmggggkkmoookmgggkbgo
ogbbmggggkkmoookmgggkbgo
ogkkkkkkkkkkkkkkkkkkkkgo
.ogddddddddddddddddddgo.
.ooggggggggggggggggggoo.
...oooooooooooooooooo...
"""

GRID_16 = """
..oooooooooooo..
.oggggggggggggo.
oggBBBBBGBBBBggo
ogbbGbbbGbbbbbgo
ogbGbbbGmkbbsbgo
ogbGbbbGmkbbbbgo
ogbbGbGmmkkbbbgo
ogbbbbdddddbbbgo
ogbbbbbmggkbbbgo
ogbgbgbmogkbbbgo
ogbmggkmggkbgbgo
ogbmggkmogkmkbgo
ogbmggkmogkmkbgo
oggddddddddddggo
.oggggggggggggo.
..oooooooooooo..
"""

# size -> (grid, factor)
SIZES = {
    256: (GRID_32, 8),
    128: (GRID_32, 4),
    64: (GRID_32, 2),
    48: (GRID_24, 2),
    32: (GRID_32, 1),
    16: (GRID_16, 1),
}


def rgba(value):
    if value is None:
        return (0, 0, 0, 0)
    return (int(value[1:3], 16), int(value[3:5], 16), int(value[5:7], 16), 255)


def render(grid):
    rows = grid.strip().split("\n")
    size = len(rows)
    if any(len(row) != size for row in rows):
        raise SystemExit(f"the {size}-pixel grid is not square")
    img = Image.new("RGBA", (size, size))
    img.putdata([rgba(COLOURS[ch]) for row in rows for ch in row])
    return img


def main():
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "launcher", "icons")
    os.makedirs(folder, exist_ok=True)
    for size, (grid, factor) in SIZES.items():
        img = render(grid)
        img = img.resize((img.width * factor, img.height * factor), Image.NEAREST)
        assert img.size == (size, size)
        img.save(os.path.join(folder, f"ostrevan-{size}.png"), optimize=True)


if __name__ == "__main__":
    main()
