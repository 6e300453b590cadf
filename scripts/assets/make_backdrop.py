#!/usr/bin/python3
"""Draws launcher/frontend/backdrop.png, the launcher's key art: a castle on a crag under the moon.

The picture is the game's 640 x 360 pixel grid; the page shows it at exactly 2x. Everything is
drawn with hard pixels from a small palette (the page's night blues and golds), and every random
choice comes from one seeded generator, so a re-run writes the same bytes.

Composition, in 1x pixels: the page's left column (x < 224) lies under a dark veil and the page's
text, so that side stays dark and quiet; the castle and the moon sit in the open middle
(x 230..420); the patch-notes panel covers x 424..624, y 40..300 when it is shown, so the far right
only carries the high mountains.

Usage: make_backdrop.py [OUTPUT]   (default: launcher/frontend/backdrop.png in this repository)
"""
import math
import os
import random
import sys

from PIL import Image

W, H = 640, 360
SEED = 5151

COLOURS = {
    # sky, top to horizon
    "sky0": "#0a0b16", "sky1": "#0d0f1f", "sky2": "#121428", "sky3": "#171a33",
    "sky4": "#1c1f3f", "sky5": "#22264b", "sky6": "#292d57", "sky7": "#30356a",
    # stars and moon
    "star_faint": "#8c88a8", "star_dim": "#a9a6bf", "star": "#f2ead2",
    "gold_light": "#fff0a0", "gold_mid": "#f0d173", "gold": "#d9b861", "gold_deep": "#b98f2e",
    "gold_dark": "#6b5424",
    # mountains: far, middle, near, each with its lit rim
    "far": "#1f2248", "far_lit": "#2f3464", "snow": "#3d4275", "snow_lit": "#565b93",
    "mid": "#161932", "mid_lit": "#262a52",
    "near": "#0f1125", "near_lit": "#1c1f40",
    # castle and crag, trees
    "stone": "#0b0c1c", "stone_face": "#111329", "stone_lit": "#343968",
    "roof": "#181b38", "roof_lit": "#2b2f5e",
    "tree": "#07080f", "outline": "#05060c",
    # mist and water
    "mist": "#2b2f5e", "mist_light": "#3a3e70",
    "water": "#0c0e26", "ripple": "#1a1d42",
}
NAMES = list(COLOURS)
INDEX = {name: i for i, name in enumerate(NAMES)}
SKY = [INDEX[f"sky{i}"] for i in range(8)]

BAYER = [
    [0, 8, 2, 10],
    [12, 4, 14, 6],
    [3, 11, 1, 9],
    [15, 7, 13, 5],
]

# The castle group (crag, castle, path, lake) is laid out around x 296..416 and moved by this much,
# which centres it between the text column and the patch-notes panel.
CASTLE_DX = -12
MOON_X, MOON_Y, MOON_R = 344 + CASTLE_DX, 84, 24
HORIZON = 262


def threshold(x, y):
    return (BAYER[y & 3][x & 3] + 0.5) / 16


class Canvas:
    def __init__(self):
        self.px = bytearray(W * H)

    def get(self, x, y):
        return self.px[y * W + x]

    def set(self, x, y, name):
        if 0 <= x < W and 0 <= y < H:
            self.px[y * W + x] = INDEX[name]

    def image(self):
        img = Image.frombytes("P", (W, H), bytes(self.px))
        flat = []
        for name in NAMES:
            value = COLOURS[name]
            flat += [int(value[1:3], 16), int(value[3:5], 16), int(value[5:7], 16)]
        img.putpalette(flat)
        return img.convert("RGBA")


def banded(level, x, y, top):
    """A smooth level turned into solid bands with a short dithered step between them."""
    base = math.floor(level)
    frac = level - base
    if frac > 0.72 and threshold(x, y) < (frac - 0.72) / 0.28:
        base += 1
    return max(0, min(top, base))


def draw_sky(c):
    for y in range(H):
        t = min(1.0, y / HORIZON)
        for x in range(W):
            level = (t ** 1.15) * 6.2
            # The left side stays darker: the page's text column lies over it.
            level -= 1.3 * max(0.0, (260 - x) / 260) ** 1.5
            # A glow around the moon.
            d = math.hypot(x - MOON_X, (y - MOON_Y) * 1.1)
            level += 2.4 * max(0.0, 1 - (d - MOON_R) / 80) ** 1.6
            c.px[y * W + x] = SKY[banded(level, x, y, 7)]


