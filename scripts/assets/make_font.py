#!/usr/bin/python3
"""Builds launcher/frontend/ostrevan_pixel.ttf, the launcher's pixel font, from the bitmaps below.

Every glyph is drawn on an 8-pixel em: row 0 is the top of the ascent, rows 1-7 hold the capitals
(row 7 sits on the baseline), rows 8-9 the descenders. One pixel is 100 font units, so the em is
800 units with ascent 800 and descent 200; at 16 px a pixel is 2 screen pixels and a line is 20.

Glyph count: 111 code points (the 95 printable ASCII characters U+0020..U+007E and the 16 extras
© · × é – — ‘ ’ “ ” … ← ↑ → ↓ ♥) plus the .notdef glyph that TrueType requires at index 0:
112 glyphs in all. The widths are proportional: a glyph advances by its bitmap width plus one
pixel of spacing; the space advances 4 pixels.

Usage: make_font.py [OUTPUT]   (default: launcher/frontend/ostrevan_pixel.ttf in this repository)
"""
import os
import sys

from fontTools.agl import UV2AGL
from fontTools.fontBuilder import FontBuilder
from fontTools.misc.timeTools import timestampFromString
from fontTools.pens.ttGlyphPen import TTGlyphPen
from fontTools.ttLib import newTable
from fontTools.ttLib.tables import ttProgram
from fontTools.ttLib.tables._c_m_a_p import CmapSubtable

UNITS_PER_PIXEL = 100
EM_PIXELS = 8
ASCENT = 800
DESCENT = 200
ROWS = 10  # 8 rows of ascent, 2 of descent
SPACE_ADVANCE = 4

