#!/usr/bin/env python3
"""Writes a small DNG for the camera RAW tests: a 2 x 2 Bayer sensor picture
(RGGB, 16 bits, uncompressed) of a colour gradient, optionally with a JPEG
preview of the whole picture in the main directory and the sensor data in a
sub-directory, as cameras write them.

usage: make_dng.py OUT.dng WIDTH HEIGHT [--preview | --small-preview] [--orientation N] [--copyright TEXT]

--small-preview stores a preview of a quarter of the picture's sides.
"""
import io
import struct
import sys

from PIL import Image

SHORT, LONG, ASCII, RATIONAL, BYTE, SRATIONAL = 3, 4, 2, 5, 1, 10
SIZES = {BYTE: 1, ASCII: 1, SHORT: 2, LONG: 4, RATIONAL: 8, SRATIONAL: 8}


def scene(width, height):
    """Linear RGB 0..1 of the test scene: red grows to the right, green down."""
    return lambda x, y: (x / max(width - 1, 1), y / max(height - 1, 1), 0.3)


def bayer(width, height):
    colour = scene(width, height)
    data = bytearray()
    for y in range(height):
        for x in range(width):
            r, g, b = colour(x, y)
            channel = (r, g)[x % 2] if y % 2 == 0 else (g, b)[x % 2]
            data += struct.pack('<H', int(channel * 4000) + 200)
    return bytes(data)


def preview_jpeg(width, height):
    colour = scene(width, height)
    im = Image.new('RGB', (width, height))
    for y in range(height):
        for x in range(width):
            im.putpixel((x, y), tuple(int(255 * c ** (1 / 2.2)) for c in colour(x, y)))
    out = io.BytesIO()
    im.save(out, 'JPEG', quality=95)
    return out.getvalue()


class Writer:
    """Lays out little-endian TIFF directories with their values and data."""

    def __init__(self):
        self.blobs = []  # (placeholder key, bytes)

    @staticmethod
    def value_bytes(kind, values):
        if kind == ASCII:
            return values.encode('latin-1') + b'\0'
        if kind in (RATIONAL, SRATIONAL):
            fmt = '<II' if kind == RATIONAL else '<ii'
            return b''.join(struct.pack(fmt, n, d) for n, d in values)
        fmt = {BYTE: 'B', SHORT: 'H', LONG: 'I'}[kind]
        return struct.pack('<%d%s' % (len(values), fmt), *values)


def build(width, height, preview_divisor, orientation, copyright_text):
    with_preview = preview_divisor > 0
    raw = bayer(width, height)
    preview_width = width // max(preview_divisor, 1)
    preview_height = height // max(preview_divisor, 1)
    jpeg = preview_jpeg(preview_width, preview_height) if with_preview else b''
    common = [
        (271, ASCII, 'Lumastamp'), (272, ASCII, 'Test Sensor'), (274, SHORT, [orientation]),
        (50706, BYTE, [1, 4, 0, 0]), (50708, ASCII, 'Lumastamp Test Sensor'),
        (50721, SRATIONAL, [(10000, 10000), (0, 1), (0, 1), (0, 1), (10000, 10000), (0, 1), (0, 1), (0, 1),
                            (10000, 10000)]),
        (50778, SHORT, [21]),
    ]
    if copyright_text:
        common.append((33432, ASCII, copyright_text))
    raw_tags = [
        (254, LONG, [0]), (256, LONG, [width]), (257, LONG, [height]), (258, SHORT, [16]), (259, SHORT, [1]),
        (262, SHORT, [32803]), (273, LONG, ['RAW']), (277, SHORT, [1]), (278, LONG, [height]),
        (279, LONG, [len(raw)]), (33421, SHORT, [2, 2]), (33422, BYTE, [0, 1, 1, 2]), (50717, LONG, [4400]),
    ]
    if with_preview:
        main = [
            (254, LONG, [1]), (256, LONG, [preview_width]), (257, LONG, [preview_height]), (258, SHORT, [8, 8, 8]),
            (259, SHORT, [7]), (262, SHORT, [6]), (273, LONG, ['JPG']), (277, SHORT, [3]),
            (278, LONG, [preview_height]),
            (279, LONG, [len(jpeg)]), (330, LONG, ['SUB']),
        ] + common
        directories = [('MAIN', main), ('SUB', raw_tags)]
    else:
        directories = [('MAIN', raw_tags + common)]

    # Layout: header, directories with their out-of-line values, then data.
    def dir_size(tags):
        size = 2 + 12 * len(tags) + 4
        for tag, kind, values in tags:
            n = len(values) + 1 if kind == ASCII else len(values)
            if n * SIZES[kind] > 4:
                size += n * SIZES[kind] + (n * SIZES[kind]) % 2
        return size

    offsets = {}
    at = 8
    for name, tags in directories:
        offsets[name] = at
        at += dir_size(tags)
    offsets['RAW'] = at
    at += len(raw)
    offsets['JPG'] = at

    out = bytearray(b'II*\0' + struct.pack('<I', offsets['MAIN']))
    for name, tags in directories:
        tags = sorted(tags, key=lambda t: t[0])
        extra_at = offsets[name] + 2 + 12 * len(tags) + 4
        entries, extra = b'', b''
        for tag, kind, values in tags:
            if kind == LONG:
                values = [offsets[v] if isinstance(v, str) else v for v in values]
            data = Writer.value_bytes(kind, values)
            count = len(data) if kind == ASCII else len(values)
            if len(data) <= 4:
                entries += struct.pack('<HHI', tag, kind, count) + data.ljust(4, b'\0')
            else:
                entries += struct.pack('<HHII', tag, kind, count, extra_at + len(extra))
                extra += data + (b'\0' if len(data) % 2 else b'')
        out += struct.pack('<H', len(tags)) + entries + struct.pack('<I', 0) + extra
    assert len(out) == offsets['RAW'], (len(out), offsets['RAW'])
    return bytes(out + raw + jpeg)


def main(argv):
    path, width, height = argv[1], int(argv[2]), int(argv[3])
    preview = 1 if '--preview' in argv else 4 if '--small-preview' in argv else 0
    orientation = int(argv[argv.index('--orientation') + 1]) if '--orientation' in argv else 1
    copyright_text = argv[argv.index('--copyright') + 1] if '--copyright' in argv else ''
    with open(path, 'wb') as f:
        f.write(build(width, height, preview, orientation, copyright_text))


if __name__ == '__main__':
    main(sys.argv)
