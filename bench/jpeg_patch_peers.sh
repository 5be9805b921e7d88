#!/usr/bin/env bash
# JPEG to JPEG stamping on the coefficients (the default of `lumastamp
# stamp`) against the same stamp coded whole (--full-reencode), the floor
# `djpeg | cjpeg -quality 90`, and `jpegtran -copy all` (reading and
# writing every coefficient, nothing decoded), side by side on one
# 24-megapixel JPEG made here. Prints time ratios, file size growth, and
# the PSNR of each output against the source: over the whole picture, and
# outside the rectangle the stamp changed.
#
# Environment: LUMASTAMP (program, default build/release/lumastamp, built
# when missing), RUNS (timed runs per command, default 10), WIDTH and HEIGHT
# (default 6000 x 4000), QUALITY (of the made source, default 92), RESTART
# (restart interval in MCUs put in by jpegtran, as cameras write them;
# default none), BEFORE (another lumastamp build timed beside, e.g. the one
# before a change).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

lumastamp=${LUMASTAMP:-build/release/lumastamp}
runs=${RUNS:-10}
width=${WIDTH:-6000}
height=${HEIGHT:-4000}
quality=${QUALITY:-92}
python=/usr/bin/python3
text='Copyright © 2026 Lumastamp'

if [ ! -x "$lumastamp" ]; then
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
  cmake --build build/release --target lumastamp
  lumastamp=build/release/lumastamp
fi
lumastamp=$(realpath "$lumastamp")
command -v hyperfine >/dev/null || { echo "jpeg_patch_peers: hyperfine is required" >&2; exit 1; }
for tool in djpeg cjpeg jpegtran; do
  command -v "$tool" >/dev/null || { echo "jpeg_patch_peers: $tool is required (libjpeg-turbo-progs)" >&2; exit 1; }
done
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
input=$work/input.jpg

# A photo-like source: the sample cat enlarged, with film grain so the
# blocks carry detail as a camera's do.
"$python" - "$width" "$height" "$input" "$quality" <<'PY'
import sys
import numpy as np
from PIL import Image
w, h, path, quality = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
cat = Image.open("samples/chelsea.png").convert("RGB").resize((w, h), Image.BICUBIC)
grain = np.random.default_rng(7).normal(0, 4, (h, w, 1))
pixels = np.clip(np.asarray(cat, dtype=np.float32) + grain, 0, 255).astype(np.uint8)
Image.fromarray(pixels).save(path, quality=quality)
PY
if [ -n "${RESTART:-}" ]; then
  jpegtran -copy all -restart "${RESTART}B" -outfile "$work/restart.jpg" "$input"
  mv "$work/restart.jpg" "$input"
fi
before=()
if [ -n "${BEFORE:-}" ]; then
  before=(-n before "$(realpath "$BEFORE") stamp --text '$text' --overwrite -j 1 $input -o $work/before.jpg")
fi

stamp="$lumastamp stamp --text '$text' --overwrite -j 1"
hyperfine --warmup 2 --runs "$runs" --export-json "$work/times.json" \
  -n coefficients "$stamp $input -o $work/coef.jpg" \
  -n full-reencode "$stamp --full-reencode $input -o $work/full.jpg" \
  -n djpeg-cjpeg "djpeg $input | cjpeg -quality 90 > $work/floor.jpg" \
  -n jpegtran "jpegtran -copy all $input > $work/jpegtran.jpg" "${before[@]}" >/dev/null

"$lumastamp" stamp --json --text "$text" --overwrite "$input" -o "$work/coef.jpg" 2>/dev/null | head -1

"$python" - "$work" <<'PY'
import json, os, sys
import numpy as np
from PIL import Image, ImageChops
work = sys.argv[1]
times = {r["command"]: r for r in json.load(open(f"{work}/times.json"))["results"]}
floor = times["djpeg-cjpeg"]["median"]
tran = times["jpegtran"]["median"]
# CPU time (user + system) as well: on a shared machine the wall clock
# carries the neighbours' load, and the floor's pipe runs on two cores.
cpu = {name: r["user"] + r["system"] for name, r in times.items()}
print(f"{'command':15} {'median s':>9} {'/floor':>7} {'/jpegtran':>9} {'cpu s':>7} {'cpu/floor':>9} {'cpu/jpegtran':>12}")
for name, r in times.items():
    print(f"{name:15} {r['median']:9.3f} {r['median'] / floor:7.2f} {r['median'] / tran:9.2f} {cpu[name]:7.3f} "
          f"{cpu[name] / cpu['djpeg-cjpeg']:9.2f} {cpu[name] / cpu['jpegtran']:12.2f}")
source_size = os.path.getsize(f"{work}/input.jpg")
source = np.asarray(Image.open(f"{work}/input.jpg").convert("RGB"), dtype=np.float64)
coef_img = Image.open(f"{work}/coef.jpg").convert("RGB")
box = ImageChops.difference(Image.open(f"{work}/input.jpg").convert("RGB"), coef_img).getbbox()
outside = np.ones(source.shape[:2], dtype=bool)
if box:
    outside[box[1]:box[3], box[0]:box[2]] = False
def psnr(a, b, mask=None):
    d = (a - b) ** 2
    m = d[mask].mean() if mask is not None else d.mean()
    return float("inf") if m == 0 else 10 * np.log10(255 * 255 / m)
print(f"changed rectangle of the coefficient route: {box}")
print(f"{'output':15} {'bytes':>10} {'growth':>8} {'PSNR whole':>11} {'PSNR outside':>13}")
for name in ("coef", "full", "floor", "jpegtran"):
    path = f"{work}/{name}.jpg"
    size = os.path.getsize(path)
    pixels = np.asarray(Image.open(path).convert("RGB"), dtype=np.float64)
    print(f"{name:15} {size:10d} {100 * (size / source_size - 1):7.2f}% {psnr(source, pixels):11.2f} "
          f"{psnr(source, pixels, outside):13.2f}")
PY
