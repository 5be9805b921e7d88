#!/usr/bin/env bash
# Whole-command timings of `lumastamp convert` against ImageMagick,
# GraphicsMagick (when installed) and Pillow, measured side by side in one run
# on a generated 24-megapixel picture, plus the peak memory of each plain
# BMP -> BMP copy, and PNG and lossless JPEG 2000 saves (with file sizes) and
# loads against ImageMagick and Pillow. Prints ratios, never bare times alone: the machine varies,
# the ratios much less.
#
# Environment: LUMASTAMP (program, default build/release/lumastamp, built when
# missing), RUNS (timed runs per command, default 5), WIDTH and HEIGHT
# (default 6000 x 4000).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

lumastamp=${LUMASTAMP:-build/release/lumastamp}
runs=${RUNS:-5}
width=${WIDTH:-6000}
height=${HEIGHT:-4000}
python=/usr/bin/python3

if [ ! -x "$lumastamp" ]; then
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
  cmake --build build/release --target lumastamp
  lumastamp=build/release/lumastamp
fi
lumastamp=$(realpath "$lumastamp")

# The real ImageMagick, not a wrapper that may stand earlier on PATH.
magick=/usr/bin/convert
[ -x "$magick" ] || magick=$(command -v convert || true)
[ -n "$magick" ] || { echo "peers: ImageMagick's convert is required" >&2; exit 1; }
gm=$(command -v gm || true)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
input=$work/input.bmp

# A smooth gradient with a wave and noise: no run of equal pixels for a
# quantizer to shortcut, yet a picture a palette can approximate.
"$python" - "$width" "$height" "$input" <<'PY'
import sys
import numpy as np
from PIL import Image
w, h, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
rng = np.random.default_rng(1)
x = np.linspace(0, 1, w, dtype=np.float32)[None, :]
y = np.linspace(0, 1, h, dtype=np.float32)[:, None]
planes = (lambda: 255 * x + 0 * y, lambda: 255 * y + 0 * x,
          lambda: 127.5 + 127.5 * np.sin(6.2832 * (3 * x + 2 * y)))
out = np.empty((h, w, 3), np.uint8)
for channel, plane in enumerate(planes):
    noisy = plane() + 6 * rng.standard_normal((h, w), dtype=np.float32)
    out[..., channel] = np.clip(noisy, 0, 255).astype(np.uint8)
Image.fromarray(out, "RGB").save(path)
PY
picture_bytes=$((width * height * 3))

q() { printf '%q' "$1"; }
pillow_copy="$python -c 'import sys; from PIL import Image; Image.open(sys.argv[1]).save(sys.argv[2])'"
pillow_quantize="$python -c 'import sys; from PIL import Image; Image.open(sys.argv[1]).quantize(256).save(sys.argv[2])'"

# Each group: name|command lines; the first is ours and the reference.
copy_names=(lumastamp imagemagick)
copy_commands=("$(q "$lumastamp") convert $(q "$input") $(q "$work/ls.bmp")"
               "$(q "$magick") $(q "$input") $(q "$work/im.bmp")")
palette_names=(lumastamp imagemagick)
palette_commands=("$(q "$lumastamp") convert $(q "$input") $(q "$work/ls8.bmp") --param BitsPerSample=8 --param SamplesPerPixel=1"
                  "$(q "$magick") $(q "$input") -colors 256 -type Palette BMP3:$(q "$work/im8.bmp")")
if [ -n "$gm" ]; then
  copy_names+=(graphicsmagick)
  copy_commands+=("$(q "$gm") convert $(q "$input") $(q "$work/gm.bmp")")
  palette_names+=(graphicsmagick)
  palette_commands+=("$(q "$gm") convert $(q "$input") -colors 256 -type Palette BMP3:$(q "$work/gm8.bmp")")
fi
copy_names+=(pillow)
copy_commands+=("$pillow_copy $(q "$input") $(q "$work/pil.bmp")")
palette_names+=(pillow)
palette_commands+=("$pillow_quantize $(q "$input") $(q "$work/pil8.bmp")")

# PNG at the default settings and lossless JPEG 2000, saved from the BMP and
# loaded into a BMP. Pillow saves PNG at its defaults and JPEG 2000 losslessly.
"$python" -c 'import sys; from PIL import Image
im = Image.open(sys.argv[1]); im.save(sys.argv[2]); im.save(sys.argv[3], irreversible=False)' \
  "$input" "$work/input.png" "$work/input.jp2"
for kind in png jp2; do
  declare -a "${kind}_save_names=(lumastamp imagemagick pillow)" "${kind}_load_names=(lumastamp imagemagick pillow)"
  declare -n save_commands=${kind}_save_commands load_commands=${kind}_load_commands
  save_commands=("$(q "$lumastamp") convert $(q "$input") $(q "$work/ls.$kind")"
                 "$(q "$magick") $(q "$input") $(q "$work/im.$kind")"
                 "$pillow_copy $(q "$input") $(q "$work/pil.$kind")")
  load_commands=("$(q "$lumastamp") convert $(q "$work/input.$kind") $(q "$work/ls_$kind.bmp")"
                 "$(q "$magick") $(q "$work/input.$kind") $(q "$work/im_$kind.bmp")"
                 "$pillow_copy $(q "$work/input.$kind") $(q "$work/pil_$kind.bmp")")
  unset -n save_commands load_commands
