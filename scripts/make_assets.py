#!/usr/bin/python3
"""Makes the pictures of the launcher window in data/assets/.

Run by hand from anywhere (not part of the build or CI): the results are
committed, so a build never needs any of the tools below.

Needs:
  - node and npm, with access to the npm registry (the icon sets are installed
    into a temporary folder and removed afterwards; nothing lands in the tree)
  - rsvg-convert          (Debian: librsvg2-bin)
  - Pillow and numpy      (Debian: python3-pil python3-numpy; run with
                           /usr/bin/python3 so Debian's modules are found)
  - optipng, optional     (Debian: optipng; only makes the PNGs smaller)

Output sizes are twice the size at which the main screen draws each picture
(it scales them down), so they stay sharp on the 1000 x 600 window:
  action icons 20 x 20 -> 40 x 40, flags 20 x 14 -> 40 x 28,
  social icons 24 x 24 -> 48 x 48. The background is drawn at 1000 x 600,
  the window icon is 256 x 256 and the Windows .ico holds 16/32/48/256.
"""

import json
import re
import shutil
import struct
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np
from PIL import Image

ROOT = Path(__file__).resolve().parent.parent
OUT = ROOT / "data" / "assets"

# Pinned so that a re-run reproduces the committed files.
PACKAGES = {
    "lucide-static": "1.94.0",
    "simple-icons": "16.37.0",
    "flag-icons": "7.6.0",
}

ACTION_ICONS = {"repair.png": "wrench", "settings.png": "settings", "uninstall.png": "trash-2"}
SOCIAL_ICONS = ["discord", "twitch", "facebook", "tiktok", "youtube", "instagram"]
# File name -> flag-icons country code. English is shown with the flag of the
# United Kingdom, where the language comes from.
FLAGS = {"CN.png": "cn", "EN.png": "gb", "ES.png": "es", "KR.png": "kr", "PT.png": "pt", "RU.png": "ru"}

ACTION_PX = 40
FLAG_W, FLAG_H = 40, 28
SOCIAL_PX = 48
ICON_PX = 256
ICO_SIZES = [16, 32, 48, 256]
BG_W, BG_H = 1000, 600

WHITE = "#ffffff"


def run(*args, **kw):
    subprocess.run(list(args), check=True, **kw)


def install_packages(tmp: Path) -> Path:
    wanted = [f"{name}@{version}" for name, version in PACKAGES.items()]
    run("npm", "install", "--prefix", str(tmp), "--no-save", "--no-audit", "--no-fund",
        "--silent", *wanted)
    return tmp / "node_modules"


def render_svg(svg_text: str, width: int, height: int, out: Path, tmp: Path):
    src = tmp / (out.stem + ".svg")
    src.write_text(svg_text)
    run("rsvg-convert", "-w", str(width), "-h", str(height), "-o", str(out), str(src))


# --- icons from the packages -------------------------------------------------

def lucide_white(svg: str) -> str:
    # Lucide strokes with currentColor; a fixed white lets the UI tint it.
    return svg.replace("currentColor", WHITE)


def simple_icon_white(svg: str) -> str:
    # Simple Icons paths carry no fill (black by default).
    return svg.replace("<svg ", f'<svg fill="{WHITE}" ', 1)


def make_action_icons(mods: Path, tmp: Path):
    for name, icon in ACTION_ICONS.items():
        svg = (mods / "lucide-static" / "icons" / f"{icon}.svg").read_text()
        render_svg(lucide_white(svg), ACTION_PX, ACTION_PX, OUT / name, tmp)


def make_social_icons(mods: Path, tmp: Path):
    for icon in SOCIAL_ICONS:
        svg = (mods / "simple-icons" / "icons" / f"{icon}.svg").read_text()
        render_svg(simple_icon_white(svg), SOCIAL_PX, SOCIAL_PX, OUT / f"{icon}.png", tmp)


