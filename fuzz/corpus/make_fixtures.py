#!/usr/bin/env python3
"""Writes our own small seed files for the fuzz harnesses: pictures that claim
far more than they hold, many frames, large metadata. Run from this folder."""
import os
import struct
import zlib


def png_chunk(kind, data):
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))


def gray_png(width, height, rows, extra=b''):
    header = struct.pack('>IIBBBBB', width, height, 8, 0, 0, 0, 0)
    return (b'\x89PNG\r\n\x1a\n' + png_chunk(b'IHDR', header) + extra +
            png_chunk(b'IDAT', zlib.compress(rows, 9)) + png_chunk(b'IEND', b''))


def gray_tiff(width, height, compression, strip, extra=()):
    entries = [(256, 4, 1, width), (257, 4, 1, height), (258, 3, 1, 8), (259, 3, 1, compression),
               (262, 3, 1, 1), (273, 4, 1, 8), (277, 3, 1, 1), (278, 4, 1, height), (279, 4, 1, len(strip))]
    values = b''
    for tag, kind, value in extra:
        entries.append((tag, kind, len(value), 8 + len(strip) + len(values)))
        values += value
    ifd = 8 + len(strip) + len(values)
    out = b'II*\x00' + struct.pack('<I', ifd) + strip + values + struct.pack('<H', len(entries))
    for tag, kind, count, value in sorted(entries):
        if kind == 3 and count == 1:
            out += struct.pack('<HHIHH', tag, kind, count, value, 0)
        else:
            out += struct.pack('<HHII', tag, kind, count, value)
    return out + b'\x00\x00\x00\x00'


def animation(frames, side=1):
    out = b'GIF89a' + struct.pack('<HH', side, side) + bytes([0x80, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF])
    for _ in range(frames):
        out += b'\x2c' + struct.pack('<HHHH', 0, 0, side, side) + bytes([0, 2, 2, 0x44, 0x01, 0])
    return out + b'\x3b'


def write(folder, name, data):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), 'wb') as f:
        f.write(data)


zeros = bytes(1000)
write('png', 'claims-30000x30000.png', gray_png(30000, 30000, zeros))
write('png', 'text-past-the-end.png',
      gray_png(2, 2, bytes(6), struct.pack('>I', 0x50000000) + b'tEXt' + b'comment\x00hello'))
write('tiff', 'deflate-claims-30000x30000.tif', gray_tiff(30000, 30000, 8, zlib.compress(zeros)))
write('tiff', 'icc-1000-bytes.tif', gray_tiff(4, 4, 1, bytes(16), [(34675, 7, bytes(1000))]))
write('gif', 'three-frames.gif', animation(3))
write('gif', 'claims-30000x30000.gif', animation(1, 30000))
