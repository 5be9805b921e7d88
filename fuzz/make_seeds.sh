#!/bin/sh
# Seeds written by other programs, one folder per harness: fuzz/make_seeds.sh OUT_DIR
# Files our own writers and fixtures make reach only the code paths we thought of;
# libtiff's tools, ImageMagick, GraphicsMagick, Pillow, OpenJPEG and cjpeg each lay
# out their files in their own way (strip sizes, tiling, planar data, predictors,
# progressive scans, restart intervals, code-block orders). Small pictures keep every
# seed under the harnesses' input size. A tool that is missing or refuses an option
# only leaves its files out.
set -u
OUT=${1:?usage: make_seeds.sh OUT_DIR}
HERE=$(cd "$(dirname "$0")" && pwd)
PY=${PY:-/usr/bin/python3}
SOURCE=$HERE/../samples/chelsea.png
mkdir -p "$OUT"
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
for d in bmp ico pcx gif tiff jpeg png jpeg2000 dicom; do mkdir -p "$OUT/$d"; done

# Small colour, grey and bilevel bases, written by ImageMagick.
convert "$SOURCE" -resize 64x48! "$WORK/rgb.ppm" 2>/dev/null || exit 0
convert "$WORK/rgb.ppm" -colorspace Gray "$WORK/grey.pgm"
convert "$WORK/rgb.ppm" -colorspace Gray -threshold 50% "$WORK/bw.pbm"
convert "$WORK/rgb.ppm" -alpha set -channel A -fx 'i/w' "$WORK/rgba.png"

quiet() { "$@" >/dev/null 2>&1 || true; }

# libtiff: every compression, predictor, tiling and planar layout tiffcp writes.
convert "$WORK/rgb.ppm" -compress none "$WORK/base.tif"
convert "$WORK/grey.pgm" -compress none "$WORK/grey.tif"
convert "$WORK/bw.pbm" -compress none "$WORK/bw.tif"
convert "$WORK/rgba.png" -compress none "$WORK/rgba.tif"
for source in base grey rgba; do
  for c in none lzw lzw:2 zip zip:2 packbits jpeg; do
    name=$(echo "$c" | tr ':' '-')
    quiet tiffcp -c "$c" "$WORK/$source.tif" "$OUT/tiff/tiffcp-$source-$name.tif"
    quiet tiffcp -c "$c" -t -w 16 -l 16 "$WORK/$source.tif" "$OUT/tiff/tiffcp-$source-$name-tiled.tif"
    # Separate planes and short strips matter where there are several samples.
    [ "$source" = grey ] && continue
    quiet tiffcp -c "$c" -p separate "$WORK/$source.tif" "$OUT/tiff/tiffcp-$source-$name-planar.tif"
    quiet tiffcp -c "$c" -r 5 "$WORK/$source.tif" "$OUT/tiff/tiffcp-$source-$name-strips5.tif"
  done
done
for c in g3 g3:2d g4 packbits lzw; do
  quiet tiffcp -c "$c" "$WORK/bw.tif" "$OUT/tiff/tiffcp-bw-$(echo "$c" | tr ':' '-').tif"
done
quiet tiffcp -B "$WORK/base.tif" "$OUT/tiff/tiffcp-bigendian.tif"
quiet tiffcp -8 "$WORK/base.tif" "$OUT/tiff/tiffcp-bigtiff.tif"

# ImageMagick and GraphicsMagick: every format they write that we read
# (GraphicsMagick for colour and bilevel pictures only: its other files differ
# little from ImageMagick's).
for tool in "convert" "gm convert"; do
  tag=$(echo "$tool" | cut -d' ' -f1)
  sources="rgb.ppm grey.pgm bw.pbm rgba.png"
  [ "$tag" = gm ] && sources="rgb.ppm bw.pbm"
  for source in $sources; do
    base=${source%.*}
    quiet $tool "$WORK/$source" "$OUT/bmp/$tag-$base.bmp"
    quiet $tool "$WORK/$source" -compress RLE -colors 16 "$OUT/bmp/$tag-$base-rle4.bmp"
    quiet $tool "$WORK/$source" -compress RLE -colors 200 "$OUT/bmp/$tag-$base-rle8.bmp"
    quiet $tool "$WORK/$source" "BMP2:$OUT/bmp/$tag-$base-v2.bmp"
    quiet $tool "$WORK/$source" "BMP3:$OUT/bmp/$tag-$base-v3.bmp"
    quiet $tool "$WORK/$source" "$OUT/pcx/$tag-$base.pcx"
    quiet $tool "$WORK/$source" -colors 16 "$OUT/pcx/$tag-$base-16.pcx"
    quiet $tool "$WORK/$source" "$OUT/gif/$tag-$base.gif"
    quiet $tool "$WORK/$source" -interlace GIF "$OUT/gif/$tag-$base-interlaced.gif"
    quiet $tool "$WORK/$source" "$OUT/ico/$tag-$base.ico"
    quiet $tool "$WORK/$source" "$OUT/png/$tag-$base.png"
    quiet $tool "$WORK/$source" -interlace PNG "$OUT/png/$tag-$base-interlaced.png"
    quiet $tool "$WORK/$source" -depth 16 "$OUT/png/$tag-$base-16.png"
    quiet $tool "$WORK/$source" -colors 8 "PNG8:$OUT/png/$tag-$base-palette.png"
    quiet $tool "$WORK/$source" -compress JPEG "$OUT/tiff/$tag-$base-jpeg.tif"
    quiet $tool "$WORK/$source" -compress LZW "$OUT/tiff/$tag-$base-lzw.tif"
    quiet $tool "$WORK/$source" -quality 80 "$OUT/jpeg/$tag-$base.jpg"
    quiet $tool "$WORK/$source" "$OUT/jpeg2000/$tag-$base.jp2"
    quiet $tool "$WORK/$source" "$OUT/jpeg2000/$tag-$base.j2k"
  done
  quiet $tool "$WORK/rgb.ppm" "$WORK/grey.pgm" -delay 10 -loop 0 "$OUT/gif/$tag-animated.gif"
  quiet $tool "$WORK/rgb.ppm" -resize 16x16! "$WORK/rgb.ppm" -resize 32x32! "$OUT/ico/$tag-two.ico"