# Each sheet: a line naming the glyphs (separated by blanks), then 10 rows of bitmaps in the same
# order, one blank between glyphs. '#' is ink, '.' is empty.
SHEETS = r"""
0     1     2     3     4     5     6     7     8     9
..... ..... ..... ..... ..... ..... ..... ..... ..... .....
.###. ..#.. .###. ##### ...#. ##### ..##. ##### .###. .###.
#...# .##.. #...# ...#. ..##. #.... .#... ....# #...# #...#
#..## ..#.. ....# ..#.. .#.#. ####. #.... ...#. #...# #...#
#.#.# ..#.. ...#. ...#. #..#. ....# ####. ..#.. .###. .####
##..# ..#.. ..#.. ....# ##### ....# #...# .#... #...# ....#
#...# ..#.. .#... #...# ...#. #...# #...# .#... #...# ...#.
.###. .###. ##### .###. ...#. .###. .###. .#... .###. .##..
..... ..... ..... ..... ..... ..... ..... ..... ..... .....
..... ..... ..... ..... ..... ..... ..... ..... ..... .....

A     B     C     D     E     F     G     H     I   J     K     L     M
..... ..... ..... ..... ..... ..... ..... ..... ... ..... ..... ..... .....
.###. ####. .###. ####. ##### ##### .###. #...# ### ..### #...# #.... #...#
#...# #...# #...# #...# #.... #.... #...# #...# .#. ...#. #..#. #.... ##.##
#...# #...# #.... #...# #.... #.... #.... #...# .#. ...#. #.#.. #.... #.#.#
##### ####. #.... #...# ####. ####. #.### ##### .#. ...#. ##... #.... #.#.#
#...# #...# #.... #...# #.... #.... #...# #...# .#. ...#. #.#.. #.... #...#
#...# #...# #...# #...# #.... #.... #...# #...# .#. #..#. #..#. #.... #...#
#...# ####. .###. ####. ##### #.... .#### #...# ### .##.. #...# ##### #...#
..... ..... ..... ..... ..... ..... ..... ..... ... ..... ..... ..... .....
..... ..... ..... ..... ..... ..... ..... ..... ... ..... ..... ..... .....

N     O     P     Q     R     S     T     U     V     W     X     Y     Z
..... ..... ..... ..... ..... ..... ..... ..... ..... ..... ..... ..... .....
#...# .###. ####. .###. ####. .###. ##### #...# #...# #...# #...# #...# #####
#...# #...# #...# #...# #...# #...# ..#.. #...# #...# #...# #...# #...# ....#
##..# #...# #...# #...# #...# #.... ..#.. #...# #...# #...# .#.#. .#.#. ...#.
#.#.# #...# ####. #...# ####. .###. ..#.. #...# #...# #.#.# ..#.. ..#.. ..#..
#..## #...# #.... #.#.# #.#.. ....# ..#.. #...# #...# #.#.# .#.#. ..#.. .#...
#...# #...# #.... #..#. #..#. #...# ..#.. #...# .#.#. #.#.# #...# ..#.. #....
#...# .###. #.... .##.# #...# .###. ..#.. .###. ..#.. .#.#. #...# ..#.. #####
..... ..... ..... ..... ..... ..... ..... ..... ..... ..... ..... ..... .....
..... ..... ..... ..... ..... ..... ..... ..... ..... ..... ..... ..... .....

a     b     c     d     e     f    g     h     i j   k    l  m
..... ..... ..... ..... ..... .... ..... ..... . ... .... .. .....
..... #.... ..... ....# ..... ..## ..... #.... # ..# #... #. .....
..... #.... ..... ....# ..... .#.. ..... #.... . ... #... #. .....
.###. ####. .#### .#### .###. #### .#### ####. # ..# #..# #. ####.
....# #...# #.... #...# #...# .#.. #...# #...# # ..# #.#. #. #.#.#
.#### #...# #.... #...# ##### .#.. #...# #...# # ..# ##.. #. #.#.#
#...# #...# #.... #...# #.... .#.. #...# #...# # ..# #.#. #. #.#.#
.#### ####. .#### .#### .###. .#.. .#### #...# # ..# #..# .# #.#.#
..... ..... ..... ..... ..... .... ....# ..... . ..# .... .. .....
..... ..... ..... ..... ..... .... .###. ..... . ##. .... .. .....

n     o     p     q     r    s     t    u     v     w     x     y     z
..... ..... ..... ..... .... ..... .... ..... ..... ..... ..... ..... .....
..... ..... ..... ..... .... ..... .#.. ..... ..... ..... ..... ..... .....
..... ..... ..... ..... .... ..... .#.. ..... ..... ..... ..... ..... .....
####. .###. ####. .#### #.## .#### #### #...# #...# #...# #...# #...# #####
#...# #...# #...# #...# ##.. #.... .#.. #...# #...# #...# .#.#. #...# ...#.
#...# #...# #...# #...# #... .###. .#.. #...# #...# #.#.# ..#.. #...# ..#..
#...# #...# #...# #...# #... ....# .#.. #...# .#.#. #.#.# .#.#. #...# .#...
#...# .###. ####. .#### #... ####. ..## .#### ..#.. .#.#. #...# .#### #####
..... ..... #.... ....# .... ..... .... ..... ..... ..... ..... ....# .....
..... ..... #.... ....# .... ..... .... ..... ..... ..... ..... .###. .....

! "   #     $     %     &     ' (   )   *     +     ,  -    . /     :
. ... ..... ..... ..... ..... . ... ... ..... ..... .. .... . ..... .
# #.# .#.#. ..#.. ##..# .##.. # ..# #.. ..... ..... .. .... . ....# .
# #.# .#.#. .#### ##..# #..#. # .#. .#. ..#.. ..#.. .. .... . ....# .
# ... ##### #.#.. ...#. #.#.. . #.. ..# #.#.# ..#.. .. .... . ...#. #
# ... .#.#. .###. ..#.. .#... . #.. ..# .###. ##### .. #### . ..#.. .
# ... ##### ..#.# .#... #.#.# . #.. ..# #.#.# ..#.. .. .... . .#... .
. ... .#.#. ####. #..## #..#. . .#. .#. ..#.. ..#.. .# .... . #.... .
# ... .#.#. ..#.. #..## .##.# . ..# #.. ..... ..... .# .... # #.... #
. ... ..... ..... ..... ..... . ... ... ..... ..... #. .... . ..... .
. ... ..... ..... ..... ..... . ... ... ..... ..... .. .... . ..... .

;  <    =     >    ?     @     [   \     ]   ^     _     `  {    | }    ~
.. .... ..... .... ..... ..... ... ..... ... ..... ..... .. .... . .... .....
.. ...# ..... #... .###. .###. ### #.... ### ..#.. ..... #. ..## # ##.. .....
.. ..#. ..... .#.. #...# #...# #.. #.... ..# .#.#. ..... .# .#.. # ..#. .....
.# .#.. ##### ..#. ....# #.### #.. .#... ..# #...# ..... .. .#.. # ..#. .....
.. #... ..... ...# ...#. #.#.# #.. ..#.. ..# ..... ..... .. #... # ...# .##.#
.. .#.. ##### ..#. ..#.. #.### #.. ...#. ..# ..... ..... .. .#.. # ..#. #.##.
.# ..#. ..... .#.. ..... #.... #.. ....# ..# ..... ..... .. .#.. # ..#. .....
.# ...# ..... #... ..#.. .#### ### ....# ### ..... ..... .. ..## # ##.. .....
#. .... ..... .... ..... ..... ... ..... ... ..... ##### .. .... # .... .....
.. .... ..... .... ..... ..... ... ..... ... ..... ..... .. .... . .... .....

©       · ×     é     –     —       ‘  ’  “     ”     …
....... . ..... ...#. ..... ....... .. .. ..... ..... .....
..###.. . ..... ..#.. ..... ....... .# .# .#..# .#..# .....
.#...#. . #...# ..... ..... ....... #. .# #..#. .#..# .....
#.###.# . .#.#. .###. ..... ....... #. #. #..#. #..#. .....
#.#...# # ..#.. #...# ##### ####### .. .. ..... ..... .....
#.###.# . .#.#. ##### ..... ....... .. .. ..... ..... .....
.#...#. . #...# #.... ..... ....... .. .. ..... ..... .....
..###.. . ..... .###. ..... ....... .. .. ..... ..... #.#.#
....... . ..... ..... ..... ....... .. .. ..... ..... .....
....... . ..... ..... ..... ....... .. .. ..... ..... .....

←       →       ↑     ↓     ♥
....... ....... ..... ..... .......
....... ....... ..#.. ..#.. .......
..#.... ....#.. .###. ..#.. .##.##.
.##.... ....##. #.#.# ..#.. #######
####### ####### ..#.. ..#.. #######
.##.... ....##. ..#.. #.#.# .#####.
..#.... ....#.. ..#.. .###. ..###..
....... ....... ..#.. ..#.. ...#...
....... ....... ..... ..... .......
....... ....... ..... ..... .......
"""

