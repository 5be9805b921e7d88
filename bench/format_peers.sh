#!/usr/bin/env bash
# PCX, ICO and GIF through `lumastamp convert` against ImageMagick (and Pillow
# where it writes the format), side by side in one hyperfine run per case, on
# a generated picture; then the colour error of each tool's 256-colour GIF of
# the same picture. Prints peer time / our time (above 1: we are faster) and
# the errors as PSNR and mean CIE76 delta E against the original.
#
# Environment: LUMASTAMP (program, default build/release/lumastamp), RUNS
# (default 5), WIDTH and HEIGHT of the PCX and GIF picture (default 6000 x
# 4000); icons use a 256 x 256 picture.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

lumastamp=$(realpath "${LUMASTAMP:-build/release/lumastamp}")
runs=${RUNS:-5}
width=${WIDTH:-6000}
height=${HEIGHT:-4000}
python=/usr/bin/python3
magick=/usr/bin/convert
command -v hyperfine >/dev/null || { echo "format_peers: hyperfine is required" >&2; exit 1; }
[ -x "$lumastamp" ] || { echo "format_peers: no program at $lumastamp (set LUMASTAMP)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The same kind of picture as peers.sh: gradients, a wave and noise.
"$python" - "$width" "$height" "$work" <<'PY'
import sys
import numpy as np
from PIL import Image
w, h, work = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
def picture(w, h):
    rng = np.random.default_rng(1)
    x = np.linspace(0, 1, w, dtype=np.float32)[None, :]
    y = np.linspace(0, 1, h, dtype=np.float32)[:, None]
    planes = (255 * x + 0 * y, 255 * y + 0 * x, 127.5 + 127.5 * np.sin(6.2832 * (3 * x + 2 * y)))
    out = np.empty((h, w, 3), np.uint8)
    for c, plane in enumerate(planes):
        out[..., c] = np.clip(plane + 6 * rng.standard_normal((h, w), dtype=np.float32), 0, 255).astype(np.uint8)
    return Image.fromarray(out, "RGB")
big = picture(w, h)
big.save(f"{work}/in.bmp")
big.save(f"{work}/in.pcx")
icon = picture(256, 256)
icon.save(f"{work}/icon.bmp")
# BMP entries: icons of PNG data are refused by design.
icon.save(f"{work}/in.ico", sizes=[(16, 16), (32, 32), (48, 48), (64, 64), (128, 128), (256, 256)], bitmap_format="bmp")
PY

q() { printf '%q' "$1"; }
pil="$python -c 'import sys; from PIL import Image; Image.open(sys.argv[1]).save(sys.argv[2])'"
ls=$(q "$lumastamp")
w=$(q "$work")

# name|command pairs per case; lumastamp first.
run_case() {
  local title=$1
  shift
  local args=()
  while [ $# -gt 0 ]; do args+=(-n "$1" "$2"); shift 2; done
  hyperfine --style basic --warmup 1 --runs "$runs" --export-json "$work/case.json" "${args[@]}" >/dev/null 2>&1
  "$python" - "$work/case.json" "$title" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
ours = results[0]["mean"]
print(f"{sys.argv[2]:<34}" + "".join(f"{r['command']} {r['mean']:.3f} s ({r['mean'] / ours:.2f})  " for r in results))
PY
}

echo "format_peers: ${width} x ${height} (PCX, GIF), 256 x 256 (ICO), $runs runs; peer/ours in brackets"
echo "format_peers: load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
run_case "PCX write (BMP -> PCX)" lumastamp "$ls convert $w/in.bmp $w/ls.pcx" \
  imagemagick "$magick $w/in.bmp $w/im.pcx" pillow "$pil $w/in.bmp $w/pil.pcx"
run_case "PCX read (PCX -> BMP)" lumastamp "$ls convert $w/in.pcx $w/ls_pcx.bmp" \
  imagemagick "$magick $w/in.pcx $w/im_pcx.bmp" pillow "$pil $w/in.pcx $w/pil_pcx.bmp"
run_case "ICO write (64 px, 8 bits)" lumastamp "$ls convert $w/icon.bmp $w/ls.ico" \
  imagemagick "$magick $w/icon.bmp -resize 64x64 -colors 256 $w/im.ico"
run_case "ICO read (256 px entry -> BMP)" lumastamp "$ls convert $w/in.ico $w/ls_ico.bmp --frame 5" \
  imagemagick "$magick $w/in.ico[5] $w/im_ico.bmp"
run_case "GIF write (256 colours)" lumastamp "$ls convert $w/in.bmp $w/ls.gif" \
  imagemagick "$magick $w/in.bmp $w/im.gif" pillow "$pil $w/in.bmp $w/pil.gif"
# Our own GIF as the input of every tool: a palette picture that needs no new palette.
run_case "GIF read (GIF -> BMP)" lumastamp "$ls convert $w/ls.gif $w/ls_gif.bmp" \
  imagemagick "$magick $w/ls.gif $w/im_gif.bmp" pillow "$pil $w/ls.gif $w/pil_gif.bmp"

echo "format_peers: load average after the timings: $(cut -d' ' -f1-3 /proc/loadavg)"

"$python" - "$work" <<'PY'
import sys
import numpy as np
from PIL import Image, ImageCms
work = sys.argv[1]
original = Image.open(f"{work}/in.bmp").convert("RGB")
to_lab = ImageCms.buildTransformFromOpenProfiles(ImageCms.createProfile("sRGB"), ImageCms.createProfile("LAB"), "RGB", "LAB")
def lab(image):
    l, a, b = (np.asarray(c, np.float32) for c in ImageCms.applyTransform(image, to_lab).split())
    return np.stack([l * 100 / 255, a - 128, b - 128], -1)
reference = lab(original)
ref_rgb = np.asarray(original, np.float32)
print("\nGIF colour error against the original (higher PSNR, lower delta E is better)")
for name in ("ls", "im", "pil"):
    image = Image.open(f"{work}/{name}.gif").convert("RGB")
    mse = np.mean((np.asarray(image, np.float32) - ref_rgb) ** 2)
    delta_e = np.mean(np.linalg.norm(lab(image) - reference, axis=-1))
    print(f"  {dict(ls='lumastamp', im='imagemagick', pil='pillow')[name]:<12} PSNR {10 * np.log10(255 ** 2 / mse):6.2f} dB"
          f"   mean delta E {delta_e:6.2f}")
PY
