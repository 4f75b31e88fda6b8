#!/usr/bin/python3
"""Builds the panel's pixel font, Vexilo Pixel, from glyphs.txt.

Run with Debian's own interpreter (python3-fonttools):
    /usr/bin/python3 tools/panel/make_font.py [glyphs.txt] [out.ttf]
The output is byte-for-byte reproducible: no timestamps, fixed glyph order.
"""
import os
import sys

from fontTools.fontBuilder import FontBuilder
from fontTools.pens.ttGlyphPen import TTGlyphPen
from fontTools.ttLib import newTable
from fontTools.ttLib.tables import ttProgram

UNITS_PER_EM = 1024
PIXEL = 128            # one font pixel in font units: an 8-pixel em
ASCENT = 6 * PIXEL     # six rows above the baseline
DESCENT = -2 * PIXEL   # two rows below it
ADVANCE = 8 * PIXEL    # every glyph is one cell wide
FIXED_TIME = 0         # seconds since 1904: keeps the file reproducible

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


def read_designs(path):
    """Returns [(name, codepoint or None, 8 rows of 8 booleans)] in file order."""
    designs, name, rows = [], None, []
    with open(path, encoding="utf-8") as f:
        for lineno, raw in enumerate(f, 1):
            line = raw.strip()
            if not line or line.startswith("# "):
                continue  # blank lines and comments; glyph rows hold no blanks
            if line.startswith("U+") or line == ".notdef":
                if name is not None:
                    raise SystemExit(f"{path}:{lineno}: glyph {name} has {len(rows)} rows")
                name = line
                rows = []
                continue
            if name is None:
                raise SystemExit(f"{path}:{lineno}: row outside a glyph")
            if len(line) != 8 or set(line) - set(".#"):
                raise SystemExit(f"{path}:{lineno}: a row is 8 of '.' and '#'")
            rows.append([c == "#" for c in line])
            if len(rows) == 8:
                cp = None if name == ".notdef" else int(name[2:], 16)
                designs.append((name, cp, rows))
                name = None
    if name is not None:
        raise SystemExit(f"{path}: glyph {name} is cut short")
    return designs


def glyph_name(cp):
    return ".notdef" if cp is None else "uni%04X" % cp


def outline(rows):
    """Draws each horizontal run of inked cells as one rectangle: a union of squares
    on the 128-unit grid that never overlaps itself."""
    pen = TTGlyphPen(None)
    for r, row in enumerate(rows):
        top = ASCENT - r * PIXEL
        bottom = top - PIXEL
        c = 0
        while c < 8:
            if not row[c]:
                c += 1
                continue
            start = c
            while c < 8 and row[c]:
                c += 1
            left, right = start * PIXEL, c * PIXEL
            # Clockwise, as TrueType wants outer contours.
            pen.moveTo((left, bottom))
            pen.lineTo((left, top))
            pen.lineTo((right, top))
            pen.lineTo((right, bottom))
            pen.closePath()
    return pen.glyph()


def build(designs):
    order = [glyph_name(cp) for _, cp, _ in designs]
    if order[0] != ".notdef" or len(set(order)) != len(order):
        raise SystemExit("the designs start with .notdef and name each character once")
    fb = FontBuilder(UNITS_PER_EM, isTTF=True)
    fb.font.recalcTimestamp = False
    fb.setupGlyphOrder(order)
    fb.setupCharacterMap({cp: glyph_name(cp) for _, cp, _ in designs if cp is not None})
    fb.setupGlyf({glyph_name(cp): outline(rows) for _, cp, rows in designs})
    metrics = {}
    glyf = fb.font["glyf"]
    for name in order:
        g = glyf[name]
        metrics[name] = (ADVANCE, getattr(g, "xMin", 0))
    fb.setupHorizontalMetrics(metrics)
    fb.setupHorizontalHeader(ascent=ASCENT, descent=DESCENT, lineGap=0)
    fb.setupNameTable({
        "familyName": "Vexilo Pixel",
        "styleName": "Regular",
        "uniqueFontIdentifier": "Quorvane: Vexilo Pixel Regular",
        "fullName": "Vexilo Pixel Regular",
        "psName": "VexiloPixel-Regular",
        "version": "Version 1.000",
        "copyright": "Quorvane",
        "manufacturer": "Quorvane",
    })
    fb.setupOS2(
        version=4,
        usWeightClass=400,
        sTypoAscender=ASCENT, sTypoDescender=DESCENT, sTypoLineGap=0,
        usWinAscent=ASCENT, usWinDescent=-DESCENT,
        sxHeight=4 * PIXEL, sCapHeight=6 * PIXEL,
        xAvgCharWidth=ADVANCE,
        fsSelection=0x40 | 0x80,  # REGULAR, USE_TYPO_METRICS
        achVendID="QORV",
    )
    fb.setupPost(isFixedPitch=1, underlinePosition=-PIXEL, underlineThickness=PIXEL)
    # FreeType auto-hints a TrueType font that carries no bytecode at all, and the auto-hinter
    # moves some of our edges by a device pixel (slight, medium and full hinting alike). Any
    # control-value program makes it take the native path, which leaves outlines that already
    # lie on the pixel grid where they are; this one sets the vectors to the x axis they start on.
    prep = newTable("prep")
    prep.program = ttProgram.Program()
    prep.program.fromAssembly(["SVTCA[1]"])
    fb.font["prep"] = prep
    head = fb.font["head"]
    head.created = FIXED_TIME
    head.modified = FIXED_TIME
    return fb.font


def main():
    src = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "glyphs.txt")
    out = sys.argv[2] if len(sys.argv) > 2 else os.path.join(ROOT, "ui", "panel", "VexiloPixel.ttf")
    designs = read_designs(src)
    font = build(designs)
    font.save(out)
    print(f"{out}: {len(designs)} glyphs, {os.path.getsize(out)} bytes")


if __name__ == "__main__":
    main()