# A hollow box for characters the font lacks.
NOTDEF = [
    ".....",
    "#####",
    "#...#",
    "#...#",
    "#...#",
    "#...#",
    "#...#",
    "#####",
    ".....",
    ".....",
]

EXTRAS = "©·×é–—‘’“”…←↑→↓♥"
CODE_POINTS = [*range(0x20, 0x7F), *map(ord, EXTRAS)]


def parse_sheets(text):
    glyphs = {}
    lines = text.split("\n")
    i = 0
    while i < len(lines):
        if not lines[i].strip():
            i += 1
            continue
        names = lines[i].split()
        rows = [line.split() for line in lines[i + 1:i + 1 + ROWS]]
        if len(rows) != ROWS or any(len(r) != len(names) for r in rows):
            raise SystemExit(f"sheet starting {names[0]!r}: every row needs {len(names)} bitmaps")
        for k, ch in enumerate(names):
            bitmap = [r[k] for r in rows]
            if len(set(map(len, bitmap))) != 1 or ch in glyphs:
                raise SystemExit(f"glyph {ch!r}: uneven rows or defined twice")
            glyphs[ch] = bitmap
        i += 1 + ROWS
    return glyphs


def rectangles(bitmap):
    """Covers the ink with non-overlapping rectangles (x0, row0, x1, row1), end-exclusive:
    runs of ink along each row, stacked while the rows below repeat the same run."""
    open_runs = {}  # (x0, x1) -> first row
    rects = []
    for r in range(len(bitmap) + 1):
        row = bitmap[r] if r < len(bitmap) else ""
        runs = set()
        x = 0
        while x < len(row):
            if row[x] == "#":
                start = x
                while x < len(row) and row[x] == "#":
                    x += 1
                runs.add((start, x))
            else:
                x += 1
        for run in list(open_runs):
            if run not in runs:
                rects.append((run[0], open_runs.pop(run), run[1], r))
        for run in runs:
            open_runs.setdefault(run, r)
    return sorted(rects, key=lambda t: (t[1], t[0]))


def draw(bitmap):
    pen = TTGlyphPen(None)
    for x0, r0, x1, r1 in rectangles(bitmap):
        left, right = x0 * UNITS_PER_PIXEL, x1 * UNITS_PER_PIXEL
        top, bottom = ASCENT - r0 * UNITS_PER_PIXEL, ASCENT - r1 * UNITS_PER_PIXEL
        # Clockwise, as TrueType wants outer contours.
        pen.moveTo((left, bottom))
        pen.lineTo((left, top))
        pen.lineTo((right, top))
        pen.lineTo((right, bottom))
        pen.closePath()
    return pen.glyph()


