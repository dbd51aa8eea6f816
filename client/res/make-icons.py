#!/usr/bin/env python3
"""Draws the application icon (a rounded tile with a T and a link dot) as PNGs of every size the
icon theme asks for, and the same picture as tavrel-demo.svg.

Run from this folder after changing the picture; the files are committed.
"""
import struct
import zlib

TILE = (0x1F, 0x5F, 0x8F)
MARK = (0xFF, 0xFF, 0xFF)
DOT = (0xF5, 0xA6, 0x23)


def inside_rounded(x, y, r):
    # unit square 0..1 with corner radius r
    cx = min(max(x, r), 1 - r)
    cy = min(max(y, r), 1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r and 0 <= x <= 1 and 0 <= y <= 1


def colour_at(x, y):
    if (x - 0.76) ** 2 + (y - 0.76) ** 2 <= 0.13 ** 2:
        return DOT + (255,)
    if not inside_rounded(x, y, 0.2):
        return (0, 0, 0, 0)
    if 0.2 <= x <= 0.8 and 0.18 <= y <= 0.34:
        return MARK + (255,)
    if 0.41 <= x <= 0.59 and 0.18 <= y <= 0.82:
        return MARK + (255,)
    return TILE + (255,)


def render(size, samples=4):
    rows = []
    for py in range(size):
        row = bytearray([0])
        for px in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(samples):
                for sx in range(samples):
                    c = colour_at((px + (sx + 0.5) / samples) / size, (py + (sy + 0.5) / samples) / size)
                    a = c[3]
                    for i in range(3):
                        acc[i] += c[i] * a
                    acc[3] += a
            n = samples * samples
            alpha = acc[3] / n
            rgb = [int(acc[i] / acc[3]) if acc[3] else 0 for i in range(3)]
            row += bytes(rgb + [int(alpha)])
        rows.append(bytes(row))
    return b"".join(rows)


def png(size):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(render(size), 9)) + chunk(b"IEND", b""))


SIZES = (16, 32, 48, 64, 128, 256)


def svg():
    # The same shapes on a 256-unit square: tile corner radius 0.2, the bar and stem of the T,
    # the dot over the corner.
    u = 256
    hexcol = lambda c: "#%02x%02x%02x" % c
    return (
        '<?xml version="1.0" encoding="UTF-8"?>\n'
        '<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" viewBox="0 0 %d %d">\n'
        '  <rect width="%d" height="%d" rx="%g" fill="%s"/>\n'
        '  <rect x="%g" y="%g" width="%g" height="%g" fill="%s"/>\n'
        '  <rect x="%g" y="%g" width="%g" height="%g" fill="%s"/>\n'
        '  <circle cx="%g" cy="%g" r="%g" fill="%s"/>\n'
        "</svg>\n"
    ) % (u, u, u, u, u, u, 0.2 * u, hexcol(TILE),
         0.2 * u, 0.18 * u, 0.6 * u, 0.16 * u, hexcol(MARK),
         0.41 * u, 0.18 * u, 0.18 * u, 0.64 * u, hexcol(MARK),
         0.76 * u, 0.76 * u, 0.13 * u, hexcol(DOT))


for s in SIZES:
    with open("tavrel-demo-%d.png" % s, "wb") as f:
        f.write(png(s))
with open("tavrel-demo.svg", "w") as f:
    f.write(svg())
