#!/usr/bin/env python3
"""Byte-for-byte record of what the program writes.

A fixed table of converts and stamps over the shared corpus and the bundled
sample: every corpus file to every writable format, and stamps in both modes,
framed, placed, tiled, with templates and --set-copyright, JPEG sources on
each route. Each row keeps the exit status, the route `stamp --json` reports
and the SHA-256 of the file written, so a change to how the program is put
together shows up as a changed row. A row that changes on purpose is
rewritten with --write and the reason goes in the commit message.

  golden_outputs.py --program BIN --corpus DIR --samples DIR --check FILE
  golden_outputs.py --program BIN --corpus DIR --samples DIR --write FILE
"""

import argparse
import concurrent.futures
import hashlib
import json
import os
import subprocess
import sys
import tempfile

WRITABLE = ["bmp", "gif", "jpg", "pcx", "png", "tif", "jp2", "ico"]

# Stamp looks, each applied to every photograph below.
LOOKS = [
    ("default", []),
    ("frame", ["--frame"]),
    ("raster", ["--mode", "raster"]),
    ("raster-frame", ["--mode", "raster", "--frame", "--no-in-margin"]),
    ("top-left", ["--no-in-margin", "--color", "white", "--no-shadow"]),
    ("placed", ["--position", "bottom-right", "--size", "5%", "--outline", "2,#102030", "--opacity", "70"]),
    ("tiled", ["--tile", "30,40", "--size", "8%"]),
    ("template", ["--text", "{filename} {width}x{height} {camera|no camera} {copyright|(c) Studio}"]),
    ("set-copyright", ["--text", "(c) 2026 Golden Test", "--set-copyright"]),
    ("no-antialias", ["--no-antialias", "--color", "#FF8000"]),
]

# JPEG-only variants: the routes a JPEG source can take to a JPEG.
JPEG_ROUTES = [
    ("full-reencode", ["--full-reencode"]),
    ("quality", ["--quality", "90"]),
    ("full-frame-placed", ["--frame", "--position", "top", "--size", "10%"]),
    ("param-quality", ["--param", "JpegQuality=70"]),
]


def corpus_files(corpus):
    files = []
    for folder in sorted(os.listdir(corpus)):
        path = os.path.join(corpus, folder)
        if folder.startswith("_") or not os.path.isdir(path):
            continue
        for root, dirs, names in os.walk(path):
            dirs.sort()
            for name in sorted(names):
                files.append(os.path.relpath(os.path.join(root, name), corpus))
    return files


def photographs(corpus, samples):
    """Sources for the stamp looks: (key, path, output extensions)."""
    chosen = [
        ("sample/chelsea.png", os.path.join(samples, "chelsea.png"), ["png", "jpg", "tif"]),
        ("jpeg/rgb.jpg", os.path.join(corpus, "jpeg/rgb.jpg"), ["jpg", "png"]),
        ("jpeg/Canon_40D.jpg", os.path.join(corpus, "jpeg/Canon_40D.jpg"), ["jpg", "tif"]),
        ("jpeg/landscape_6.jpg", os.path.join(corpus, "jpeg/landscape_6.jpg"), ["jpg", "png"]),
        ("jpeg/portrait_2.jpg", os.path.join(corpus, "jpeg/portrait_2.jpg"), ["jpg"]),
        ("jpeg/cat.jpg", os.path.join(corpus, "jpeg/cat.jpg"), ["jpg", "bmp", "gif"]),
        ("jpeg/testimgari.jpg", os.path.join(corpus, "jpeg/testimgari.jpg"), ["jpg"]),
        ("jpeg/jpg-cmyk-2.jpg", os.path.join(corpus, "jpeg/jpg-cmyk-2.jpg"), ["jpg"]),
    ]
    return [c for c in chosen if os.path.exists(c[1])]


def table(corpus, samples):
    """Rows of (id, command line after the program, output extension)."""
    rows = []
    for rel in corpus_files(corpus):
        src = os.path.join(corpus, rel)
        for ext in WRITABLE:
            rows.append((f"convert {rel} {ext}", ["convert", src, "OUT"], ext))
        rows.append((f"stamp {rel} png", ["stamp", src, "--format", "png", "--text", "(c) Corpus", "--json"], "png"))
        rows.append((f"stamp {rel} same", ["stamp", src, "--json"], os.path.splitext(rel)[1][1:].lower()))
    for key, src, exts in photographs(corpus, samples):
        for look, options in LOOKS:
            for ext in exts:
                rows.append((f"stamp {key} {look} {ext}", ["stamp", src, "--format", ext, "--json"] + options, ext))
        if src.lower().endswith(".jpg"):
            for name, options in JPEG_ROUTES:
                rows.append((f"stamp {key} {name} jpg", ["stamp", src, "--format", "jpg", "--json"] + options, "jpg"))
    rows.append(("convert sample/chelsea.png palette-png",
                 ["convert", os.path.join(samples, "chelsea.png"), "OUT", "--param", "BitsPerSample=8",
                  "--param", "SamplesPerPixel=1"], "png"))
    rows.append(("convert sample/chelsea.png tiff-lzw",
                 ["convert", os.path.join(samples, "chelsea.png"), "OUT", "--param", "TiffCompression=5"], "tif"))
    return rows


def run_row(program, workdir, settings, index, row):
    row_id, command, ext = row
    out = os.path.join(workdir, f"{index}.{ext}")
    args = [program] + [out if a == "OUT" else a for a in command]
    if command[0] == "stamp":
        args[2:2] = ["-o", out, "--settings", settings, "-j", "1"]
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen", LC_ALL="C.UTF-8")
    result = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, timeout=300)
    route = "-"
    if command[0] == "stamp":
        for line in result.stdout.decode("utf-8", "replace").splitlines():
            line = line.strip()
            if line.startswith("{"):
                record = json.loads(line)
                route = record.get("route") or "-"
    digest = "-"
    if os.path.exists(out):
        with open(out, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        os.remove(out)
    return f"{row_id}\t{result.returncode}\t{route}\t{digest}"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--corpus", required=True)
    parser.add_argument("--samples", required=True)
    group = parser.add_mutually_exclusive_group(required=True)
    group.add_argument("--check")
    group.add_argument("--write")
    parser.add_argument("--jobs", type=int, default=2)
    args = parser.parse_args()

    rows = table(args.corpus, args.samples)
    with tempfile.TemporaryDirectory(prefix="lumastamp-golden-") as workdir:
        settings = os.path.join(workdir, "none.ini")  # never written: no preset, no saved text
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            lines = list(pool.map(lambda item: run_row(args.program, workdir, settings, *item), enumerate(rows)))

    header = "# id\tstatus\troute\tsha256"
    if args.write:
        with open(args.write, "w", encoding="utf-8") as f:
            f.write(header + "\n" + "\n".join(lines) + "\n")
        print(f"wrote {len(lines)} rows to {args.write}")
        return 0

    with open(args.check, encoding="utf-8") as f:
        expected = {line.split("\t", 1)[0]: line for line in f.read().splitlines() if line and not line.startswith("#")}
    failures = 0
    seen = set()
    for line in lines:
        row_id = line.split("\t", 1)[0]
        seen.add(row_id)
        if expected.get(row_id) != line:
            failures += 1
            print(f"changed: {row_id}\n  expected: {expected.get(row_id, '(no row)')}\n  got:      {line}")
    for row_id in sorted(set(expected) - seen):
        failures += 1
        print(f"missing: {row_id}")
    print(f"{len(lines)} rows, {failures} differ")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
