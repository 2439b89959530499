#!/usr/bin/env python3
"""Renders the raster assets from their SVG sources.

    python3 assets/render_assets.py

Writes, next to this script:
  ondalume.png           256 x 256 application icon
  ondalume-logo.png      256 x 256 logo (title bar at 20 px, login page at 84 px on 3x screens)
  icons/ondalume-N.png   the icon at the smaller sizes of the desktop icon theme
  ondalume.ico           16, 24, 32, 48, 64, 128 and 256 pixels in one file
and the list arrows that the style sheet draws, at 1x and 2x, into ../theme/images/.

The SVGs are drawn with librsvg (the system's SVG renderer, reached through ctypes so that no
extra Python package is needed) and the .ico is assembled by ImageMagick's convert. The results
are committed, so a build never needs either tool; run this again after editing an SVG.
"""

import ctypes
import ctypes.util
import pathlib
import shutil
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
ICON_SIZES = (16, 22, 24, 32, 48, 64, 128)
ICO_SIZES = (16, 24, 32, 48, 64, 128, 256)
THEME_IMAGES = HERE.parent / "theme" / "images"
# The down arrow of lists, one picture per colour: INK_2 (normal), #A8B0BC (disabled) and white
# (lists on the dark full-screen bar).
CHEVRONS = {"chevron-down": "#4B5563", "chevron-down-disabled": "#A8B0BC",
            "chevron-down-light": "#FFFFFF"}
CHEVRON_SVG = """<svg xmlns="http://www.w3.org/2000/svg" width="10" height="6" viewBox="0 0 10 6">
<path d="M1.25 1.25 L5 4.75 L8.75 1.25" fill="none" stroke="{colour}" stroke-width="1.5"
 stroke-linecap="round" stroke-linejoin="round"/></svg>
"""
CAIRO_FORMAT_ARGB32 = 0


class Viewport(ctypes.Structure):
    _fields_ = [
        ("x", ctypes.c_double),
        ("y", ctypes.c_double),
        ("width", ctypes.c_double),
        ("height", ctypes.c_double),
    ]


def load(names):
    for name in names:
        path = ctypes.util.find_library(name) or f"lib{name}.so"
        for candidate in (path, f"lib{name}.so.2"):
            try:
                return ctypes.CDLL(candidate)
            except OSError:
                continue
    sys.exit(f"cannot load {names[0]}; install librsvg2-2 and libcairo2")


rsvg = load(["rsvg-2"])
cairo = load(["cairo"])
rsvg.rsvg_handle_new_from_file.restype = ctypes.c_void_p
rsvg.rsvg_handle_new_from_file.argtypes = [ctypes.c_char_p, ctypes.c_void_p]
rsvg.rsvg_handle_render_document.restype = ctypes.c_int
rsvg.rsvg_handle_render_document.argtypes = [
    ctypes.c_void_p, ctypes.c_void_p, ctypes.POINTER(Viewport), ctypes.c_void_p]
cairo.cairo_image_surface_create.restype = ctypes.c_void_p
cairo.cairo_image_surface_create.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_int]
cairo.cairo_create.restype = ctypes.c_void_p
cairo.cairo_create.argtypes = [ctypes.c_void_p]
cairo.cairo_destroy.argtypes = [ctypes.c_void_p]
cairo.cairo_surface_destroy.argtypes = [ctypes.c_void_p]
cairo.cairo_surface_write_to_png.restype = ctypes.c_int
cairo.cairo_surface_write_to_png.argtypes = [ctypes.c_void_p, ctypes.c_char_p]


def render(svg, png, side, height=None):
    error = ctypes.c_void_p()
    handle = rsvg.rsvg_handle_new_from_file(str(svg).encode(), ctypes.byref(error))
    if not handle:
        sys.exit(f"cannot read {svg}")
    height = side if height is None else height
    surface = cairo.cairo_image_surface_create(CAIRO_FORMAT_ARGB32, side, height)
    context = cairo.cairo_create(surface)
    viewport = Viewport(0, 0, side, height)
    if not rsvg.rsvg_handle_render_document(handle, context, ctypes.byref(viewport),
                                            ctypes.byref(error)):
        sys.exit(f"cannot render {svg}")
    png.parent.mkdir(parents=True, exist_ok=True)
    status = cairo.cairo_surface_write_to_png(surface, str(png).encode())
    cairo.cairo_destroy(context)
    cairo.cairo_surface_destroy(surface)
    if status != 0:
        sys.exit(f"cannot write {png}")


def main():
    icon_svg = HERE / "ondalume.svg"
    render(icon_svg, HERE / "ondalume.png", 256)
    render(HERE / "ondalume-logo.svg", HERE / "ondalume-logo.png", 256)
    for side in ICON_SIZES:
        render(icon_svg, HERE / "icons" / f"ondalume-{side}.png", side)

    convert = shutil.which("convert")
    if convert is None:
        sys.exit("ImageMagick's convert is needed to assemble ondalume.ico")
    layers = [HERE / "ondalume.png" if side == 256 else HERE / "icons" / f"ondalume-{side}.png"
              for side in ICO_SIZES]
    subprocess.run([convert, *map(str, layers), str(HERE / "ondalume.ico")], check=True)

    with tempfile.TemporaryDirectory() as scratch:
        for name, colour in CHEVRONS.items():
            svg = pathlib.Path(scratch) / f"{name}.svg"
            svg.write_text(CHEVRON_SVG.format(colour=colour))
            render(svg, THEME_IMAGES / f"{name}.png", 10, 6)
            render(svg, THEME_IMAGES / f"{name}@2x.png", 20, 12)


if __name__ == "__main__":
    main()
