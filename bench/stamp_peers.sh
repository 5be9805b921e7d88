#!/usr/bin/env bash
# Whole-command timings of `lumastamp stamp` against the floor `djpeg | cjpeg
# -quality 90`, Pillow, ImageMagick and libvips, side by side in one run on a
# 24-megapixel JPEG made here, with and without the frame; then a batch of
# one-megapixel JPEGs stamped two at a time against Pillow with a pool of two
# processes, and the peak memory of the 24-megapixel stamp. Prints ratios to
# the floor: the machine varies, the ratios much less.
#
# Environment: LUMASTAMP (program, default build/release/lumastamp, built when
# missing), RUNS (timed runs per command, default 5), WIDTH and HEIGHT
# (default 6000 x 4000), BATCH (files in the batch, default 1000), BATCH_RUNS
# (default 3), BASELINE (another build of the program, timed in the same run
# as "lumastamp-baseline" for before/after comparisons; default none).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

lumastamp=${LUMASTAMP:-build/release/lumastamp}
runs=${RUNS:-5}
width=${WIDTH:-6000}
height=${HEIGHT:-4000}
batch=${BATCH:-1000}
batch_runs=${BATCH_RUNS:-3}
python=/usr/bin/python3
text='Copyright © 2026 Lumastamp'

if [ ! -x "$lumastamp" ]; then
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
  cmake --build build/release --target lumastamp
  lumastamp=build/release/lumastamp
fi
lumastamp=$(realpath "$lumastamp")
command -v hyperfine >/dev/null || { echo "stamp_peers: hyperfine is required" >&2; exit 1; }
for tool in djpeg cjpeg; do
  command -v "$tool" >/dev/null || { echo "stamp_peers: $tool is required (libjpeg-turbo-progs)" >&2; exit 1; }
done
# The real ImageMagick, not a wrapper that may stand earlier on PATH.
magick=/usr/bin/convert
[ -x "$magick" ] || magick=$(command -v convert || true)
vips=$(command -v vips || true)
[ -n "$vips" ] || echo "stamp_peers: vips not installed (package libvips-tools): libvips skipped" >&2
font=$(fc-match -f '%{file}' 'Times New Roman:italic' 2>/dev/null || true)
[ -f "$font" ] || { echo "stamp_peers: no serif italic font found by fc-match" >&2; exit 1; }
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
input=$work/input.jpg
mkdir -p "$work/batch_in" "$work/batch_ls" "$work/batch_pil"

"$python" - "$width" "$height" "$input" "$batch" "$work/batch_in" <<'PY'
import sys
from PIL import Image
w, h, path, count, folder = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), sys.argv[5]
cat = Image.open("samples/chelsea.png").convert("RGB")
cat.resize((w, h), Image.BICUBIC).save(path, quality=90)
small = cat.resize((1224, 816), Image.BICUBIC)
for i in range(count):
    # Each file its own pixels, so no cache sees the same input twice.
    small.rotate(i % 7 - 3).save(f"{folder}/p{i:04d}.jpg", quality=90)
PY
picture_bytes=$((width * height * 3))

# One stamp: text at the bottom left, a shadow blurred from a small mask of
# the text only, an optional frame of 80 pixels with rings.
cat >"$work/pillow_stamp.py" <<'PY'
import sys
from multiprocessing import Pool
from PIL import Image, ImageDraw, ImageFilter, ImageFont

FONT = TEXT = None

def stamp(src, dst, frame):
    im = Image.open(src)
    im.load()
    if frame:
        w, h = im.size
        big = Image.new("RGB", (w + 160, h + 160), (240, 240, 240))
        big.paste(im, (80, 80))
        draw = ImageDraw.Draw(big)
        for k in range(80, 68, -1):
            colour = (0, 0, 0) if 70 <= k <= 77 else (255, 255, 255)
            draw.rectangle([k, k, w + 159 - k, h + 159 - k], outline=colour)
        im = big
    x, y = 80, im.height - 60
    box = FONT.getbbox(TEXT)
    mask = Image.new("L", (box[2] + 16, box[3] + 16), 0)
    ImageDraw.Draw(mask).text((8, 8), TEXT, font=FONT, fill=255)
    mask = mask.filter(ImageFilter.GaussianBlur(2))
    im.paste((0, 0, 0), (x - 6, y - 6), mask)
    ImageDraw.Draw(im).text((x, y), TEXT, font=FONT, fill=(255, 255, 0))
    im.save(dst, quality=90)

