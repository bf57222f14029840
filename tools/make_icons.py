#!/usr/bin/python3
"""Draws velto's icon set and logo from tools/icon.svg and tools/logo.svg.

Writes every PNG of static/img/velto/ at the pixel size in its name, favicon.ico (one 16x16
32-bit image) and static/img/logo.png (260x80). Needs rsvg-convert. Run it again after changing
an SVG and commit the pictures; the build does not run it.
"""
import os
import struct
import subprocess
import sys
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ICON = os.path.join(ROOT, "tools", "icon.svg")
LOGO = os.path.join(ROOT, "tools", "logo.svg")
OUT = os.path.join(ROOT, "static", "img", "velto")

# File name -> square size in pixels.
SQUARES = {
    "favicon-16x16.png": 16, "favicon-32x32.png": 32, "favicon-96x96.png": 96,
    "android-icon-36x36.png": 36, "android-icon-48x48.png": 48, "android-icon-72x72.png": 72,
    "android-icon-96x96.png": 96, "android-icon-144x144.png": 144,
    "android-icon-192x192.png": 192,
    "apple-icon-57x57.png": 57, "apple-icon-60x60.png": 60, "apple-icon-72x72.png": 72,
    "apple-icon-76x76.png": 76, "apple-icon-114x114.png": 114, "apple-icon-120x120.png": 120,
    "apple-icon-144x144.png": 144, "apple-icon-152x152.png": 152,
    "apple-icon-180x180.png": 180, "apple-icon.png": 192, "apple-icon-precomposed.png": 192,
    "ms-icon-70x70.png": 70, "ms-icon-144x144.png": 144, "ms-icon-150x150.png": 150,
    "ms-icon-310x310.png": 310,
}


def render(svg, width, height):
    return subprocess.run(["rsvg-convert", "-w", str(width), "-h", str(height), svg],
                          check=True, stdout=subprocess.PIPE).stdout


def decode_rgba(png):
    """Pixels of an 8-bit RGBA, non-interlaced PNG (what rsvg-convert writes) as rows."""
    assert png[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat, width, height = 8, b"", 0, 0
    while pos < len(png):
        (length,) = struct.unpack(">I", png[pos:pos + 4])
        kind, body = png[pos + 4:pos + 8], png[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            assert (depth, colour, interlace) == (8, 6, 0), "unexpected PNG layout"
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw, stride, rows, prev = zlib.decompress(idat), width * 4, [], bytearray(width * 4)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - 4] if i >= 4 else 0
            b = prev[i]
            c = prev[i - 4] if i >= 4 else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[i] = (line[i] + pred) & 255
        rows.append(bytes(line))
        prev = line
    return width, height, rows


def ico(png):
    """An ICO file holding one 32-bit BMP image (BGRA rows bottom-up, then the AND mask)."""
    width, height, rows = decode_rgba(png)
    pixels = b"".join(bytes(r[i + 2:i + 3] + r[i + 1:i + 2] + r[i:i + 1] + r[i + 3:i + 4])
                      for r in reversed(rows) for i in range(0, len(r), 4))
    mask = bytes(((width + 31) // 32) * 4 * height)
    header = struct.pack("<IiiHHIIiiII", 40, width, height * 2, 1, 32, 0, len(pixels) + len(mask),
                         0, 0, 0, 0)
    image = header + pixels + mask
    return struct.pack("<HHH", 0, 1, 1) + struct.pack("<BBBBHHII", width, height, 0, 0, 1, 32,
                                                      len(image), 22) + image


def main():
    for name, size in SQUARES.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(render(ICON, size, size))
    with open(os.path.join(OUT, "favicon.ico"), "wb") as f:
        f.write(ico(render(ICON, 16, 16)))
    with open(os.path.join(ROOT, "static", "img", "logo.png"), "wb") as f:
        f.write(render(LOGO, 260, 80))
    return 0


if __name__ == "__main__":
    sys.exit(main())