def draw_stars(c, rng):
    for _ in range(260):
        x = int(W * rng.random() ** 0.7)
        y = int(210 * rng.random() ** 1.6)
        if math.hypot(x - MOON_X, y - MOON_Y) < MOON_R + 34:
            continue
        if x < 224 and rng.random() < 0.65:
            continue
        roll = rng.random()
        if x < 224:
            c.set(x, y, "star_faint")
        elif roll < 0.06 and y < 160:
            # A bright star with a four-pointed glint.
            c.set(x, y, "gold_light")
            for dx, dy in ((1, 0), (-1, 0), (0, 1), (0, -1)):
                c.set(x + dx, y + dy, "star_dim")
        elif roll < 0.25:
            c.set(x, y, "star")
        elif roll < 0.6:
            c.set(x, y, "star_dim")
        else:
            c.set(x, y, "star_faint")


def draw_moon(c):
    r2 = MOON_R * MOON_R + MOON_R
    for y in range(MOON_Y - MOON_R - 1, MOON_Y + MOON_R + 2):
        for x in range(MOON_X - MOON_R - 1, MOON_X + MOON_R + 2):
            dx, dy = x - MOON_X, y - MOON_Y
            if dx * dx + dy * dy > r2:
                continue
            # Shade towards the lower right, then a few seas and craters.
            sx, sy = dx + 7, dy + 6
            name = "gold_light"
            if sx * sx + sy * sy > (MOON_R + 3) ** 2:
                name = "gold_mid"
            c.set(x, y, name)
    for cx, cy, r in ((-8, -6, 6), (5, 4, 5), (-3, 10, 3), (9, -10, 3), (-13, 6, 2)):
        for y in range(-r, r + 1):
            for x in range(-r, r + 1):
                if x * x + y * y <= r * r + r // 2:
                    px, py = MOON_X + cx + x, MOON_Y + cy + y
                    rim = (x - 1) ** 2 + (y - 1) ** 2 > r * r
                    c.set(px, py, "gold_mid" if not rim or r < 3 else "gold")


def ridge(rng, peaks, base, rough):
    """Mountain tops per column (smaller y is higher): the lowest of the peaks' slopes and a base,
    roughened by a slow random walk."""
    tops = []
    walk = 0.0
    for x in range(W):
        y = base
        for px, py, left, right in peaks:
            slope = left if x < px else right
            y = min(y, py + abs(x - px) * slope)
        walk += rng.uniform(-rough, rough)
        walk *= 0.85
        tops.append(int(round(y + walk)))
    return tops


def fill_ridge(c, tops, body, lit, snow_line=None):
    for x in range(W):
        top = tops[x]
        left = tops[max(0, x - 3)]
        right = tops[min(W - 1, x + 3)]
        # Slopes that face the moon catch its light.
        faces_moon = (right < left) if x > MOON_X else (left < right)
        snow = 0
        if snow_line is not None and top < snow_line:
            # Higher peaks hold more snow, reaching down in gullies.
            gullies = 0.55 + 0.35 * math.sin(x / 2.3) * math.sin(x / 7.1)
            snow = (snow_line - top) * gullies
        for y in range(max(0, top), H):
            depth = y - top
            name = body
            if depth < 1 or (faces_moon and depth < 3):
                name = lit
            if depth < snow:
                name = "snow_lit" if faces_moon or depth < 1 else "snow"
            c.set(x, y, name)


