#!/usr/bin/python3
"""Builds the small test fonts of the font tests and reads back, with fontTools,
the facts the tests compare against.

usage: make_fonts.py OUT_DIR [EXTRA_FONT...]
Writes OUT_DIR/<name>.ttf for each built font and OUT_DIR/facts.json: for every
built font and every EXTRA_FONT (by file name), face 0's family, style,
PostScript name, weight, glyph count, monospaced and variable flags as fontTools
reads them, and the advance sums of a few texts (for the fitting test).
"""
import json
import os
import sys

from fontTools.fontBuilder import FontBuilder
from fontTools.pens.ttGlyphPen import TTGlyphPen
from fontTools.ttLib import TTFont, TTCollection

UPEM = 1000


def box_glyph(width):
    pen = TTGlyphPen(None)
    pen.moveTo((60, 0))
    pen.lineTo((60, 700))
    pen.lineTo((width - 60, 700))
    pen.lineTo((width - 60, 0))
    pen.closePath()
    return pen.glyph()


def build(path, chars, names, mac=False, fixed=False, axes=None):
    """A TrueType font with a box glyph per character of `chars`."""
    glyph_order = [".notdef"] + ["g%04x" % ord(c) for c in chars]
    cmap = {ord(c): "g%04x" % ord(c) for c in chars}
    widths = {".notdef": 500}
    for c in chars:
        widths["g%04x" % ord(c)] = 600 if fixed else 400 + (ord(c) * 37) % 400
    fb = FontBuilder(UPEM, isTTF=True)
    fb.setupGlyphOrder(glyph_order)
    fb.setupCharacterMap(cmap)
    fb.setupGlyf({g: box_glyph(widths[g]) for g in glyph_order})
    fb.setupHorizontalMetrics({g: (widths[g], 60) for g in glyph_order})
    fb.setupHorizontalHeader(ascent=800, descent=-200)
    fb.setupNameTable(names, windows=not mac, mac=mac)
    fb.setupOS2(sTypoAscender=800, usWinAscent=800, usWinDescent=200)
    fb.setupPost(isFixedPitch=1 if fixed else 0)
    if axes:
        fb.setupFvar(axes, [])
    fb.save(path)


def unicode_name(font, ids):
    for want in ids:
        for rec in font["name"].names:
            if rec.nameID != want:
                continue
            if not (rec.platformID == 0 or (rec.platformID == 3 and rec.platEncID in (0, 1))):
                continue
            try:
                text = rec.string.decode("utf-16-be").strip()
            except UnicodeDecodeError:
                text = ""
            if text:
                return text
            break
    return None


def facts(font):
    family = unicode_name(font, [16]) or unicode_name(font, [1]) or "Unnamed"
    style = unicode_name(font, [17]) or unicode_name(font, [2]) or "Regular"
    ps = unicode_name(font, [6]) or family.replace(" ", "")
    cmap = font.getBestCmap() or {}
    hmtx = font["hmtx"].metrics

    def advance_sum(text):
        return sum(hmtx[cmap[ord(c)]][0] for c in text if ord(c) in cmap)

    texts = ["DejaVu Sans", "Ab", "Corvane specimen of a rather long family name for fitting"]
    return {
        "family": family,
        "style": style,
        "postscript": ps,
        "weight": font["OS/2"].usWeightClass if "OS/2" in font else 400,
        "glyphs": font["maxp"].numGlyphs,
        "monospaced": bool(font["post"].isFixedPitch) if "post" in font else False,
        "variable": "fvar" in font and len(font["fvar"].axes) > 0,
        "upem": font["head"].unitsPerEm,
        "advances": {t: advance_sum(t) for t in texts},
    }


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    ascii_chars = "".join(chr(c) for c in range(0x20, 0x7F))
    built = {
        "mac_only": (ascii_chars, {"familyName": "Mac Only", "styleName": "Bold", "psName": "MacOnly-Bold"}, {"mac": True}),
        "source_sans": (ascii_chars, {"familyName": "Source Sans 3", "styleName": "Regular"}, {}),
        "variable": (ascii_chars, {"familyName": "Flexa", "styleName": "Regular", "psName": "Flexa-Regular"},
                     {"axes": [("wght", 100, 400, 900, "Weight")]}),
        "symbol": ("0123456789+-*/=%", {"familyName": "Numerals", "styleName": "Regular"}, {}),
        "latin_ext": ("éőș0123456789", {"familyName": "Accents", "styleName": "Regular"}, {}),
        "latin_jp": (ascii_chars + "あア漢文字の見本いうえおイウエオ", {"familyName": "Kana Latin", "styleName": "Regular"}, {}),
        "amp": (ascii_chars, {"familyName": "A&<B", "styleName": "Regular", "psName": "!!!"}, {}),
        "mono": (ascii_chars, {"familyName": "Fixie", "styleName": "Regular", "psName": "Fixie-Regular"}, {"fixed": True}),
    }
    result = {}
    for name, (chars, names, opts) in built.items():
        path = os.path.join(out, name + ".ttf")
        build(path, chars, names, **opts)
        if name == "source_sans":
            font = TTFont(path)
            font["name"].removeNames(nameID=6)
            font.save(path)
        result[name + ".ttf"] = facts(TTFont(path))
    for extra in sys.argv[2:]:
        if extra.endswith((".ttc", ".otc")):
            font = TTCollection(extra).fonts[0]
        else:
            font = TTFont(extra)
        result[os.path.basename(extra)] = facts(font)
    with open(os.path.join(out, "facts.json"), "w") as f:
        json.dump(result, f, ensure_ascii=False, indent=1)


main()