done
pillow_copy_jp2="$python -c 'import sys; from PIL import Image; Image.open(sys.argv[1]).save(sys.argv[2], irreversible=False)'"
jp2_save_commands[2]="$pillow_copy_jp2 $(q "$input") $(q "$work/pil.jp2")"

# Writes {"results": [{"command": name, "mean": seconds}, ...]} to $1.
time_group() {
  local json=$1 names_var=$2 commands_var=$3
  local -n names=$names_var commands=$commands_var
  if command -v hyperfine >/dev/null; then
    local args=()
    for i in "${!names[@]}"; do args+=(-n "${names[$i]}" "${commands[$i]}"); done
    hyperfine --style basic --warmup 1 --runs "$runs" --export-json "$json" "${args[@]}" >&2
  else
    local entries=()
    for i in "${!names[@]}"; do
      bash -c "${commands[$i]}"  # warm-up
      local start end
      start=$(date +%s%N)
      for ((r = 0; r < runs; r++)); do bash -c "${commands[$i]}"; done
      end=$(date +%s%N)
      entries+=("{\"command\": \"${names[$i]}\", \"mean\": $(((end - start) / runs)).0e-9}")
    done
    (IFS=,; echo "{\"results\": [${entries[*]}]}") >"$json"
  fi
}

# Peak resident memory in kilobytes of one run of a command.
peak_kb() {
  if [ -x /usr/bin/time ]; then
    /usr/bin/time -v bash -c "$1" 2>&1 >/dev/null | awk -F': ' '/Maximum resident set size/ {print $2}'
  else
    "$python" -c 'import resource, subprocess, sys
subprocess.run(["bash", "-c", sys.argv[1]], check=True, stdout=subprocess.DEVNULL)
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)' "$1"
  fi
}

echo "peers: ${width} x ${height} picture ($picture_bytes bytes of pixels), $runs runs per command" >&2
time_group "$work/copy.json" copy_names copy_commands
time_group "$work/palette.json" palette_names palette_commands
for group in png_save png_load jp2_save jp2_load; do
  time_group "$work/$group.json" "${group}_names" "${group}_commands"
done
sizes=$work/sizes.txt
for tool in ls im pil; do
  for kind in png jp2; do echo "$tool.$kind $(stat -c %s "$work/$tool.$kind")" >>"$sizes"; done
done

memory=$work/memory.txt
: >"$memory"
for i in "${!copy_names[@]}"; do
  echo "${copy_names[$i]} $(peak_kb "${copy_commands[$i]}")" >>"$memory"
done

"$python" - "$work/copy.json" "$work/palette.json" "$memory" "$picture_bytes" "$width" "$height" "$work" <<'PY'
import json, sys
copy_json, palette_json, memory_path, picture_bytes, width, height, work = sys.argv[1:]
picture_bytes = int(picture_bytes)
memory = dict(line.split() for line in open(memory_path) if line.strip())

def table(title, path, with_memory):
    results = json.load(open(path))["results"]
    ours = next(r["mean"] for r in results if r["command"] == "lumastamp")
    print(f"\n{title}, {width} x {height}")
    header = f"  {'tool':<15}{'mean s':>9}{'peer/ours':>11}"
    if with_memory:
        header += f"{'peak MiB':>10}{'peak/pixels':>13}"
    print(header)
    for r in results:
        line = f"  {r['command']:<15}{r['mean']:>9.3f}{r['mean'] / ours:>11.2f}"
        if with_memory:
            kb = int(memory[r["command"]])
            line += f"{kb / 1024:>10.1f}{kb * 1024 / picture_bytes:>13.2f}"
        print(line)

table("BMP -> BMP (24-bit copy)", copy_json, True)
table("24-bit -> 8-bit palette BMP", palette_json, False)
sizes = dict(line.split() for line in open(f"{work}/sizes.txt") if line.strip())
for kind, title in (("png", "PNG, default settings"), ("jp2", "JPEG 2000, lossless")):
    table(f"BMP -> {title}", f"{work}/{kind}_save.json", False)
    ours = int(sizes[f"ls.{kind}"])
    print("  file size / ours: " + ", ".join(f"{tool} {int(sizes[f'{key}.{kind}']) / ours:.3f}"
                                             for tool, key in (("imagemagick", "im"), ("pillow", "pil"))))
    table(f"{title} -> BMP", f"{work}/{kind}_load.json", False)
print("\npeer/ours above 1: lumastamp is faster; peak/pixels: peak memory over the "
      "picture's 24-bit pixel bytes.")
PY