def draw_mountains(c, rng):
    """The far snowy range and the middle range; returns the middle range's tops."""
    far = ridge(rng, [
        (40, 188, 0.5, 0.6), (130, 180, 0.7, 0.5), (215, 172, 0.6, 0.7),
        (285, 168, 0.8, 0.6), (455, 118, 0.9, 0.8), (520, 96, 0.9, 1.0),
        (598, 112, 0.8, 0.7), (650, 130, 0.7, 0.7),
    ], 214, 1.4)
    fill_ridge(c, far, "far", "far_lit", snow_line=140)
    # Spurs running down from the high peaks give the far range some relief.
    for px in (455, 520, 598):
        for side in (-1, 1):
            for _ in range(3):
                x = px + side * rng.randrange(4, 30)
                y = far[x] + rng.randrange(8, 20)
                n = rng.randrange(10, 26)
                for k in range(n):
                    xx = x + side * (k * 2 // 3)
                    if 0 <= xx < W and far[xx] < y + k and c.get(xx, y + k) == INDEX["far"]:
                        c.set(xx, y + k, "far_lit")
    mid = ridge(rng, [
        (10, 214, 0.4, 0.5), (105, 222, 0.5, 0.4), (190, 214, 0.5, 0.6),
        (462, 190, 0.8, 0.9), (530, 176, 0.9, 0.7), (612, 188, 0.8, 0.6),
    ], 238, 1.0)
    fill_ridge(c, mid, "mid", "mid_lit")
    return mid


def draw_hills(c, rng):
    """Low wooded hills on both sides of the crag."""
    tops = ridge(rng, [(30, 244, 0.3, 0.4), (160, 254, 0.4, 0.3), (520, 240, 0.3, 0.4),
                       (636, 246, 0.4, 0.3)], 266, 0.8)
    fill_ridge(c, tops, "near", "near_lit")
    for x in list(range(-2, 250, 7)) + list(range(448, W + 4, 7)):
        at = max(0, min(W - 1, x))
        pine(c, x + rng.randrange(0, 4), tops[at] + 3, rng.randrange(9, 16), "stone")


def draw_mist(c, bands):
    """Wavy bands of mist: a solid core that frays into dither at its edges and thins in patches."""
    for cx, cy, half_w, half_h, strength, phase in bands:
        for x in range(max(0, cx - half_w), min(W, cx + half_w + 1)):
            dx = (x - cx) / half_w
            centre = cy + 2 * math.sin(x / 19 + phase) + 1.2 * math.sin(x / 7.3 + 2 * phase)
            patch = 0.7 + 0.3 * math.sin(x / 31 + 3 * phase)
            for y in range(int(centre - half_h) - 1, int(centre + half_h) + 2):
                dy = (y - centre) / half_h
                dense = strength * patch * (1 - dx * dx) * (1 - dy * dy)
                if dense <= 0:
                    continue
                t = threshold(x, y)
                if dense > 0.6 + t * 0.4:
                    c.set(x, y, "mist_light")
                elif dense > t * 0.6:
                    c.set(x, y, "mist")


def line(c, x0, y0, x1, y1, name, width=1):
    steps = max(abs(x1 - x0), abs(y1 - y0))
    for i in range(steps + 1):
        x = round(x0 + (x1 - x0) * i / steps)
        y = round(y0 + (y1 - y0) * i / steps)
        for k in range(width):
            c.set(x + k, y, name)


class Mask:
    """A silhouette drawn apart from the canvas, so its edges can be lit where they meet the sky
    and its faces shaded by which way they look."""

    def __init__(self, ox=0):
        self.cells = {}
        self.ox = ox

    def rect(self, x0, y0, x1, y1, name="stone"):
        for y in range(y0, y1):
            for x in range(x0 + self.ox, x1 + self.ox):
                self.cells[(x, y)] = name

    def tri(self, x0, x1, base, apex_y):
        """A pointed roof: full width at base, narrowing to the apex; the half towards the moon
        is lit."""
        height = base - apex_y
        mid = (x0 + x1) / 2 + self.ox
        for y in range(apex_y, base):
            half = max(0.5, (x1 - x0) / 2 * (y - apex_y + 1) / height)
            for x in range(math.floor(mid - half), math.ceil(mid + half)):
                towards_moon = (x < mid) == (mid > MOON_X)
                self.cells[(x, y)] = "roof_lit" if towards_moon else "roof"

    def crenels(self, x0, x1, y, step=4):
        for x in range(x0, x1, step):
            self.rect(x, y - 2, min(x + 2, x1), y)

    def paint(self, c, rim="stone_lit"):
        for (x, y), name in self.cells.items():
            toward = -1 if x > MOON_X else 1
            # How far the silhouette's edge towards the moon is (1: the next pixel is sky).
            edge = 1
            while edge < 4 and (x + toward * edge, y) in self.cells:
                edge += 1
            if name in ("stone", "roof", "roof_lit"):
                if (x, y - 1) not in self.cells or edge == 1:
                    name = rim
                elif name == "stone" and edge <= 3:
                    name = "stone_face"
            c.set(x, y, name)


def window(m, x, y, h=3, bright=True):
    m.rect(x, y, x + 2, y + h, "gold")
    if bright:
        m.rect(x, y + 1, x + 2, y + h, "gold_light")


def draw_crag(c, rng):
    """The rock the castle stands on: a flat top, broken slopes, ledges and a lantern-lit path."""
    o = CASTLE_DX
    tops = []
    walk = 0.0
    for x in range(W):
        if x < 298 + o:
            y = 213 + (298 + o - x) * 1.15
        elif x >= 416 + o:
            y = 213 + (x - 416 - o) * 1.05
        else:
            y = 213
        # Shoulders part-way down each side.
        y = min(y, 256 + abs(x - 266 - o) * 0.5, 250 + abs(x - 452 - o) * 0.6)
        walk = 0.8 * walk + rng.uniform(-0.7, 0.7)
        tops.append(int(round(y + (walk if y > 214 else 0))))
    for x in range(200, 490):
        if tops[x] >= 300:
            continue
        left, right = tops[x - 1], tops[x + 1]
        faces_moon = (right < left) if x > MOON_X else (left < right)
        for y in range(tops[x], 302):
            depth = y - tops[x]
            c.set(x, y, "near_lit" if depth < 1 or (faces_moon and depth < 3) else "near")
    # Cracks down the rock, each with a lit lip on the side towards the moon.
    for _ in range(26):
        x = rng.randrange(266 + o, 456 + o)
        y = max(tops[x], 214) + rng.randrange(2, 40)
        lean = 1 if x < MOON_X else -1
        for k in range(rng.randrange(4, 12)):
            cx = x + (k // 3) * lean
            if y + k < 298 and c.get(cx, y + k) == INDEX["near"]:
                c.set(cx, y + k, "outline")
                c.set(cx + lean, y + k, "near_lit")
    # Light from the open gate spills onto the rock.
    for dx, dy in ((0, 0), (1, 0), (2, 0), (3, 0), (1, 1), (2, 1), (-1, 0), (4, 0)):
        c.set(332 + o + dx, 214 + dy, "gold_dark")
    # The path from the gate down to the water, lanterns at its turns.
    turns = [(334 + o, 214), (306 + o, 232), (362 + o, 254), (322 + o, 276), (348 + o, 300)]
    for (x0, y0), (x1, y1) in zip(turns, turns[1:]):
        line(c, x0, y0, x1, y1, "near_lit", width=2)
    for x, y in turns[1:-1]:
        c.set(x, y - 1, "outline")
        c.set(x, y - 2, "gold_light")
        c.set(x, y - 3, "gold_light")
        for dx, dy in ((-1, -2), (1, -2), (-1, -3), (1, -3), (0, -4)):
            c.set(x + dx, y + dy, "gold_dark")


def draw_castle(c):
    m = Mask(ox=CASTLE_DX)

    # Curtain wall with a gate.
    m.rect(296, 188, 416, 214)
    m.crenels(296, 416, 188)
    m.rect(330, 198, 338, 214, "outline")
    m.rect(331, 197, 337, 198, "outline")
    m.rect(332, 204, 336, 214, "gold_dark")
    m.rect(333, 206, 335, 214, "gold_deep")
    window(m, 382, 198, h=2)
    window(m, 314, 199, h=2, bright=False)

    # Left tower with a pointed roof.
    m.rect(298, 150, 312, 190)
    m.tri(295, 315, 150, 124)
    m.rect(304, 118, 305, 124)
    window(m, 304, 158)
    window(m, 301, 172, bright=False)

    # Small turret on the wall.
    m.rect(318, 172, 326, 188)
    m.crenels(318, 327, 172, step=3)
    window(m, 321, 177, h=2)

    # The keep, and the tall tower that rises from it across the moon.
    m.rect(340, 122, 376, 190)
    m.crenels(340, 377, 122)
    m.rect(350, 78, 366, 122)
    m.crenels(350, 367, 78, step=3)
    m.tri(347, 369, 76, 48)
    m.rect(357, 40, 359, 48)
    m.rect(359, 40, 364, 41, "gold")
    m.rect(359, 41, 362, 42, "gold")
    window(m, 357, 88, h=4)
    window(m, 354, 104)
    window(m, 361, 104, bright=False)
    window(m, 345, 132)
    window(m, 369, 132)
    window(m, 357, 140, h=5)
    window(m, 345, 160, bright=False)
    window(m, 369, 158)

    # Right tower.
    m.rect(392, 142, 408, 190)
    m.tri(389, 411, 142, 114)
    m.rect(400, 108, 401, 114)
    window(m, 399, 150)
    window(m, 396, 166)
    window(m, 402, 176, bright=False)

    m.paint(c)


def draw_far_ruin(c, tops):
    """A lonely watchtower on the middle range, one window lit."""
    x = 530
    base = tops[x] + 3
    m = Mask()
    m.rect(x - 4, base - 24, x + 4, base)
    m.crenels(x - 4, x + 5, base - 24, step=3)
    window(m, x - 1, base - 18, h=2)
    m.paint(c, rim="mid_lit")


def pine(c, x, base, height, name):
    """A fir in tiers that widen downwards, on a short trunk."""
    c.set(x, base, name)
    c.set(x, base - 1, name)
    tier_h = max(3, height // 4)
    top = base - height
    for y in range(top, base - 1):
        i = y - top
        half = int(i // tier_h + (i % tier_h) * 0.7)
        for dx in range(-half, half + 1):
            c.set(x + dx, y, name)


def draw_ground(c, rng):
    # Near hills at the bottom, lower in the middle where the lake lies.
    near = ridge(rng, [(60, 272, 0.2, 0.3), (210, 292, 0.3, 0.35), (600, 280, 0.3, 0.3)], 306, 0.8)
    fill_ridge(c, near, "near", "near_lit")

    # The lake under the crag, with the moon and the windows in it.
    for y in range(300, H):
        spread = (y - 300) * 2.4 + 3 * math.sin(y / 3.0)
        x0, x1 = int(222 + CASTLE_DX - spread), int(494 + CASTLE_DX + spread)
        for x in range(max(0, x0), min(W, x1)):
            c.set(x, y, "ripple" if y == 300 else "water")
    for y in range(303, H, 3):
        for _ in range(6):
            x = rng.randrange(230 + CASTLE_DX, 480 + CASTLE_DX)
            for dx in range(rng.randrange(3, 9)):
                if c.get(x + dx, y) == INDEX["water"]:
                    c.set(x + dx, y, "ripple")
    for i, y in enumerate(range(302, H, 2)):
        half = 10 - i // 3 + rng.randrange(-2, 3)
        if half <= 0 or i % 3 == 2:
            continue
        name = "gold_light" if i < 6 else "gold"
        start = MOON_X + rng.randrange(-3, 4) - half
        for x in range(start, start + 2 * half):
            if rng.random() < 0.75:
                c.set(x, y, name)
    for x, length in ((305, 5), (358, 9), (400, 6), (322, 3)):
        for k in range(0, length, 2):
            c.set(x + CASTLE_DX + rng.randrange(-1, 2), 305 + k * 2, "gold_deep")

    # Dark firs along the near hills, thickest at the left, a few at the crag's feet.
    for x in range(-4, 236, 5):
        pine(c, x + rng.randrange(0, 3), near[max(0, min(W - 1, x))] + 3, rng.randrange(18, 34), "tree")
    for x in range(476, W + 4, 6):
        pine(c, x + rng.randrange(0, 3), near[max(0, min(W - 1, x))] + 3, rng.randrange(14, 28), "tree")
    for x, base, h in ((256, 286, 14), (270, 292, 18), (446, 282, 14), (460, 292, 17)):
        pine(c, x + CASTLE_DX, base, h, "tree")


def draw_bats(c):
    for x, y in ((MOON_X - 32, 66), (MOON_X - 22, 58), (MOON_X + 40, 92)):
        c.set(x, y, "outline")
        c.set(x - 1, y - 1, "outline")
        c.set(x + 1, y - 1, "outline")
        c.set(x - 2, y - 1, "outline")
        c.set(x + 2, y - 1, "outline")


def draw():
    rng = random.Random(SEED)
    c = Canvas()
    draw_sky(c)
    draw_stars(c, rng)
    draw_moon(c)
    draw_bats(c)
    mid = draw_mountains(c, rng)
    draw_far_ruin(c, mid)
    draw_mist(c, [(250, 216, 230, 5, 0.9, 0.0), (530, 206, 150, 4, 0.8, 1.7)])
    draw_hills(c, rng)
    draw_crag(c, rng)
    draw_castle(c)
    draw_mist(c, [(360, 276, 170, 6, 1.1, 0.6), (100, 266, 130, 4, 0.7, 2.4)])
    draw_ground(c, rng)
    return c.image()


def main():
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "launcher", "frontend", "backdrop.png")
    draw().save(path, optimize=True)


if __name__ == "__main__":
    main()