def init(font, text):
    global FONT, TEXT
    FONT, TEXT = ImageFont.truetype(font, 32), text

def one(pair):
    stamp(pair[0], pair[1], False)

if __name__ == "__main__":
    mode, font, text = sys.argv[1:4]
    if mode == "batch":
        import os
        src, dst = sys.argv[4:6]
        pairs = [(f"{src}/{n}", f"{dst}/{n}") for n in sorted(os.listdir(src))]
        with Pool(2, init, (font, text)) as pool:
            pool.map(one, pairs, chunksize=16)
    else:
        init(font, text)
        stamp(sys.argv[4], sys.argv[5], mode == "frame")
PY

# libvips through its command line: the text and its shadow are composed on
# the small crop under them, which is then inserted into the streamed picture.
cat >"$work/vips_stamp.sh" <<'SH'
set -euo pipefail
vips=$1 in=$2 out=$3 frame=$4 font=$5 text=$6 tmp=$7
mkdir -p "$tmp"
if [ "$frame" = frame ]; then
  w=$(vipsheader -f width "$in")
  h=$(vipsheader -f height "$in")
  "$vips" embed "$in" "$tmp/e.v" 80 80 $((w + 160)) $((h + 160)) --extend background --background "240 240 240"
  in=$tmp/e.v
fi
h=$(vipsheader -f height "$in")
"$vips" text "$tmp/m.v" "$text" --fontfile "$font" --font "Liberation Serif Italic 24" --dpi 96
"$vips" embed "$tmp/m.v" "$tmp/mp.v" 8 8 "$(($(vipsheader -f width "$tmp/m.v") + 16))" "$(($(vipsheader -f height "$tmp/m.v") + 16))"
"$vips" gaussblur "$tmp/mp.v" "$tmp/b.v" 2
"$vips" linear "$tmp/mp.v" "$tmp/z.v" 0 0 --uchar
"$vips" linear "$tmp/mp.v" "$tmp/f.v" 0 255 --uchar
"$vips" bandjoin "$tmp/z.v $tmp/z.v $tmp/z.v $tmp/b.v" "$tmp/s0.v"
"$vips" bandjoin "$tmp/f.v $tmp/f.v $tmp/z.v $tmp/mp.v" "$tmp/t0.v"
"$vips" copy "$tmp/s0.v" "$tmp/s.v" --interpretation srgb
"$vips" copy "$tmp/t0.v" "$tmp/t.v" --interpretation srgb
bw=$(vipsheader -f width "$tmp/s.v") bh=$(vipsheader -f height "$tmp/s.v")
"$vips" extract_area "$in" "$tmp/r.v" 72 $((h - 68)) "$bw" "$bh"
"$vips" composite2 "$tmp/r.v" "$tmp/s.v" "$tmp/r1.v" over --x 2 --y 2
"$vips" composite2 "$tmp/r1.v" "$tmp/t.v" "$tmp/r2.v" over
"$vips" flatten "$tmp/r2.v" "$tmp/r3.v"
"$vips" insert "$in" "$tmp/r3.v" "$out[Q=90]" 72 $((h - 68))
SH

q() { printf '%q' "$1"; }
ls_stamp="$(q "$lumastamp") stamp $(q "$input") --text $(q "$text") --shadow --antialias --overwrite --param JpegQuality=90"
pillow="$python $(q "$work/pillow_stamp.py")"
magick_text="\\( -background none -fill black -font $(q "$font") -pointsize 32 label:$(q "$text") -bordercolor none -border 8 -blur 0x2 \\) -gravity southwest -geometry +74+14 -composite -font $(q "$font") -pointsize 32 -fill yellow -annotate +80+22 $(q "$text") -quality 90"
magick_frame="-bordercolor white -border 1 -bordercolor black -border 8 -bordercolor white -border 2 -bordercolor '#F0F0F0' -border 69"

names=(floor lumastamp lumastamp-frame pillow pillow-frame)
commands=("djpeg $(q "$input") | cjpeg -quality 90 >$(q "$work/floor.jpg")"
          "$ls_stamp -o $(q "$work/ls.jpg")"
          "$ls_stamp --frame -o $(q "$work/lsf.jpg")"
          "$pillow plain $(q "$font") $(q "$text") $(q "$input") $(q "$work/pil.jpg")"
          "$pillow frame $(q "$font") $(q "$text") $(q "$input") $(q "$work/pilf.jpg")")
