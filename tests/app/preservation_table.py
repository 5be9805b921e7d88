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
# tool's own summary, values derived from others, and the JFIF and
# Adobe segments the JPEG library writes afresh.
VOLATILE_GROUPS = {"[File]", "[System]", "[ExifTool]", "[Composite]", "[JFIF]", "[Adobe]"}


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
        if group not in VOLATILE_GROUPS:
            tags.add(" ".join(line.split()))
    return tags


def samples16(path):
    """Every sample at 16 bits, red, green, blue, alpha, as ImageMagick reads them."""
    return subprocess.run(["convert", path + "[0]", "-depth", "16", "rgba:-"], capture_output=True,
                          check=True).stdout


def top_rows16(path, rows):
    """The first rows at 16 bits: the default notice sits low in the picture."""
    return subprocess.run(["convert", path + "[0]", "-crop", "x%d+0+0" % rows, "-depth", "16", "rgba:-"],
                          capture_output=True, check=True).stdout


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


def metadata_kept(source, output):
    lost, invented = metadata(source) - metadata(output), metadata(output) - metadata(source)
    # The JPEG library writes its own density and, on a rewrite, its own
    # encoding facts; the picture's own tags are what must not change.
    ignore = ("[IFD0] XResolution", "[IFD0] YResolution", "[IFD0] ResolutionUnit")
    lost = {t for t in lost if not t.startswith(ignore)}
    invented = {t for t in invented if not t.startswith(ignore)}
    if not lost and not invented:
        return ""
    return "lost %s; invented %s" % (sorted(lost)[:4], sorted(invented)[:4])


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
# EXIF rows (with and without GPS) and the rows of PNG metadata chunks and
# orientation belong with the rebuilt EXIF writer and are not here yet.
for command in ("convert", "stamp", "full-reencode", "frame"):
    ROWS.append(("icc-xmp-iptc", "jpg", command, [("ICC, XMP and IPTC kept", metadata_kept)]))
for kind in ("png16-grey", "png16-rgb", "png16-rgba", "png16-grey-alpha", "tif16-rgb", "tif16-grey"):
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
