#!/usr/bin/env python3
"""What a convert or a stamp keeps, row by row.

Each row is a source kind, a target format and a command; it names what
must be kept, what must come out reduced because the target cannot hold it,
and checks both with independent tools: ImageMagick for JPEG quality,
sampling and bit depth, Pillow and ImageMagick for 16-bit pixels, exiftool
for metadata (`exiftool -a -G1 -s` before and after, which must agree but
for the groups a rewrite always changes).

  preservation_table.py --program BIN --samples DIR --corpus DIR

Sources are made here by cjpeg, exiftool and ImageMagick from the bundled
sample picture (and an ICC profile from the corpus), so no row depends on a
file this program wrote.
"""

import argparse
import os
import subprocess
import sys
import tempfile

PYTHON = "/usr/bin/python3"

# Groups every rewrite of a file changes: the file system's view, the
# tool's own summary, values derived from others, the JFIF and Adobe
# segments the JPEG library writes afresh, and the containers' own
# description of the picture (PNG header and density, JPEG 2000 header).
VOLATILE_GROUPS = {"[File]", "[System]", "[ExifTool]", "[Composite]", "[JFIF]", "[Adobe]", "[PNG-pHYs]",
                   "[Jpeg2000]"}
# The PNG header, and what a TIFF's image directory says of its own pixels.
LAYOUT_TAGS = {"[PNG] ImageWidth", "[PNG] ImageHeight", "[PNG] BitDepth", "[PNG] ColorType", "[PNG] Compression",
               "[PNG] Filter", "[PNG] Interlace", "[PNG] BackgroundColor"} | {
    "[IFD0] " + tag for tag in ("ImageWidth", "ImageHeight", "BitsPerSample", "Compression",
                                "PhotometricInterpretation", "StripOffsets", "RowsPerStrip", "StripByteCounts",
                                "SamplesPerPixel", "PlanarConfiguration", "SubfileType", "ExtraSamples", "Predictor")}


def run(args, check=True):
    result = subprocess.run(args, capture_output=True, text=True)
    if check and result.returncode != 0:
        raise RuntimeError(" ".join(args) + ": " + result.stderr.strip())
    return result


def magick(path, fmt):
    return run(["identify", "-format", fmt, path + "[0]"]).stdout.strip()


def metadata(path):
    """exiftool's tags by group, without the groups any rewrite changes."""
    lines = run(["exiftool", "-a", "-G1", "-s", path]).stdout.splitlines()
    tags = set()
    for line in lines:
        group = line.split(" ", 1)[0]
        tag = " ".join(line.split())
        if group not in VOLATILE_GROUPS and tag.split(" :", 1)[0] not in LAYOUT_TAGS:
            tags.add(tag)
    return tags


def samples16(path):
    """Every sample at 16 bits, red, green, blue, alpha, as ImageMagick reads them."""
    return subprocess.run(["convert", path + "[0]", "-depth", "16", "rgba:-"], capture_output=True,
                          check=True).stdout


def top_rows16(path, rows):
    """The first rows at 16 bits: the default notice sits low in the picture."""
    return subprocess.run(["convert", path + "[0]", "-crop", "x%d+0+0" % rows, "-depth", "16", "rgba:-"],
                          capture_output=True, check=True).stdout


EXIF_TAGS = ["-Make=Lumacam", "-Model=LC 1", "-Artist=Somebody", "-DateTimeOriginal=2024:05:06 07:08:09",
             "-ExposureTime=1/125", "-FNumber=5.6", "-ISO=200", "-FocalLength=35", "-ExifVersion=0232",
             "-ComponentsConfiguration#=1 2 3 0", "-CustomRendered#=0", "-ColorSpace#=1",
             "-UserComment=A cat on a chair", "-InteropIndex=R98", "-InteropVersion=0100"]
GPS_TAGS = ["-GPSVersionID=2.3.0.0", "-GPSLatitude=48.8584", "-GPSLatitudeRef=N", "-GPSLongitude=2.2945",
            "-GPSLongitudeRef=E", "-GPSAltitude=35", "-GPSAltitudeRef=0", "-GPSMapDatum=WGS-84",
            "-GPSProcessingMethod=GPS"]


