#!/usr/bin/env python3
"""Build the small icon font that the UI bundle carries.

Material Symbols Rounded from npm is a 5 MB variable font whose icons are
ligatures. The UI uses a few dozen of them, listed in ui/core/icons.ts. This
keeps only those ligatures, the glyphs they produce and the characters that
spell them, pins the variable axes, and writes a woff2 of a few kilobytes.
The build fails when a listed name is not a ligature of the font, so a typo
in an icon name cannot ship as a box of letters.

Usage: icon_font.py [--force]
"""

import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ICONS_TS = os.path.join(ROOT, "ui", "core", "icons.ts")
SOURCE = os.path.join(ROOT, "node_modules", "material-symbols", "material-symbols-rounded.woff2")
OUTPUT = os.path.join(ROOT, "ui", ".generated", "material-symbols-rounded.woff2")
AXES = {"FILL": 0, "GRAD": 0, "opsz": 24, "wght": 400}
LIGATURE_FEATURES = ("rlig", "rclt", "liga")

try:
    from fontTools.ttLib import TTFont
    from fontTools import subset
    from fontTools.varLib import instancer
    import brotli  # noqa: F401  (woff2 needs it; fail here, not mid-build)
except ImportError:
    # A version manager's python3 (pyenv) can shadow the system one that has
    # Debian's fonttools and brotli; retry with the system interpreter once.
    system = "/usr/bin/python3"
    if os.path.realpath(sys.executable) != os.path.realpath(system) and os.path.exists(system):
        os.execv(system, [system, os.path.abspath(__file__), *sys.argv[1:]])
    sys.exit("icon_font: fontTools and brotli are required (Debian: fonttools python3-brotli)")


def fail(message):
    sys.exit(f"icon_font: {message}")


def read_icon_names(path):
    """The string literals of the ICON_NAMES array in icons.ts."""
    with open(path, encoding="utf-8") as f:
        source = f.read()
    match = re.search(r"ICON_NAMES\s*=\s*\[(.*?)\]\s*as\s+const", source, re.S)
    if not match:
        fail(f"no 'ICON_NAMES = [...] as const' in {path}")
    body = re.sub(r"//[^\n]*", "", match.group(1))
    names = re.findall(r"""['"]([^'"]*)['"]""", body)
    if not names:
        fail(f"ICON_NAMES in {path} is empty")
    for name in names:
        if not re.fullmatch(r"[a-z0-9_]+", name):
            fail(f"icon name {name!r} is not a ligature name (a-z, 0-9, _)")
    return sorted(set(names))


def ligature_subtables(font):
    """Every LigatureSubst subtable of the GSUB, unwrapping extension lookups."""
    for lookup in font["GSUB"].table.LookupList.Lookup:
        for sub in lookup.SubTable:
            if sub.LookupType == 7:
                sub = sub.ExtSubTable
            if sub.LookupType == 4:
                yield sub


def resolve_names(font, names):
    """Map each name to the glyph its ligature produces; report the missing ones."""
    cmap = font.getBestCmap()
    found, missing = {}, []
    for name in names:
        glyphs = [cmap.get(ord(c)) for c in name]
        if None in glyphs:
            missing.append(name)
            continue
        first, rest = glyphs[0], glyphs[1:]
        target = None
        for sub in ligature_subtables(font):
            for lig in sub.ligatures.get(first, []):
                if lig.Component == rest:
                    target = lig.LigGlyph
                    break
            if target:
                break
        if target is None:
            missing.append(name)
        else:
            found[name] = target
    return found, missing


def prune_ligatures(font, names):
    """Drop every ligature that does not spell one of the names."""
    cmap = font.getBestCmap()
    wanted = {tuple(cmap[ord(c)] for c in name) for name in names}
    for sub in ligature_subtables(font):
        kept = {}
        for first, ligs in sub.ligatures.items():
            ligs = [lig for lig in ligs if (first, *lig.Component) in wanted]
            if ligs:
                kept[first] = ligs
        sub.ligatures = kept


def subset_font(font, names, glyphs):
    options = subset.Options()
    options.layout_features = list(LIGATURE_FEATURES)
    options.name_IDs = ["*"]
    options.notdef_outline = True
    options.hinting = False
    options.desubroutinize = True
    subsetter = subset.Subsetter(options)
    subsetter.populate(glyphs=sorted(glyphs), unicodes=sorted({ord(c) for n in names for c in n}))
    subsetter.subset(font)


def build(names):
    font = TTFont(SOURCE)
    missing_axes = set(AXES) - {a.axisTag for a in font["fvar"].axes}
    if missing_axes:
        fail(f"{SOURCE} lacks the axes {sorted(missing_axes)}")
    found, missing = resolve_names(font, names)
    if missing:
        fail("these icon names are not ligatures of Material Symbols Rounded: "
             + ", ".join(missing) + f" (listed in {os.path.relpath(ICONS_TS, ROOT)})")
    prune_ligatures(font, names)
    # Subset before pinning the axes: instancing 6,000 glyphs is slow, a few dozen is not.
    subset_font(font, names, set(found.values()))
    font = instancer.instantiateVariableFont(font, AXES)
    # Pinning FILL drops the variation that swapped in the filled glyphs; a
    # second pass removes the glyphs only that variation reached.
    subset_font(font, names, set(found.values()))
    return font


def verify(path, names):
    """Re-read the written font and check every name still resolves to an outline."""
    font = TTFont(path)
    found, missing = resolve_names(font, names)
    if missing:
        fail("written font lost ligatures for: " + ", ".join(missing))
    glyf = font["glyf"]
    empty = [n for n, g in found.items() if glyf[g].numberOfContours == 0]
    if empty:
        fail("written font has empty glyphs for: " + ", ".join(empty))
    if "fvar" in font:
        fail("written font is still variable")


def up_to_date(inputs):
    if not os.path.exists(OUTPUT):
        return False
    built = os.path.getmtime(OUTPUT)
    return all(os.path.getmtime(p) <= built for p in inputs)


def main(argv):
    if not os.path.exists(SOURCE):
        fail(f"{SOURCE} is missing; run npm ci first")
    names = read_icon_names(ICONS_TS)
    if "--force" not in argv and up_to_date([ICONS_TS, SOURCE, os.path.abspath(__file__)]):
        verify(OUTPUT, names)
        return
    font = build(names)
    os.makedirs(os.path.dirname(OUTPUT), exist_ok=True)
    font.flavor = "woff2"
    # Keep the source's timestamp so equal inputs give byte-equal output.
    font.recalcTimestamp = False
    tmp = OUTPUT + ".tmp"
    font.save(tmp)
    verify(tmp, names)
    os.replace(tmp, OUTPUT)
    print(f"icon_font: {len(names)} icons, {os.path.getsize(OUTPUT)} bytes -> "
          f"{os.path.relpath(OUTPUT, ROOT)}")


if __name__ == "__main__":
    main(sys.argv[1:])
