#!/usr/bin/env bash
# Writes the seeds of the WebP, AVIF/HEIC and camera RAW harnesses with the
# libraries' own tools (webp, libheif-examples, libraw-bin): small pictures of
# every kind the readers take. Run from this folder; the files are kept in git.
set -euo pipefail
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
py=/usr/bin/python3

$py - "$tmp" <<'PY'
import sys
from PIL import Image
d = sys.argv[1]
im = Image.new('RGBA', (24, 16))
for y in range(16):
    for x in range(24):
        im.putpixel((x, y), (x * 10, y * 15, 128, 255 if x < 16 else 60))
im.save(d + '/rgba.png')
im.convert('RGB').save(d + '/rgb.png')
for i, c in enumerate([(255, 0, 0), (0, 255, 0), (0, 0, 255)]):
    Image.new('RGB', (12, 8), c).save(d + '/f%d.png' % i)
PY

mkdir -p webp
cwebp -quiet -q 50 "$tmp/rgb.png" -o webp/lossy.webp
cwebp -quiet -q 50 "$tmp/rgba.png" -o webp/lossy-alpha.webp
cwebp -quiet -lossless "$tmp/rgba.png" -o webp/lossless-alpha.webp
img2webp -lossy "$tmp/f0.png" "$tmp/f1.png" "$tmp/f2.png" -o webp/animated.webp
printf 'Exif\0\0II*\0\10\0\0\0\0\0\0\0\0\0' > "$tmp/exif"
printf '<x:xmpmeta/>' > "$tmp/xmp"
webpmux -set exif "$tmp/exif" webp/lossy.webp -o "$tmp/meta.webp"
webpmux -set xmp "$tmp/xmp" "$tmp/meta.webp" -o webp/lossy-metadata.webp

mkdir -p heif
convert "$tmp/rgba.png" -depth 16 "PNG64:$tmp/rgba16.png"
heif-enc -A -q 30 "$tmp/rgb.png" -o heif/rgb.avif >/dev/null
heif-enc -A -q 30 "$tmp/rgba.png" -o heif/rgba.avif >/dev/null
heif-enc -A -q 30 -b 12 -p chroma=444 "$tmp/rgba16.png" -o heif/rgba-12bit.avif >/dev/null
heif-enc -q 30 "$tmp/rgb.png" -o heif/rgb.heic >/dev/null
heif-enc -q 30 -b 10 "$tmp/rgba16.png" -o heif/rgba-10bit.heic >/dev/null

# No camera's files: small DNGs from the test generator, developed by LibRaw
# (sensor data) or taken from their preview.
mkdir -p raw
dng=../../tests/formats/raw/make_dng.py
$py $dng raw/sensor.dng 16 12 --orientation 6
$py $dng raw/preview.dng 16 12 --preview --copyright '(c) seed'
$py $dng raw/small-preview.dng 32 24 --small-preview
