#!/usr/bin/env python3
"""Metadata kept, lost and invented by `lumastamp convert`, per corpus file.

For every file of the corpus that carries metadata (EXIF, GPS, XMP, IPTC or
an ICC profile, as exiftool reads it), converts it to each target format and
compares exiftool's tags before and after, group by group. Writes a Markdown
report (bench/preservation.md by default).

  preservation.py --program BIN --corpus DIR [--out FILE]

"Kept" counts tags present before and after with the same value, "lost" tags
the source had that the output lacks or changed, "invented" tags the output
has that the source did not. The goal is nothing invented and nothing lost
that the target can hold.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

TARGETS = ["jpg", "png", "tif", "jp2", "bmp"]

# Metadata proper; the groups of the container itself (file, JFIF, PNG
# chunks, TIFF layout) change with the format and are not counted.
FAMILIES = {
    "EXIF": ("EXIF:", "IFD0:", "ExifIFD:", "InteropIFD:", "IFD1:"),
    "GPS": ("GPS:",),
    "XMP": ("XMP",),
    "IPTC": ("IPTC:",),
    "ICC": ("ICC", "ICC_Profile:"),
}

# Tags every writer sets from the picture itself, not carried metadata.
LAYOUT_TAGS = {"ImageWidth", "ImageHeight", "BitsPerSample", "Compression", "PhotometricInterpretation",
               "StripOffsets", "RowsPerStrip", "StripByteCounts", "SamplesPerPixel", "PlanarConfiguration",
               "XResolution", "YResolution", "ResolutionUnit", "ThumbnailOffset", "ThumbnailLength",
               "ExifImageWidth", "ExifImageHeight", "YCbCrPositioning", "YCbCrSubSampling", "ExtraSamples",
               "SampleFormat", "Predictor", "FillOrder", "SubfileType", "PageNumber"}


def family_of(key):
    for family, prefixes in FAMILIES.items():
        if key.startswith(prefixes):
            return family
    return None


def tags_of(paths):
    """exiftool -G1 tags of each file, as {path: {"Group:Tag": value}}."""
    if not paths:
        return {}
    result = subprocess.run(["exiftool", "-j", "-a", "-G1", "-n", "-b"] + paths, capture_output=True, text=True)
    out = {}
    for entry in json.loads(result.stdout or "[]"):
        source = entry.pop("SourceFile")
        tags = {}
        for key, value in entry.items():
            family = family_of(key)
            if family is None or key.split(":", 1)[-1] in LAYOUT_TAGS:
                continue
            tags[key] = json.dumps(value, sort_keys=True)
        out[source] = tags
    return out


def families_present(tags):
    return sorted({family_of(key) for key in tags})


def compare(before, after):
    kept = sum(1 for k, v in before.items() if after.get(k) == v)
    lost = sorted(k for k, v in before.items() if after.get(k) != v)
    invented = sorted(k for k in after if k not in before)
    return kept, lost, invented


def corpus_files(corpus):
    for folder in sorted(os.listdir(corpus)):
        path = os.path.join(corpus, folder)
        if folder.startswith("_") or not os.path.isdir(path):
            continue
        for name in sorted(os.listdir(path)):
            if os.path.isfile(os.path.join(path, name)):
                yield os.path.join(path, name)


def short(keys, limit=3):
    text = ", ".join(keys[:limit])
    return text + (" and %d more" % (len(keys) - limit) if len(keys) > limit else "")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--program", required=True)
    parser.add_argument("--corpus", required=True)
    parser.add_argument("--out", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "preservation.md"))
    args = parser.parse_args()

    files = list(corpus_files(args.corpus))
    sources = tags_of(files)
    with_metadata = [f for f in files if sources.get(f)]
    lines = ["# Metadata through `lumastamp convert`", "",
             "Made by `bench/preservation.py` over the corpus files that carry metadata (%d of %d)." %
             (len(with_metadata), len(files)),
             "Per target: tags kept / lost / invented (exiftool, groups EXIF, GPS, XMP, IPTC, ICC; "
             "the tags that describe the picture's layout are left out). `fail` = the convert failed.", "",
             "| file | metadata | " + " | ".join(TARGETS) + " |",
             "|---|---|" + "---|" * len(TARGETS)]
    totals = {t: [0, 0, 0] for t in TARGETS}
    notes = []
    with tempfile.TemporaryDirectory(prefix="lumastamp-preservation-") as folder:
        for number, source in enumerate(with_metadata):
            outputs = {}
            for target in TARGETS:
                out = os.path.join(folder, "%d.%s" % (number, target))
                done = subprocess.run([args.program, "convert", "--allow-damaged", source, out], capture_output=True)
                if done.returncode == 0 and os.path.exists(out):
                    outputs[target] = out
            after = tags_of(list(outputs.values()))
            cells = []
            name = os.path.relpath(source, args.corpus)
            for target in TARGETS:
                if target not in outputs:
                    cells.append("fail")
                    continue
                kept, lost, invented = compare(sources[source], after.get(outputs[target], {}))
                totals[target][0] += kept
                totals[target][1] += len(lost)
                totals[target][2] += len(invented)
                cells.append("%d / %d / %d" % (kept, len(lost), len(invented)))
                if invented:
                    notes.append("- %s → %s invents %s" % (name, target, short(invented)))
            lines.append("| %s | %s | %s |" % (name, " ".join(families_present(sources[source])), " | ".join(cells)))
    lines.append("| **total** | | " + " | ".join("%d / %d / %d" % tuple(totals[t]) for t in TARGETS) + " |")
    lines += ["", "## Invented tags", ""] + (notes or ["None."]) + [""]
    with open(args.out, "w") as out:
        out.write("\n".join(lines))
    print("wrote %s (%d files)" % (args.out, len(with_metadata)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
