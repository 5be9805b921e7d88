#!/usr/bin/env bash
# WebP, AVIF, HEIC and the camera RAW preview through `lumastamp convert`
# against the libraries' own tools (dwebp/cwebp, heif-convert/heif-enc,
# LibRaw's simple_dcraw -e with djpeg) and ImageMagick where it reads and writes
# the format, on the photographs of /work/shared/bench/make_data.sh. The
# tools make the source files. Commands run in interleaved rounds (every
# command once per round, in turn), and each command's median over the
# rounds is compared: tool median / our median (above 1: we are faster).
#
# Environment: LUMASTAMP (program, default build/release/lumastamp), DATA
# (make_data.sh's folder, default /tmp/benchdata), ROUNDS (default 5),
# READ_PHOTO (default photo24.jpg: 6000 x 4000) for the reads and
# WRITE_PHOTO (default photo2.jpg: 1728 x 1152) for the encodes, which take
# tens of seconds a run at 24 MP.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

lumastamp=$(realpath "${LUMASTAMP:-build/release/lumastamp}")
data=${DATA:-/tmp/benchdata}
rounds=${ROUNDS:-5}
read_photo=$data/${READ_PHOTO:-photo24.jpg}
write_photo=$data/${WRITE_PHOTO:-photo2.jpg}
python=/usr/bin/python3
[ -x "$lumastamp" ] || { echo "newformat_peers: no program at $lumastamp (set LUMASTAMP)" >&2; exit 1; }
[ -f "$read_photo" ] && [ -f "$write_photo" ] ||
  { echo "newformat_peers: run sh /work/shared/bench/make_data.sh $data 10 first" >&2; exit 1; }