class Sources:
    """The source kinds, made once in a scratch folder."""

    def __init__(self, folder, samples, corpus):
        self.folder = folder
        picture = os.path.join(samples, "chelsea.png")
        ppm = self.path("chelsea.ppm")
        run(["convert", picture, "-resize", "320x", ppm])
        self.files = {}
        self.jpeg("q65-420", ["-quality", "65"], ppm)
        self.jpeg("q96-444", ["-quality", "96", "-sample", "1x1"], ppm)
        # EXIF with and without GPS, XMP, IPTC, written by exiftool.
        # XMP, IPTC and an ICC profile, written by exiftool; the profile is
        # one a camera wrote, taken from the corpus.
        self.jpeg("icc-xmp-iptc", ["-quality", "85"], ppm)
        profile = self.path("profile.icc")
        with open(profile, "wb") as out:
            out.write(subprocess.run(["exiftool", "-b", "-ICC_Profile", os.path.join(corpus, "jpeg", "Canon_40D.jpg")],
                                     capture_output=True, check=True).stdout)
        run(["exiftool", "-q", "-overwrite_original", "-XMP-dc:Title=A cat", "-IPTC:Keywords=cat",
             "-IPTC:By-line=Somebody", "-ICC_Profile<=" + profile, self.files["icc-xmp-iptc"]])
        # EXIF as a camera writes it, with tags the program has no field for
        # (ComponentsConfiguration, CustomRendered, the Interop directory);
        # once without and once with a GPS directory.
        self.jpeg("exif", ["-quality", "85"], ppm)
        run(["exiftool", "-q", "-overwrite_original"] + EXIF_TAGS + [self.files["exif"]])
        self.jpeg("exif-gps", ["-quality", "85"], ppm)
        run(["exiftool", "-q", "-overwrite_original"] + EXIF_TAGS + GPS_TAGS + [self.files["exif-gps"]])
        # Orientation 6 (turned a quarter clockwise) and 2 (mirrored).
        for orientation in (6, 2):
            kind = "orient%d" % orientation
            self.jpeg(kind, ["-quality", "90"], ppm)
            run(["exiftool", "-q", "-overwrite_original", "-Make=Lumacam", "-Orientation#=%d" % orientation,
                 self.files[kind]])
        # A PNG with the three metadata chunks: iCCP, eXIf and XMP in iTXt.
        self.made("png-chunks", "png", [ppm, "-define", "png:exclude-chunk=date,time,gAMA,cHRM,bKGD,tIME"])
        run(["exiftool", "-q", "-overwrite_original", "-ICC_Profile<=" + profile, "-XMP-dc:Title=A cat",
             "-EXIF:Make=Lumacam", "-EXIF:Model=LC 1", "-EXIF:ExposureTime=1/125", "-EXIF:InteropIndex=R98",
             self.files["png-chunks"]])
        # 16-bit pictures with smooth gradients, so that the low bytes matter.
        self.made("png16-grey", "png", ["-size", "160x96", "gradient:black-white", "-depth", "16",
                                        "-colorspace", "Gray"])
        self.made("png16-rgb", "png", ["-size", "160x96", "gradient:#102030-#F0E0D0", "-depth", "16"])
        self.made("png16-rgba", "png", ["-size", "160x96", "gradient:#102030-#F0E0D0", "-depth", "16",
                                        "-alpha", "set", "-channel", "A", "-evaluate", "set", "60%", "+channel"])
        self.made("png16-grey-alpha", "png", ["-size", "160x96", "gradient:black-white", "-colorspace", "Gray",
                                              "-alpha", "set", "-channel", "A", "-evaluate", "set", "60%",
                                              "+channel", "-depth", "16"])
        self.made("tif16-rgb", "tif", ["-size", "160x96", "gradient:#203040-#E0D0C0", "-depth", "16",
                                       "-compress", "none"])
        self.made("tif16-grey", "tif", ["-size", "160x96", "gradient:white-black", "-depth", "16",
                                        "-colorspace", "Gray", "-compress", "none"])
        self.made("tif16-rgba", "tif", ["-size", "160x96", "gradient:#203040-#E0D0C0", "-depth", "16", "-alpha",
                                        "set", "-channel", "A", "-evaluate", "set", "60%", "+channel",
                                        "-compress", "none"])
        self.made("tif16-grey-alpha", "tif", ["-size", "160x96", "gradient:white-black", "-colorspace", "Gray",
                                              "-alpha", "set", "-channel", "A", "-evaluate", "set", "60%",
                                              "+channel", "-depth", "16", "-compress", "none"])

    def path(self, name):
        return os.path.join(self.folder, name)

    def jpeg(self, kind, options, ppm):
        out = self.path(kind + ".jpg")
        run(["cjpeg"] + options + ["-outfile", out, ppm])
        self.files[kind] = out

    def made(self, kind, extension, args):
        out = self.path(kind + "." + extension)
        run(["convert"] + args + [out])
        self.files[kind] = out


