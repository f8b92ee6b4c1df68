#!/usr/bin/env python3
"""Draws the browser interface's PNG pictures (site icons and the three
browser pictures of the outdated-browser notice) into production/.

Run by hand when a picture changes; its output is committed, the build only
embeds it. Deterministic: the same script writes the same bytes."""
import math
import os
import struct
import zlib

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "production")


def png(path, w, h, pixel):
    rows = bytearray()
    for y in range(h):
        rows.append(0)
        for x in range(w):
            rows.extend(pixel(x, y))
    def chunk(kind, data):
        c = struct.pack(">I", len(data)) + kind + data
        return c + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    data = b"\x89PNG\r\n\x1a\n"
    data += chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0))
    data += chunk(b"IDAT", zlib.compress(bytes(rows), 9))
    data += chunk(b"IEND", b"")
    with open(os.path.join(HERE, path), "wb") as f:
        f.write(data)


def blend(a, b, t):
    return tuple(int(round(a[i] + (b[i] - a[i]) * t)) for i in range(4))


def mark(w, h, fg, bg):
    """The vorex mark: a ring around three stacked bars, on a rounded square."""
    def pixel(x, y):
        cx, cy = (x + 0.5) / w, (y + 0.5) / h
        r = 0.22
        dx, dy = max(abs(cx - 0.5) - (0.5 - r), 0), max(abs(cy - 0.5) - (0.5 - r), 0)
        if dx * dx + dy * dy > r * r:
            return (0, 0, 0, 0)
        d = math.hypot(cx - 0.5, cy - 0.5)
        if 0.30 < d < 0.40:
            return fg
        if abs(cx - 0.5) < 0.16 and any(abs(cy - c) < 0.035 for c in (0.40, 0.5, 0.60)):
            return fg
        return bg
    return pixel


def browser(w, h, outer, inner):
    """A generic browser picture: a coloured disc with a lighter centre."""
    def pixel(x, y):
        cx, cy = x + 0.5 - w / 2, y + 0.5 - h / 2
        d = math.hypot(cx, cy) / (min(w, h) / 2 - 2)
        if d > 1:
            return (0, 0, 0, 0)
        if d < 0.45:
            return inner
        ang = (math.atan2(cy, cx) + math.pi) / (2 * math.pi)
        return blend(outer, (255, 255, 255, 255), 0.25 * (ang * 3 % 1))
    return pixel


if __name__ == "__main__":
    os.makedirs(HERE, exist_ok=True)
    fg, bg = (255, 255, 255, 255), (200, 55, 44, 255)
    for size in (16, 32, 96):
        png(f"favicon-{size}x{size}.png", size, size, mark(size, size, fg, bg))
    png("chrome.png", 100, 84, browser(100, 84, (52, 168, 83, 255), (66, 133, 244, 255)))
    png("firefox.png", 100, 84, browser(100, 84, (255, 113, 57, 255), (89, 38, 168, 255)))
    png("safari.png", 100, 84, browser(100, 84, (20, 142, 255, 255), (240, 240, 245, 255)))
