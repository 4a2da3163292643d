#!/usr/bin/env python3
"""Draws the program's icon, resources/ostrabel.ico: two sheets of one file, joined by a link.

Run it after changing the drawing and commit the result; the build only reads the .ico. Uses the
standard library only.
"""
import math
import struct
import sys
import zlib

SIZES = (16, 24, 32, 48, 64, 256)
SAMPLES = 4  # per axis, for smooth edges

BACK = (0x9d, 0xb4, 0xc8)
FRONT = (0xfa, 0xfb, 0xfc)
OUTLINE = (0x34, 0x4e, 0x66)
FOLD = (0xd3, 0xdd, 0xe6)
LINK = (0x0f, 0x8b, 0x7d)


def rounded_box(x, y, left, top, right, bottom, radius):
    """Signed distance to a rounded rectangle, negative inside (all in units of the icon)."""
    cx, cy = (left + right) / 2, (top + bottom) / 2
    hx, hy = (right - left) / 2 - radius, (bottom - top) / 2 - radius
    dx, dy = abs(x - cx) - hx, abs(y - cy) - hy
    outside = math.hypot(max(dx, 0), max(dy, 0))
    return outside + min(max(dx, dy), 0) - radius


def sheet(x, y, left, top, right, bottom):
    """A sheet with its upper right corner folded over: distance and whether in the fold."""
    d = rounded_box(x, y, left, top, right, bottom, 0.04)
    fold = 0.2 * (right - left)
    # The corner beyond the diagonal from (right - fold, top) to (right, top + fold) is cut off;
    # the triangle inside the diagonal shows the back of the folded paper.
    along = (x - (right - fold)) - (y - top)
    d = max(d, along / math.sqrt(2))
    in_fold = x > right - fold and y < top + fold and along <= 0
    return d, in_fold


def ring(x, y, cx, cy, radius, width):
    return abs(math.hypot(x - cx, y - cy) - radius) - width / 2


def colour_at(x, y):
    """Colour and coverage of the point (x, y) in [0, 1]^2, painting from back to front."""
    layers = []
    d, _ = sheet(x, y, 0.08, 0.06, 0.62, 0.74)
    layers.append((d, 0.045, BACK))
    d, in_fold = sheet(x, y, 0.30, 0.22, 0.84, 0.90)
    layers.append((d, 0.045, FOLD if in_fold else FRONT))
    # Two interlocking rings across the front sheet's lower edge.
    layers.append((ring(x, y, 0.58, 0.80, 0.12, 0.07), 0.0, LINK))
    layers.append((ring(x, y, 0.78, 0.72, 0.12, 0.07), 0.0, LINK))
    colour, alpha = (0, 0, 0), 0.0
    for distance, outline, fill in layers:
        if distance < -outline:
            paint = fill
        elif distance < 0:
            paint = OUTLINE
        else:
            continue
        colour, alpha = paint, 1.0
    return colour, alpha


def render(size):
    pixels = []
    for row in range(size):
        line = []
        for column in range(size):
            r = g = b = a = 0.0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    x = (column + (sx + 0.5) / SAMPLES) / size
                    y = (row + (sy + 0.5) / SAMPLES) / size
                    (cr, cg, cb), ca = colour_at(x, y)
                    r, g, b, a = r + cr * ca, g + cg * ca, b + cb * ca, a + ca
            n = SAMPLES * SAMPLES
            if a == 0:
                line.append((0, 0, 0, 0))
            else:
                line.append((round(r / a), round(g / a), round(b / a), round(255 * a / n)))
        pixels.append(line)
    return pixels


def as_dib(size, pixels):
    """A 32-bit bottom-up DIB with its AND mask, as an .ico entry holds it."""
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    body = bytearray()
    for line in reversed(pixels):
        for r, g, b, a in line:
            body += bytes((b, g, r, a))
    mask_stride = (size + 31) // 32 * 4
    mask = bytearray()
    for line in reversed(pixels):
        bits = bytearray(mask_stride)
        for column, (_, _, _, a) in enumerate(line):
            if a == 0:
                bits[column // 8] |= 0x80 >> (column % 8)
        mask += bits
    return header + bytes(body) + bytes(mask)


def as_png(size, pixels):
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    raw = bytearray()
    for line in pixels:
        raw.append(0)
        for r, g, b, a in line:
            raw += bytes((r, g, b, a))
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))


def main(path):
    images = []
    for size in SIZES:
        pixels = render(size)
        images.append((size, as_png(size, pixels) if size >= 256 else as_dib(size, pixels)))
    directory = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    data = b""
    for size, image in images:
        side = 0 if size >= 256 else size
        directory += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
        data += image
    with open(path, "wb") as out:
        out.write(directory + data)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "resources/ostrabel.ico")
