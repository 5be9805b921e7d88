#!/usr/bin/env python3
"""Rewrites a single-page classic TIFF with its image directory first.

  front_directory.py IN OUT

libtiff and most tools write the directory behind the picture data, so a cut
copy loses the directory; files from scanners and cameras often put it first,
and a cut copy then keeps every tag while its last strips or tiles end early.
The strips and tiles are copied in order behind the directory and its values.
"""

import struct
import sys

SIZES = {1: 1, 2: 1, 3: 2, 4: 4, 5: 8, 6: 1, 7: 1, 8: 2, 9: 4, 10: 8, 11: 4, 12: 8, 13: 4}
# Offset tags and the tags holding their byte counts.
DATA = {273: 279, 324: 325}


def main(source, target):
    data = open(source, "rb").read()
    order = "<" if data[:2] == b"II" else ">"
    first = struct.unpack(order + "I", data[4:8])[0]
    count = struct.unpack(order + "H", data[first:first + 2])[0]
    entries = {}
    for i in range(count):
        tag, kind, n, value = struct.unpack(order + "HHI4s", data[first + 2 + 12 * i:first + 14 + 12 * i])
        size = SIZES[kind] * n
        if size > 4:
            at = struct.unpack(order + "I", value)[0]
            value = data[at:at + size]
        entries[tag] = [kind, n, value[:size]]

    def numbers(tag):
        kind, n, raw = entries[tag]
        return list(struct.unpack(order + ("H" if kind == 3 else "I") * n, raw))

    # Offsets become LONGs before the layout is made, as they may grow.
    lengths = {}
    for offsets_tag, counts_tag in DATA.items():
        if offsets_tag in entries:
            lengths[offsets_tag] = list(zip(numbers(offsets_tag), numbers(counts_tag)))
            entries[offsets_tag] = [4, len(lengths[offsets_tag]), bytes(4 * len(lengths[offsets_tag]))]
    directory_size = 2 + 12 * len(entries) + 4
    position = 8 + directory_size
    out_of_line = {}
    for tag in sorted(entries):
        if len(entries[tag][2]) > 4:
            out_of_line[tag] = position
            position += len(entries[tag][2]) + len(entries[tag][2]) % 2
    blocks = b""
    for offsets_tag, pieces in lengths.items():
        moved = []
        for offset, length in pieces:
            moved.append(position + len(blocks))
            blocks += data[offset:offset + length]
        entries[offsets_tag][2] = struct.pack(order + "I" * len(moved), *moved)
    head = (b"II*\0" if order == "<" else b"MM\0*") + struct.pack(order + "I", 8)
    directory = struct.pack(order + "H", len(entries))
    values = b""
    for tag in sorted(entries):
        kind, n, raw = entries[tag]
        field = struct.pack(order + "I", out_of_line[tag]) if tag in out_of_line else raw.ljust(4, b"\0")
        directory += struct.pack(order + "HHI", tag, kind, n) + field
        if tag in out_of_line:
            values += raw + b"\0" * (len(raw) % 2)
    directory += struct.pack(order + "I", 0)
    with open(target, "wb") as out:
        out.write(head + directory + values + blocks)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