# What a row checks. Each returns "" when the output keeps what it must.
def quality_and_sampling_kept(source, output):
    want, got = magick(source, "%Q %[jpeg:sampling-factor]"), magick(output, "%Q %[jpeg:sampling-factor]")
    return "" if want == got else "quality and sampling %s, expected %s" % (got, want)


def metadata_kept(source, output, dropped=()):
    lost, invented = metadata(source) - metadata(output), metadata(output) - metadata(source)
    lost = {t for t in lost if not t.startswith(tuple(dropped))}
    # The JPEG library writes its own density and, on a rewrite, its own
    # encoding facts; the picture's own tags are what must not change.
    ignore = ("[IFD0] XResolution", "[IFD0] YResolution", "[IFD0] ResolutionUnit")
    lost = {t for t in lost if not t.startswith(ignore)}
    invented = {t for t in invented if not t.startswith(ignore)}
    if not lost and not invented:
        return ""
    return "lost %s; invented %s" % (sorted(lost)[:4], sorted(invented)[:4])


def nothing_invented(source, output):
    """For targets that hold no metadata of their own: nothing may appear
    that the source did not have."""
    invented = metadata(output) - metadata(source)
    return "" if not invented else "invented %s" % sorted(invented)[:4]


def orientation(path):
    return run(["exiftool", "-s3", "-n", "-Orientation", path]).stdout.strip()