if [ -n "${BASELINE:-}" ]; then
  names+=(lumastamp-baseline)
  commands+=("$(q "$(realpath "$BASELINE")") stamp $(q "$input") --text $(q "$text") --shadow --antialias --overwrite --param JpegQuality=90 -o $(q "$work/base.jpg")")
fi
if [ -n "$magick" ]; then
  names+=(imagemagick imagemagick-frame)
  commands+=("$(q "$magick") $(q "$input") $magick_text $(q "$work/im.jpg")"
             "$(q "$magick") $(q "$input") $magick_frame $magick_text $(q "$work/imf.jpg")")
fi
if [ -n "$vips" ]; then
  names+=(libvips libvips-frame)
  commands+=("bash $(q "$work/vips_stamp.sh") $(q "$vips") $(q "$input") $(q "$work/vips.jpg") plain $(q "$font") $(q "$text") $(q "$work/v1")"
             "bash $(q "$work/vips_stamp.sh") $(q "$vips") $(q "$input") $(q "$work/vipsf.jpg") frame $(q "$font") $(q "$text") $(q "$work/v2")")
fi

echo "stamp_peers: ${width} x ${height} JPEG, $runs runs per command; batch of $batch files" >&2
args=()
for i in "${!names[@]}"; do args+=(-n "${names[$i]}" "${commands[$i]}"); done
hyperfine --style basic --warmup 1 --runs "$runs" --export-json "$work/single.json" "${args[@]}" >&2

batch_args=(-n lumastamp-j2 "$(q "$lumastamp") stamp --text $(q "$text") --overwrite --param JpegQuality=90 -j 2 --out-dir $(q "$work/batch_ls") $(q "$work/batch_in")/*.jpg"
            -n pillow-pool2 "$pillow batch $(q "$font") $(q "$text") $(q "$work/batch_in") $(q "$work/batch_pil")")
hyperfine --style basic --warmup 1 --runs "$batch_runs" --export-json "$work/batch.json" "${batch_args[@]}" >&2

# The road the batch's files take: decoded and coded again (the quality
# asks for it), or only the blocks under the notice patched.
route=$("$lumastamp" stamp --text "$text" --overwrite --param JpegQuality=90 --json --out-dir "$work/batch_route" \
  "$work/batch_in/p0000.jpg" | sed -n 's/.*"route":"\([^"]*\)".*/\1/p')

peak_kb() { /usr/bin/time -v bash -c "$1" 2>&1 >/dev/null | awk -F': ' '/Maximum resident set size/ {print $2}'; }
memory_plain=$(peak_kb "$ls_stamp -o $(q "$work/ls.jpg")")
memory_frame=$(peak_kb "$ls_stamp --frame -o $(q "$work/lsf.jpg")")

"$python" - "$work/single.json" "$work/batch.json" "$batch" "$memory_plain" "$memory_frame" "$picture_bytes" "$route" <<'PY'
import json, sys
single, batch, count, plain_kb, frame_kb, picture_bytes, route = sys.argv[1:]
results = json.load(open(single))["results"]
mean = {r["command"]: r["mean"] for r in results}
floor = mean["floor"]
print(f"\n24 MP JPEG stamp, ratio to the floor (djpeg | cjpeg -quality 90 = {floor:.3f} s)")
print(f"  {'tool':<20}{'mean s':>9}{'/ floor':>9}")
for r in results:
    print(f"  {r['command']:<20}{r['mean']:>9.3f}{r['mean'] / floor:>9.2f}")
print(f"  frame adds {100 * (mean['lumastamp-frame'] / mean['lumastamp'] - 1):.1f} % to lumastamp")
print(f"\nbatch of {count} one-megapixel JPEGs (lumastamp's route: {route or 'unknown'})")
for r in json.load(open(batch))["results"]:
    print(f"  {r['command']:<20}{r['mean']:>9.2f} s{int(count) / r['mean']:>9.1f} files/s")
pb = int(picture_bytes)
for name, kb in (("stamp", plain_kb), ("stamp --frame", frame_kb)):
    print(f"peak memory of the 24 MP {name}: {int(kb) / 1024:.1f} MiB = {int(kb) * 1024 / pb:.2f} x the picture's {pb} bytes")
PY