done

# cjpeg: progressive, arithmetic, restart intervals, sampling, greyscale.
for options in "" "-progressive" "-arithmetic" "-restart 1" "-restart 1B" "-optimize" "-sample 1x1" \
               "-sample 2x1" "-grayscale" "-quality 5" "-progressive -arithmetic" "-dct float -smooth 20"; do
  name=$(echo "cjpeg$options" | tr ' ' '_')
  quiet cjpeg $options -outfile "$OUT/jpeg/$name.jpg" "$WORK/rgb.ppm"
done
quiet cjpeg -outfile "$OUT/jpeg/cjpeg-grey.jpg" "$WORK/grey.pgm"

# OpenJPEG: rates, resolutions, progression orders, tiles, precincts, the irreversible wavelet.
convert "$WORK/rgb.ppm" "$WORK/rgb.bmp"
for options in "" "-r 20" "-r 40,20,10" "-n 2" "-p RPCL" "-p CPRL" "-t 16,16" "-c [32,32]" "-I" "-SOP -EPH" \
               "-M 63" "-b 16,16"; do
  name=$(echo "opj$options" | tr -d '[],' | tr ' ' '_')
  quiet opj_compress -i "$WORK/rgb.bmp" -o "$OUT/jpeg2000/$name.jp2" $options
  quiet opj_compress -i "$WORK/rgb.bmp" -o "$OUT/jpeg2000/$name.j2k" $options
done

# Pillow: its own writers of each format, and DICOM through pydicom when present.
"$PY" - "$WORK/rgb.ppm" "$OUT" <<'EOF' >/dev/null 2>&1 || true
import sys
from PIL import Image
rgb = Image.open(sys.argv[1]).convert("RGB")
out = sys.argv[2]
grey, pal, bw = rgb.convert("L"), rgb.convert("P"), rgb.convert("1")
for name, im in (("rgb", rgb), ("grey", grey), ("palette", pal), ("bw", bw)):
    for fmt, ext, folder in (("BMP", "bmp", "bmp"), ("PCX", "pcx", "pcx"), ("GIF", "gif", "gif"),
                             ("PNG", "png", "png"), ("ICO", "ico", "ico"), ("TIFF", "tif", "tiff")):
        try:
            im.save(f"{out}/{folder}/pillow-{name}.{ext}", fmt)
        except Exception:
            pass
for compression in ("tiff_lzw", "tiff_adobe_deflate", "packbits", "jpeg", "tiff_deflate"):
    try:
        rgb.save(f"{out}/tiff/pillow-{compression}.tif", compression=compression)
    except Exception:
        pass
for compression in ("group3", "group4", "tiff_ccitt"):
    try:
        bw.save(f"{out}/tiff/pillow-bw-{compression}.tif", compression=compression)
    except Exception:
        pass
rgb.save(f"{out}/jpeg/pillow-progressive.jpg", progressive=True, quality=70)
rgb.save(f"{out}/jpeg/pillow-444.jpg", subsampling=0)
rgb.save(f"{out}/png/pillow-optimized.png", optimize=True)
try:
    grey.convert("I").point(lambda v: v * 256).convert("I;16").save(f"{out}/png/pillow-grey16.png")
except Exception:
    pass
rgb.save(f"{out}/gif/pillow-animated.gif", save_all=True, append_images=[grey.convert("RGB"), pal.convert("RGB")],
         duration=50, loop=0)
try:
    import numpy as np
    from pydicom.dataset import FileDataset, FileMetaDataset
    from pydicom.uid import ExplicitVRLittleEndian, ImplicitVRLittleEndian, generate_uid
    for syntax, name in ((ExplicitVRLittleEndian, "explicit"), (ImplicitVRLittleEndian, "implicit")):
        meta = FileMetaDataset()
        meta.TransferSyntaxUID = syntax
        meta.MediaStorageSOPClassUID = "1.2.840.10008.5.1.4.1.1.7"
        meta.MediaStorageSOPInstanceUID = generate_uid()
        ds = FileDataset(None, {}, file_meta=meta, preamble=b"\0" * 128)
        ds.is_little_endian, ds.is_implicit_VR = True, syntax == ImplicitVRLittleEndian
        ds.Rows, ds.Columns = grey.height, grey.width
        ds.SamplesPerPixel, ds.PhotometricInterpretation = 1, "MONOCHROME2"
        ds.BitsAllocated, ds.BitsStored, ds.HighBit, ds.PixelRepresentation = 16, 12, 11, 0
        ds.PixelData = (np.asarray(grey, dtype=np.uint16) * 16).tobytes()
        ds.save_as(f"{out}/dicom/pydicom-{name}.dcm", write_like_original=False)
except Exception:
    pass
EOF

# Nothing larger than the harnesses take.
find "$OUT" -type f -size +256k -delete
find "$OUT" -type f | wc -l | sed 's/$/ seeds written by other programs/'
