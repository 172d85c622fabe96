#!/usr/bin/env python3
"""Draws the product logo, a white "K" on a blue disc, as ui/public/logo.svg and a
176 x 176 ui/public/logo.png from the same shapes (standard library only); with
--icons, as the application's icon theme entries NAME.png in the hicolor sizes
and NAME.svg in hicolor/scalable.

    tools/draw_logo.py ui/public
    tools/draw_logo.py --icons OUT NAME"""
import struct
import sys
import zlib

SIZE = 176
BLUE = (0x15, 0x65, 0xC0)
TOP, BOTTOM, STEM_LEFT, STEM_RIGHT, HALF = 42.0, 134.0, 41.0, 65.0, 12.5


def offset_lines(a, b, half):
    """The two edges of a bar of half-width `half` along a-b, as (point, direction)."""
    dx, dy = b[0] - a[0], b[1] - a[1]
    length = (dx * dx + dy * dy) ** 0.5
    nx, ny = -dy / length * half, dx / length * half
    return [((a[0] + nx, a[1] + ny), (dx, dy)), ((a[0] - nx, a[1] - ny), (dx, dy))]


def meet(line, other):
    (p, d), (q, e) = line, other
    cross = d[0] * e[1] - d[1] * e[0]
    t = ((q[0] - p[0]) * e[1] - (q[1] - p[1]) * e[0]) / cross
    return (p[0] + t * d[0], p[1] + t * d[1])


def bar(a, b, start_edge, end_edge):
    """A bar along a-b cut by the line start_edge at a's end and end_edge at b's end."""
    left, right = offset_lines(a, b, HALF)
    return [meet(left, start_edge), meet(left, end_edge), meet(right, end_edge), meet(right, start_edge)]


stem = [(STEM_LEFT, TOP), (STEM_RIGHT, TOP), (STEM_RIGHT, BOTTOM), (STEM_LEFT, BOTTOM)]
stem_edge = ((STEM_RIGHT - 4, 0.0), (0.0, 1.0))
top_edge = ((0.0, TOP), (1.0, 0.0))
bottom_edge = ((0.0, BOTTOM), (1.0, 0.0))
upper_from, upper_to = (STEM_RIGHT - 4, 100.0), (115.0, TOP)
upper = bar(upper_from, upper_to, stem_edge, top_edge)
upper_centre = (upper_from, (upper_to[0] - upper_from[0], upper_to[1] - upper_from[1]))
lower_from, lower_to = (83.0, 82.0), (123.0, BOTTOM)
lower = bar(lower_from, lower_to, upper_centre, bottom_edge)
SHAPES = [stem, upper, lower]


def inside(polygon, x, y):
    sign = 0
    for (ax, ay), (bx, by) in zip(polygon, polygon[1:] + polygon[:1]):
        cross = (bx - ax) * (y - ay) - (by - ay) * (x - ax)
        if cross != 0:
            if sign == 0:
                sign = 1 if cross > 0 else -1
            elif (cross > 0) != (sign > 0):
                return False
    return True


def pixel(px, py, scale=1.0, samples=4):
    disc = white = 0
    for i in range(samples):
        for j in range(samples):
            x, y = (px + (i + 0.5) / samples) * scale, (py + (j + 0.5) / samples) * scale
            if (x - SIZE / 2) ** 2 + (y - SIZE / 2) ** 2 > (SIZE / 2) ** 2:
                continue
            disc += 1
            white += any(inside(shape, x, y) for shape in SHAPES)
    if disc == 0:
        return (0, 0, 0, 0)
    share = white / disc
    colour = tuple(round(c + (255 - c) * share) for c in BLUE)
    return colour + (round(255 * disc / samples**2),)


def png(path, size=SIZE):
    scale = SIZE / size
    rows = b"".join(b"\0" + bytes(v for x in range(size) for v in pixel(x, y, scale)) for y in range(size))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


def svg(path):
    def outline(polygon):
        return "M" + " L".join(f"{x:.2f} {y:.2f}" for x, y in polygon) + " Z"

    with open(path, "w", encoding="utf-8") as out:
        out.write(
            f'<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 {SIZE} {SIZE}">'
            f'<circle cx="{SIZE / 2:g}" cy="{SIZE / 2:g}" r="{SIZE / 2:g}" fill="#{"".join(f"{c:02x}" for c in BLUE)}"/>'
            f'<path fill="#fff" d="{" ".join(outline(shape) for shape in SHAPES)}"/></svg>\n'
        )


if sys.argv[1] == "--icons":
    import os

    out, name = sys.argv[2], sys.argv[3]
    for size in (16, 24, 32, 48, 64, 128, 256):
        folder = f"{out}/hicolor/{size}x{size}/apps"
        os.makedirs(folder, exist_ok=True)
        png(f"{folder}/{name}.png", size)
    os.makedirs(f"{out}/hicolor/scalable/apps", exist_ok=True)
    svg(f"{out}/hicolor/scalable/apps/{name}.svg")
else:
    folder = sys.argv[1]
    svg(f"{folder}/logo.svg")
    png(f"{folder}/logo.png")