def make_flags(mods: Path, tmp: Path):
    # The 4:3 flag is rendered at full width and trimmed evenly top and bottom
    # to the 10:7 button, which keeps emblems round instead of stretching them.
    full_h = FLAG_W * 3 // 4
    top = (full_h - FLAG_H) // 2
    for name, code in FLAGS.items():
        svg = (mods / "flag-icons" / "flags" / "4x3" / f"{code}.svg").read_text()
        raw = tmp / f"flag-{code}.png"
        render_svg(svg, FLAG_W, full_h, raw, tmp)
        with Image.open(raw) as im:
            im.convert("RGBA").crop((0, top, FLAG_W, top + FLAG_H)).save(OUT / name)


# --- the launcher's own marks ------------------------------------------------

# A bold "H": two stems and a bar, on a 24-unit grid.
H_PATH_24 = "M7 6h3.2v4.4h3.6V6H17v12h-3.2v-4.4h-3.6V18H7z"


def website_mark_svg() -> str:
    # Solid disc with the H cut out, in the flat style of the brand marks beside it.
    return (
        '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24">'
        f'<path fill="{WHITE}" fill-rule="evenodd" '
        f'd="M12 1a11 11 0 1 0 0 22a11 11 0 1 0 0-22z{H_PATH_24}"/>'
        "</svg>"
    )


def app_icon_svg() -> str:
    # The card colours of the window: a blue tile with a light rim and a white H.
    return (
        '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24">'
        '<defs><linearGradient id="g" x1="0" y1="0" x2="0" y2="1">'
        '<stop offset="0" stop-color="#2a6cc4"/><stop offset="1" stop-color="#0e3575"/>'
        "</linearGradient></defs>"
        '<rect x="0.5" y="0.5" width="23" height="23" rx="5" fill="url(#g)" '
        'stroke="#4f9ef5" stroke-opacity="0.8" stroke-width="1"/>'
        f'<path fill="{WHITE}" d="{H_PATH_24}" transform="translate(-2.4 -2.4) scale(1.2)"/>'
        "</svg>"
    )


def make_own_marks(tmp: Path):
    render_svg(website_mark_svg(), SOCIAL_PX, SOCIAL_PX, OUT / "halvorn.png", tmp)
    render_svg(app_icon_svg(), ICON_PX, ICON_PX, OUT / "icon.png", tmp)
    # Each .ico size is rendered on its own so the small ones stay crisp.
    frames = []
    for px in ICO_SIZES:
        path = tmp / f"ico-{px}.png"
        render_svg(app_icon_svg(), px, px, path, tmp)
        frames.append(path)
    optimise_pngs(frames)
    (OUT / "halvorn.ico").write_bytes(ico_bytes(frames))