for tool in dwebp cwebp heif-convert heif-enc simple_dcraw djpeg convert; do
  command -v "$tool" >/dev/null || { echo "newformat_peers: $tool is required" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Sources: uncompressed pictures for the encoders (BMP for us and
# ImageMagick, PPM for cwebp, which reads no BMP; PNG at zlib level 1 for
# heif-enc, which reads neither), and the compressed files made by the tools.
djpeg -bmp "$read_photo" >"$work/read.bmp"
djpeg -pnm "$read_photo" >"$work/read.ppm"
"$python" -c "import sys; from PIL import Image; Image.open(sys.argv[1]).save(sys.argv[2], compress_level=1)" \
  "$work/read.bmp" "$work/read.png"
djpeg -bmp "$write_photo" >"$work/write.bmp"
djpeg -pnm "$write_photo" >"$work/write.ppm"
"$python" -c "import sys; from PIL import Image; Image.open(sys.argv[1]).save(sys.argv[2], compress_level=1)" \
  "$work/write.bmp" "$work/write.png"
cwebp -quiet -q 90 "$work/read.ppm" -o "$work/in.webp"
heif-enc -A -q 60 "$work/read.png" -o "$work/in.avif" >/dev/null
heif-enc -q 60 "$work/read.png" -o "$work/in.heic" >/dev/null
# A DNG as cameras write them: the photograph as its full-size JPEG preview,
# a sensor picture of the same size beside it.
"$python" - "$read_photo" "$work/in.dng" <<'PY'
import sys
sys.path.insert(0, "tests/formats/raw")
from PIL import Image
import make_dng
jpeg = open(sys.argv[1], "rb").read()
width, height = Image.open(sys.argv[1]).size
make_dng.bayer = lambda w, h: bytes(2 * w * h)
make_dng.preview_jpeg = lambda w, h: jpeg
open(sys.argv[2], "wb").write(make_dng.build(width, height, 1, 1, ""))
PY

q() { printf '%q' "$1"; }
ls=$(q "$lumastamp")
w=$(q "$work")
cases="$work/cases.tsv"
# case <tab> command name <tab> command; ours first in each case.
{
  printf '%s\t%s\t%s\n' "WebP read" lumastamp "$ls convert $w/in.webp $w/o_webp.bmp"
  printf '%s\t%s\t%s\n' "WebP read" dwebp "dwebp -quiet $w/in.webp -bmp -o $w/t_webp.bmp"
  printf '%s\t%s\t%s\n' "WebP read" imagemagick "convert $w/in.webp $w/m_webp.bmp"
  printf '%s\t%s\t%s\n' "WebP write q90 m4" lumastamp "$ls convert $w/write.bmp $w/o.webp --param WebpQuality=90 --param WebpMethod=4"
  printf '%s\t%s\t%s\n' "WebP write q90 m4" cwebp "cwebp -quiet -q 90 -m 4 $w/write.ppm -o $w/t.webp"
  printf '%s\t%s\t%s\n' "WebP write q90 m4" imagemagick "convert $w/write.bmp -quality 90 -define webp:method=4 $w/m.webp"
  printf '%s\t%s\t%s\n' "AVIF read" lumastamp "$ls convert $w/in.avif $w/o_avif.bmp"
  printf '%s\t%s\t%s\n' "AVIF read" heif-convert "heif-convert $w/in.avif $w/t_avif.y4m >/dev/null"
  printf '%s\t%s\t%s\n' "AVIF read" imagemagick "convert $w/in.avif $w/m_avif.bmp"
  printf '%s\t%s\t%s\n' "AVIF write q60 speed 6" lumastamp "$ls convert $w/write.png $w/o.avif --param HeifQuality=60 --param HeifSpeed=6"
  printf '%s\t%s\t%s\n' "AVIF write q60 speed 6" heif-enc "heif-enc -A -q 60 -p speed=6 $w/write.png -o $w/t.avif >/dev/null"
  printf '%s\t%s\t%s\n' "AVIF write q60 speed 6" imagemagick "convert $w/write.png -quality 60 -define heic:speed=6 $w/m.avif"
  printf '%s\t%s\t%s\n' "HEIC read" lumastamp "$ls convert $w/in.heic $w/o_heic.bmp"
  printf '%s\t%s\t%s\n' "HEIC read" heif-convert "heif-convert $w/in.heic $w/t_heic.y4m >/dev/null"
  printf '%s\t%s\t%s\n' "HEIC read" imagemagick "convert $w/in.heic $w/m_heic.bmp"
  printf '%s\t%s\t%s\n' "RAW preview read" lumastamp "$ls convert $w/in.dng $w/o_dng.bmp"
  printf '%s\t%s\t%s\n' "RAW preview read" "simple_dcraw -e + djpeg" "simple_dcraw -e $w/in.dng && djpeg -bmp $w/in.dng.thumb.jpg >$w/t_dng.bmp"
} >"$cases"

echo "newformat_peers: reads of $(basename "$read_photo"), writes of $(basename "$write_photo"), $rounds rounds"
echo "newformat_peers: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
echo "newformat_peers: load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
"$python" - "$cases" "$rounds" <<'PY'
import statistics, subprocess, sys, time
rows = [line.rstrip("\n").split("\t") for line in open(sys.argv[1])]
rounds = int(sys.argv[2])
times = {(case, name): [] for case, name, _ in rows}
for r in range(rounds):
    for case, name, command in rows:
        start = time.perf_counter()
        subprocess.run(command, shell=True, check=True, stdout=subprocess.DEVNULL)
        times[(case, name)].append(time.perf_counter() - start)
print(f"\n| case | command | median s | tool / ours |\n|---|---|---|---|")
ours = {}
for case, name, _ in rows:
    median = statistics.median(times[(case, name)])
    if name == "lumastamp":
        ours[case] = median
    ratio = "" if name == "lumastamp" else f"{median / ours[case]:.2f}"
    print(f"| {case} | {name} | {median:.3f} | {ratio} |")
PY
echo "newformat_peers: load average after the timings: $(cut -d' ' -f1-3 /proc/loadavg)"
ls -l "$work"/o.webp "$work"/t.webp "$work"/m.webp "$work"/o.avif "$work"/t.avif "$work"/m.avif |
  awk '{print "newformat_peers: size " $5 " " $NF}'