def build(path):
    bitmaps = parse_sheets(SHEETS)
    bitmaps[" "] = ["...."] * ROWS
    wanted = {chr(cp) for cp in CODE_POINTS}
    if set(bitmaps) != wanted:
        raise SystemExit(f"missing {sorted(wanted - set(bitmaps))}, extra {sorted(set(bitmaps) - wanted)}")

    names = {cp: UV2AGL.get(cp, f"uni{cp:04X}") for cp in CODE_POINTS}
    order = [".notdef"] + [names[cp] for cp in CODE_POINTS]
    glyphs = {".notdef": draw(NOTDEF)}
    advances = {".notdef": (len(NOTDEF[0]) + 1) * UNITS_PER_PIXEL}
    for cp in CODE_POINTS:
        bitmap = bitmaps[chr(cp)]
        glyphs[names[cp]] = draw(bitmap)
        width = SPACE_ADVANCE if cp == 0x20 else len(bitmap[0]) + 1
        advances[names[cp]] = width * UNITS_PER_PIXEL

    fb = FontBuilder(ASCENT, isTTF=True)
    fb.font.recalcTimestamp = False  # same bytes on every run
    fb.setupGlyphOrder(order)
    cmapping = {cp: names[cp] for cp in CODE_POINTS}
    fb.setupCharacterMap(cmapping)
    # Format 12 beside format 4, for renderers that look for the full-repertoire table first.
    full = CmapSubtable.newSubtable(12)
    full.platformID, full.platEncID, full.language, full.cmap = 3, 10, 0, dict(cmapping)
    fb.font["cmap"].tables.append(full)
    fb.setupGlyf(glyphs)
    glyf = fb.font["glyf"]
    fb.setupHorizontalMetrics({n: (advances[n], getattr(glyf[n], "xMin", 0)) for n in order})
    fb.setupHorizontalHeader(ascent=ASCENT, descent=-DESCENT, lineGap=0)
    stamp = timestampFromString("Mon Dec 15 00:00:00 2025")
    fb.setupHead(unitsPerEm=EM_PIXELS * UNITS_PER_PIXEL, created=stamp, modified=stamp, fontRevision=1.0)
    fb.setupNameTable({
        "familyName": "Ostrevan Pixel",
        "styleName": "Regular",
        "uniqueFontIdentifier": "OstrevanPixel-Regular 1.000",
        "fullName": "Ostrevan Pixel Regular",
        "psName": "OstrevanPixel-Regular",
        "version": "Version 1.000",
    })
    fb.setupOS2(
        version=4,
        fsType=0,
        achVendID="OSTR",
        usWeightClass=400,
        fsSelection=0x40 | 0x80,  # REGULAR, USE_TYPO_METRICS
        sTypoAscender=ASCENT,
        sTypoDescender=-DESCENT,
        sTypoLineGap=0,
        usWinAscent=ASCENT,
        usWinDescent=DESCENT,
        sxHeight=5 * UNITS_PER_PIXEL,
        sCapHeight=7 * UNITS_PER_PIXEL,
        yStrikeoutSize=UNITS_PER_PIXEL,
        yStrikeoutPosition=3 * UNITS_PER_PIXEL,
        usDefaultChar=0,
        usBreakChar=0x20,
        usMaxContext=0,
    )
    os2 = fb.font["OS/2"]
    os2.recalcUnicodeRanges(fb.font)
    os2.ulCodePageRange1 = 1  # Latin 1
    os2.ulCodePageRange2 = 0
    # A font without any TrueType program is handed to FreeType's auto-hinter, which nudges the
    # arrows and the heart off the pixel grid. A tiny pre-program (dropout control only) makes it
    # use the native interpreter, which leaves the outlines where they are.
    prep = newTable("prep")
    prep.program = ttProgram.Program()
    prep.program.fromAssembly(["PUSHW[ ]", "511", "SCANCTRL[ ]", "PUSHB[ ]", "4", "SCANTYPE[ ]"])
    fb.font["prep"] = prep
    fb.setupPost(underlinePosition=-UNITS_PER_PIXEL, underlineThickness=UNITS_PER_PIXEL)
    fb.save(path)


def main():
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "launcher", "frontend", "ostrevan_pixel.ttf")
    build(path)


if __name__ == "__main__":
    main()