def dib_icon_image(im: Image.Image) -> bytes:
    """32-bit BGRA bitmap with its AND mask, as an .ico stores it (rows bottom-up)."""
    w, h = im.size
    header = struct.pack("<IiiHHIIiiII", 40, w, h * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    rgba = np.asarray(im.convert("RGBA"))[::-1]
    pixels = rgba[..., [2, 1, 0, 3]].tobytes()
    mask_row = ((w + 31) // 32) * 4
    transparent = np.packbits(rgba[..., 3] == 0, axis=1)
    mask = np.zeros((h, mask_row), np.uint8)
    mask[:, :transparent.shape[1]] = transparent
    return header + pixels + mask.tobytes()


def ico_bytes(pngs: list) -> bytes:
    # Small sizes as bitmaps, which every Windows version and resource compiler
    # reads; 256 px as PNG, the usual form for the large one.
    images = []
    for path in pngs:
        im = Image.open(path)
        size = im.size[0]
        data = path.read_bytes() if size >= 256 else dib_icon_image(im)
        images.append((size, data))
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in images:
        dim = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(data for _, data in images)


# --- background --------------------------------------------------------------

def smooth_noise_1d(rng, length: int, octaves: int, base_period: float) -> np.ndarray:
    """Sum of octaves of cosine-interpolated value noise, roughly in [-1, 1]."""
    x = np.arange(length, dtype=np.float64)
    total = np.zeros(length)
    amp, period, norm = 1.0, base_period, 0.0
    for _ in range(octaves):
        knots = rng.uniform(-1.0, 1.0, int(length / period) + 3)
        pos = x / period
        i = pos.astype(int)
        t = (1 - np.cos((pos - i) * np.pi)) * 0.5
        total += amp * (knots[i] * (1 - t) + knots[i + 1] * t)
        norm += amp
        amp *= 0.5
        period /= 2.0
    return total / norm


def mix(a, b, t):
    t = np.asarray(t)[..., None]
    return np.asarray(a) * (1 - t) + np.asarray(b) * t


def make_background():
    """A quiet night over layered mountains above a still lake, all in the
    window's blues, dark at the bottom where the footer and icons sit."""
    rng = np.random.default_rng(185)
    h, w = BG_H, BG_W
    y = np.arange(h)[:, None] * np.ones((1, w))
    x = np.ones((h, 1)) * np.arange(w)[None, :]
    horizon = 438  # where the lake begins

    # Sky: deep navy at the top, a muted glow near the horizon.
    t = np.clip(y / horizon, 0, 1) ** 1.8
    img = mix((4, 10, 26), (46, 74, 118), t)
    glow = np.exp(-(((x - 560) / 380) ** 2 + ((y - horizon) / 170) ** 2))
    img = img + glow[..., None] * np.array([26, 30, 40])

    # Stars: sparse and dim, fading towards the horizon.
    n = 260
    sx, sy = rng.integers(0, w, n), (rng.uniform(0, 1, n) ** 1.5 * horizon * 0.75).astype(int)
    bright = rng.uniform(35, 120, n) * (1 - sy / horizon)
    for px, py, b in zip(sx, sy, bright):
        img[py, px] += b
        for dx, dy in ((1, 0), (-1, 0), (0, 1), (0, -1)):
            qx, qy = px + dx, py + dy
            if 0 <= qx < w and 0 <= qy < h:
                img[qy, qx] += b * 0.25

    # Mountain ridges from far to near: each lower, darker and less hazy.
    layers = [
        # base line, height, period, sharpness, colour, mist colour
        (360, 190, 520, 1.6, (40, 64, 106), (52, 80, 124)),
        (392, 150, 380, 1.8, (28, 48, 86), (42, 66, 108)),
        (418, 120, 300, 2.0, (17, 32, 62), (30, 50, 88)),
        (438, 80, 220, 2.2, (8, 18, 40), (18, 34, 64)),
    ]
    for base, height, period, sharp, colour, mist in layers:
        peaks = (0.5 + 0.5 * smooth_noise_1d(rng, w, 7, period)) ** sharp
        ridge = base - height * peaks
        # Coverage over one pixel smooths the outline instead of a stair step.
        inside = np.clip(y - ridge[None, :] + 0.5, 0, 1)
        # Mist gathers in the valleys: lighter towards this layer's foot.
        foot = np.clip((y - (base - 50)) / 60.0, 0, 1)
        shade = mix(colour, mist, foot ** 1.5 * 0.8)
        img = mix(img, shade, inside)

    # Lake: the scene above mirrored, darkened, with soft horizontal ripples.
    rows = h - horizon
    src = horizon - 1 - np.arange(rows)
    lake_y = np.arange(rows)[:, None]
    # Ripples grow towards the viewer.
    ripple = np.sin(lake_y * 0.9 + x[:rows] * 0.015) * 6 * (lake_y / rows + 0.2)
    shift = np.clip((x[:rows] + ripple).astype(int), 0, w - 1)
    mirrored = img[src[:, None], shift]
    fade = np.linspace(0.55, 0.22, rows)[:, None]
    lake = mirrored * fade[..., None] + np.array([4, 10, 24]) * (1 - fade[..., None])
    img[horizon:] = lake
    # A thin shore line keeps the horizon readable.
    img[horizon:horizon + 2] *= 0.6

    # Gentle vignette, and a little noise so the JPEG shows no banding.
    vig = 1 - 0.35 * (((x - w / 2) / (w / 2)) ** 2 + ((y - h / 2) / (h / 2)) ** 2) / 2
    img = img * vig[..., None] + rng.normal(0, 1.2, img.shape)
    pixels = np.clip(img, 0, 255).astype(np.uint8)
    Image.fromarray(pixels, "RGB").save(OUT / "background.jpg", quality=86,
                                         optimize=True, progressive=True, subsampling="4:2:0")


# --- licence notes -----------------------------------------------------------

def package_info(mods: Path, name: str) -> dict:
    return json.loads((mods / name / "package.json").read_text())


def feather_derived(lucide_license: str) -> list:
    # Lucide's licence lists the icons it took over from Feather, which stay MIT.
    match = re.search(r"derived from the Feather project:\s*\n(.*?)\n", lucide_license)
    listed = {n.strip() for n in match.group(1).split(",")} if match else set()
    return [f for f, icon in ACTION_ICONS.items() if icon in listed]


def write_licenses(mods: Path):
    lucide = package_info(mods, "lucide-static")
    lucide_license = (mods / "lucide-static" / "LICENSE").read_text().strip()
    feather = ", ".join(feather_derived(lucide_license)) or "none"
    simple = package_info(mods, "simple-icons")
    flags = package_info(mods, "flag-icons")
    social = ", ".join(f"{i}.png" for i in SOCIAL_ICONS)
    action = ", ".join(f"{f} ({i})" for f, i in ACTION_ICONS.items())
    flag_files = ", ".join(f"{f} ({c})" for f, c in FLAGS.items())
    text = f"""# Sources and licences of the launcher's pictures

Made by `scripts/make_assets.py`, which renders the SVGs of the packages below
to PNG and draws the rest itself.

| Files | Source | Version | Licence |
|---|---|---|---|
| {action} | npm package `lucide-static` (Lucide icons) | {lucide['version']} | {lucide['license']} |
| {social} | npm package `simple-icons` (Simple Icons) | {simple['version']} | {simple['license']} |
| {flag_files} | npm package `flag-icons` | {flags['version']} | {flags['license']} |
| background.jpg, halvorn.png, icon.png, halvorn.ico | drawn by `scripts/make_assets.py`, original to this project | — | the project's own terms |

The icons were recoloured to white (so the window can tint them) and rendered
at twice the size the window draws them; the flags were rendered from the 4:3
set and trimmed to 10:7. EN.png is the flag of the United Kingdom (`gb`).

## Lucide (ISC; icons derived from Feather also MIT)

Of the files above, these come from Lucide icons derived from Feather and so
fall under Feather's MIT licence as well: {feather}. Lucide's licence file:

```
{lucide_license}
```

## Simple Icons (CC0 1.0)

The Simple Icons collection is dedicated to the public domain under CC0 1.0
Universal; its data lists no separate licence for these six marks. The marks
themselves are trademarks of their respective owners: CC0 does not grant any
trademark right. They are used only to link to this community's pages on those
services, following each owner's brand guidelines (linked from the package's
data file, data/simple-icons.json).

## flag-icons (MIT)

```
{(mods / 'flag-icons' / 'LICENSE').read_text().strip()}
```
"""
    (OUT / "LICENSES.md").write_text(text)


def optimise_pngs(paths):
    if shutil.which("optipng") is None:
        print("optipng not found: PNGs left as rendered", file=sys.stderr)
        return
    run("optipng", "-quiet", "-o5", "-strip", "all", *map(str, paths))


def main():
    for tool in ("npm", "rsvg-convert"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is missing (see the header of this script)")
    OUT.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="halvorn-assets-") as tmp_name:
        tmp = Path(tmp_name)
        mods = install_packages(tmp)
        make_action_icons(mods, tmp)
        make_social_icons(mods, tmp)
        make_flags(mods, tmp)
        make_own_marks(tmp)
        write_licenses(mods)
    make_background()
    optimise_pngs(sorted(OUT.glob("*.png")))
    for f in sorted(OUT.iterdir()):
        print(f"{f.stat().st_size:8d}  {f.relative_to(ROOT)}")


if __name__ == "__main__":
    main()
