#!/usr/bin/env bash
# The 24-megapixel stamp from PNG and BMP sources, with and without the
# frame: wall time (medians of interleaved rounds) and peak resident memory
# (/usr/bin/time) of this build against BASELINE, another build of the
# program (say, one from before a change), in the same run. The sources are
# the real photograph of `../shared/bench/make_data.sh`, converted by this
# build. Prints the medians, their ratio and the peak memory as a share of
# the picture's 72 MB.
#
# Environment: LUMASTAMP (default build/release/lumastamp), BASELINE
# (required), DATA (default /tmp/benchdata, made when missing), RUNS
# (default 10).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

lumastamp=$(realpath "${LUMASTAMP:-build/release/lumastamp}")
baseline=$(realpath "${BASELINE:?BASELINE: another build of lumastamp to compare with}")
data=${DATA:-/tmp/benchdata}
runs=${RUNS:-10}
text='Copyright © 2026 Lumastamp'
[ -f "$data/photo24.jpg" ] || sh ../shared/bench/make_data.sh "$data"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for ext in png bmp; do
  [ -f "$data/photo24.$ext" ] || "$lumastamp" convert "$data/photo24.jpg" "$data/photo24.$ext" >/dev/null
done

pixels=$((6000 * 4000 * 3))
printf '%-22s %10s %10s %7s %12s %12s\n' source "this (s)" "base (s)" ratio "this peak" "base peak"
for ext in png bmp; do
  for frame in "" "--frame"; do
    src=$data/photo24.$ext
    # Each round runs both builds, the order alternating, so that a slow
    # moment of the machine falls on both.
    read -r mine base < <(/usr/bin/python3 - "$runs" "$lumastamp" "$baseline" "$src" "$work/out.$ext" "$text" $frame <<'PY'
import statistics, subprocess, sys, time
runs, programs, rest = int(sys.argv[1]), sys.argv[2:4], sys.argv[4:]
source, out, text, extra = rest[0], rest[1], rest[2], rest[3:]
times = [[], []]
for round in range(runs):
    for i in (0, 1) if round % 2 == 0 else (1, 0):
        start = time.perf_counter()
        subprocess.run([programs[i], "stamp", source, "-o", out, "--overwrite", "--text", text, *extra],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        times[i].append(time.perf_counter() - start)
print(statistics.median(times[0]), statistics.median(times[1]))
PY
)
    peak() { /usr/bin/time -f %M "$1" stamp "$src" -o "$work/out.$ext" --overwrite --text "$text" $frame 2>&1 >/dev/null | tail -1; }
    minePeak=$(peak "$lumastamp")
    basePeak=$(peak "$baseline")
    printf '%-22s %10.3f %10.3f %7.2f %6.1f MiB %.2fx %6.1f MiB %.2fx\n' "photo24.$ext $frame" "$mine" "$base" \
      "$(echo "$mine / $base" | bc -l)" "$(echo "$minePeak / 1024" | bc -l)" "$(echo "$minePeak * 1024 / $pixels" | bc -l)" \
      "$(echo "$basePeak / 1024" | bc -l)" "$(echo "$basePeak * 1024 / $pixels" | bc -l)"
  done
done
