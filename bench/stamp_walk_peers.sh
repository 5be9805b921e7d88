#!/usr/bin/env bash
# `lumastamp stamp --recursive` over a tree of small JPEGs against the same
# files named on the command line: the walk, the output folders and the
# per-file names must cost nothing next to the stamping itself.
#   FILES=10000 FOLDERS=100 RUNS=3 LUMASTAMP=build/release/lumastamp bash bench/stamp_walk_peers.sh
set -euo pipefail

FILES=${FILES:-10000}
FOLDERS=${FOLDERS:-100}
RUNS=${RUNS:-3}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
LUMASTAMP=${LUMASTAMP:-$ROOT/build/release/lumastamp}
export QT_QPA_PLATFORM=offscreen

[ -x "$LUMASTAMP" ] || { echo "no lumastamp at $LUMASTAMP (set LUMASTAMP=path)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

/usr/bin/python3 - "$work/one.jpg" <<'PY'
import sys
from PIL import Image, ImageDraw
im = Image.new("RGB", (320, 240), (70, 110, 150))
d = ImageDraw.Draw(im)
for i in range(0, 320, 8):
    d.line((i, 0, 320 - i, 240), fill=(i % 256, 90, 200 - i % 120))
im.save(sys.argv[1], quality=90)
PY

per=$(( (FILES + FOLDERS - 1) / FOLDERS ))
n=0
for ((f = 0; f < FOLDERS && n < FILES; f++)); do
  mkdir -p "$work/tree/d$f"
  for ((i = 0; i < per && n < FILES; i++, n++)); do cp "$work/one.jpg" "$work/tree/d$f/p$n.jpg"; done
done
# The same files as one argument list for one process (names are unique
# across folders; xargs -s lifts its 128 KiB default so it does not split).
list=$(find "$work/tree" -name '*.jpg' | sort)
printf '%s\n' $list > "$work/list.txt"
echo "$n files of 320 x 240 in $FOLDERS folders; $(nproc) cores; $RUNS runs"

opts=(--position bottom-right --size 6% --text "(c) {year} {author|Studio X}")
walk_cmd="$LUMASTAMP stamp -r $work/tree --out-dir $work/out ${opts[*]@Q}"
list_cmd="xargs -s 2000000 -a $work/list.txt $LUMASTAMP stamp --out-dir $work/out ${opts[*]@Q}"

if command -v hyperfine >/dev/null; then
  hyperfine --runs "$RUNS" --prepare "rm -rf $work/out" --export-json "$work/times.json" \
    -n recursive "$walk_cmd" -n "file list" "$list_cmd"
  /usr/bin/python3 - "$work/times.json" "$n" <<'PY'
import json, sys
r = {x["command"]: x["mean"] for x in json.load(open(sys.argv[1]))["results"]}
n = int(sys.argv[2])
walk, listed = r["recursive"], r["file list"]
print(f"rate: recursive {n / walk:.0f} files/s, file list {n / listed:.0f} files/s; "
      f"recursive / file list rate = {listed / walk:.3f}")
PY
else
  for name in recursive list; do
    cmd=$walk_cmd; [ "$name" = list ] && cmd=$list_cmd
    best=
    for ((r = 0; r < RUNS; r++)); do
      rm -rf "$work/out"
      s=$(date +%s.%N); eval "$cmd" >/dev/null 2>&1; e=$(date +%s.%N)
      t=$(echo "$e - $s" | bc); best=${best:-$t}
      (( $(echo "$t < $best" | bc) )) && best=$t
    done
    echo "$name: best of $RUNS ${best}s ($(echo "$n / $best" | bc) files/s)"
  done
fi