def viewer_top_third(path):
    """The picture as a viewer shows it (turned by its orientation tag, as
    exiftool reads it), top third."""
    from PIL import Image
    turns = {"2": Image.Transpose.FLIP_LEFT_RIGHT, "3": Image.Transpose.ROTATE_180,
             "4": Image.Transpose.FLIP_TOP_BOTTOM, "5": Image.Transpose.TRANSPOSE, "6": Image.Transpose.ROTATE_270,
             "7": Image.Transpose.TRANSVERSE, "8": Image.Transpose.ROTATE_90}
    with Image.open(path) as im:
        shown = im.convert("RGB")
    # Pillow hands TIFF pictures over already turned by their tag.
    if orientation(path) in turns and not path.endswith(".tif"):
        shown = shown.transpose(turns[orientation(path)])
    return shown.crop((0, 0, shown.width, shown.height // 3))


def shown_alike(source, output):
    want, got = viewer_top_third(source), viewer_top_third(output)
    if want.size != got.size:
        return "shown as %dx%d, the source as %dx%d" % (got.size + want.size)
    from PIL import ImageChops, ImageStat
    mean = sum(ImageStat.Stat(ImageChops.difference(want, got)).mean) / 3
    return "" if mean < 4 else "shown differently from the source (mean difference %.1f)" % mean


def upright_and_orientation_1(source, output):
    value = orientation(output)
    if value not in ("", "1"):
        return "orientation %s where the pixels must be upright" % value
    return shown_alike(source, output)


def tag_and_pixels_kept(source, output):
    if orientation(output) != orientation(source):
        return "orientation %s, the source has %s" % (orientation(output), orientation(source))
    return shown_alike(source, output)


def depth_and_channels_kept(source, output):
    want = magick(source, "%[bit-depth] %[channels]")
    got = magick(output, "%[bit-depth] %[channels]")
    return "" if want == got else "depth and channels %s, expected %s" % (got, want)


def compare16(want, got):
    """Colour samples must agree exactly; alpha is kept at 8 bits (widened
    by 257 when written), so it must agree to within one 8-bit step."""
    if len(want) != len(got):
        return "sizes differ"
    for i in range(0, len(want), 8):
        if want[i:i + 6] != got[i:i + 6]:
            return "16-bit colour samples differ at pixel %d" % (i // 8)
        a, b = int.from_bytes(want[i + 6:i + 8], "big"), int.from_bytes(got[i + 6:i + 8], "big")
        if abs(a - b) > 2 * 257:
            return "alpha %d where the source has %d" % (b, a)
    return ""


def samples_identical(source, output):
    return compare16(samples16(source), samples16(output))


def top_rows_identical(source, output):
    # The notice is drawn low; the top third of the picture is untouched.
    rows = int(magick(source, "%h")) // 3
    return compare16(top_rows16(source, rows), top_rows16(output, rows))


def depth_16_not_palette(source, output):
    got = magick(output, "%[bit-depth] %[channels]")
    return "" if got.startswith("16 ") else "written as %s" % got


def reduced_to_8_bits(source, output):
    got = magick(output, "%[bit-depth]")
    return "" if got == "8" else "depth %s where the target holds 8" % got


# source kind, target extension, command, what must hold (name, check)
ROWS = []
for kind in ("q65-420", "q96-444"):
    for command in ("convert", "full-reencode", "frame"):
        ROWS.append((kind, "jpg", command, [("quality and sampling kept", quality_and_sampling_kept)]))
for command in ("convert", "stamp", "full-reencode", "frame"):
    ROWS.append(("icc-xmp-iptc", "jpg", command, [("ICC, XMP and IPTC kept", metadata_kept)]))
# JPEG, TIFF and PNG hold an EXIF block; JPEG 2000 and BMP are written without one.
for kind in ("exif", "exif-gps"):
    for target in ("jpg", "tif", "png"):
        for command in ("convert", "stamp"):
            ROWS.append((kind, target, command, [("EXIF kept, nothing invented", metadata_kept)]))
    for target in ("jp2", "bmp"):
        ROWS.append((kind, target, "convert", [("nothing invented", nothing_invented)]))
for target in ("png", "jpg", "tif"):
    for command in ("convert", "stamp"):
        if target == "png":
            ROWS.append(("png-chunks", target, command, [("ICC, EXIF and XMP kept", metadata_kept)]))
            continue
        # The label of an iCCP profile has no place in JPEG and TIFF files.
        ROWS.append(("png-chunks", target, command,
                     [("ICC, EXIF and XMP kept, the profile's PNG label dropped",
                       lambda source, output: metadata_kept(source, output, ["[PNG] ProfileName"]))]))
for kind in ("orient6", "orient2"):
    for target in ("jpg", "tif", "png", "bmp", "jp2"):
        check = (("tag and pixels kept", tag_and_pixels_kept) if target in ("jpg", "tif") else
                 ("upright, orientation 1", upright_and_orientation_1))
        for command in ("convert", "stamp"):
            ROWS.append((kind, target, command, [check]))
for kind in ("png16-grey", "png16-rgb", "png16-rgba", "png16-grey-alpha", "tif16-rgb", "tif16-grey", "tif16-rgba",
             "tif16-grey-alpha"):
    for target in ("png", "tif", "jp2"):
        if kind.endswith("alpha") or kind.endswith("rgba"):
            checks = [("16 bits and alpha kept", depth_and_channels_kept), ("samples kept", samples_identical)]
        else:
            checks = [("16 bits kept", depth_and_channels_kept), ("samples kept", samples_identical)]
        ROWS.append((kind, target, "convert", checks))
        ROWS.append((kind, target, "stamp", [("16 bits kept, never a palette", depth_16_not_palette),
                                             ("untouched rows kept at 16 bits", top_rows_identical)]))
    for target in ("bmp", "jpg"):
        ROWS.append((kind, target, "convert", [("reduced to 8 bits: the target holds no more", reduced_to_8_bits)]))


def command_line(program, command, source, output):
    if command == "convert":
        return [program, "convert", source, output]
    if command == "stamp":
        return [program, "stamp", "--overwrite", "-o", output, source]
    if command == "full-reencode":
        return [program, "stamp", "--overwrite", "--full-reencode", "-o", output, source]
    if command == "frame":
        return [program, "stamp", "--overwrite", "--frame", "-o", output, source]
    raise ValueError(command)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--program", required=True)
    parser.add_argument("--samples", required=True)
    parser.add_argument("--corpus", required=True)
    args = parser.parse_args()
    failures = 0
    with tempfile.TemporaryDirectory(prefix="lumastamp-preservation-") as folder:
        sources = Sources(folder, args.samples, args.corpus)
        for number, (kind, target, command, checks) in enumerate(ROWS):
            source = sources.files[kind]
            output = os.path.join(folder, "out%d.%s" % (number, target))
            result = run(command_line(args.program, command, source, output), check=False)
            label = "%-14s %-4s %-14s" % (kind, target, command)
            if result.returncode != 0 or not os.path.exists(output):
                print("FAIL %s: exit %d: %s" % (label, result.returncode, result.stderr.strip()))
                failures += 1
                continue
            for name, check in checks:
                problem = check(source, output)
                print("%s %s: %s%s" % ("FAIL" if problem else "ok  ", label, name, ": " + problem if problem else ""))
                failures += 1 if problem else 0
    print("%d rows, %d failed checks" % (len(ROWS), failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
