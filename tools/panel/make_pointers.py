#!/usr/bin/python3
"""Draws the panel's mouse pointers as PNG files (8-bit RGBA).

    /usr/bin/python3 tools/panel/make_pointers.py [out dir]
Writes pointer_x1.png .. pointer_x3.png and busy_x1.png .. busy_x3.png: each a
16 x 16 design enlarged to blocks of 2s x 2s pixels (32, 64 and 96 pixels square).
Only the standard library is used, so the output is the same everywhere.
"""
import os
import struct
import sys
import zlib

DESIGN = 16
COLOURS = {
    ".": (0, 0, 0, 0),              # transparent
    "K": (0x00, 0x00, 0x00, 0xFF),  # black outline
    "L": (0xFF, 0xEE, 0xCC, 0xFF),  # light
    "O": (0xFF, 0x88, 0x00, 0xFF),  # orange
}

# The arrow: its tip is the top-left pixel, which is also the hot spot.
ARROW = [
    "K...............",
    "KK..............",
    "KLK.............",
    "KLOK............",
    "KLOOK...........",
    "KLOOOK..........",
    "KLOOOOK.........",
    "KLOOOOOK........",
    "KLOOOOOOK.......",
    "KLOOOOOOOK......",
    "KLOOOKKKKKK.....",
    "KLOKKOOK........",
    "KLK.KOOK........",
    "KK...KOOK.......",
    "K....KOOK.......",
    "......KK........",
]

# The busy pointer: a floppy disk of 14 x 14 cells in the top-left corner; its hot
# spot is the disk's centre.
FLOPPY = [
    "KKKKKKKKKKKKK...",
    "KOOLLLKKLLOOOK..",
    "KOOLLLKKLLOOOK..",
    "KOOLLLKKLLOOOK..",
    "KOOLLLLLLLOOOK..",
    "KOOOOOOOOOOOOK..",
    "KOOOOOOOOOOOOK..",
    "KOOLLLLLLLLOOK..",
    "KOOLKKKKKKLOOK..",
    "KOOLLLLLLLLOOK..",
    "KOOLKKKKKKLOOK..",
    "KOOLLLLLLLLOOK..",
    "KOOLLLLLLLLOOK..",
    "KKKKKKKKKKKKKK..",
    "................",
    "................",
]


def png(width, height, rgba_rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
    raw = b"".join(b"\x00" + bytes(row) for row in rgba_rows)  # filter type 0 per row
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr)
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def enlarge(design, scale):
    block = 2 * scale
    rows = []
    for line in design:
        if len(line) != DESIGN or set(line) - set(COLOURS):
            raise SystemExit("each design row is 16 cells of . K L O")
        row = []
        for cell in line:
            row.extend(COLOURS[cell] * block)
        rows.extend([row] * block)
    if len(rows) != DESIGN * block:
        raise SystemExit("each design is 16 rows")
    return rows


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "..", "ui", "panel")
    for name, design in (("pointer", ARROW), ("busy", FLOPPY)):
        for scale in (1, 2, 3):
            size = DESIGN * 2 * scale
            path = os.path.join(out, f"{name}_x{scale}.png")
            with open(path, "wb") as f:
                f.write(png(size, size, enlarge(design, scale)))
            print(f"{os.path.normpath(path)}: {size} x {size}")


if __name__ == "__main__":
    main()
