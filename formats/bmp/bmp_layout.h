// On-disk layout of Windows bitmaps and the pieces that reader and writer
// share. Private to formats/bmp (tests may include it for the row encoders).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace lumastamp::formats::bmp::detail {

inline constexpr std::uint8_t kSignature[2] = {'B', 'M'};

inline constexpr int kFileHeaderSize = 14;
inline constexpr int kCoreHeaderSize = 12;
inline constexpr int kInfoHeaderSize = 40;
// An information header of this size is the 64-byte (OS/2 2.x) layout; the
// reader never looks past it, longer headers are skipped.
inline constexpr int kLongHeaderSize = 64;
// Headers of 13..15 bytes cannot hold width, height, planes and depth.
inline constexpr std::uint32_t kMinInfoHeaderSize = 16;

// File header field offsets.
inline constexpr int kOffFileSize = 2;
inline constexpr int kOffDataOffset = 10;

// Information header field offsets (the core header has its own below).
inline constexpr int kOffHeaderSize = 0;
inline constexpr int kOffWidth = 4;
inline constexpr int kOffHeight = 8;
inline constexpr int kOffPlanes = 12;
inline constexpr int kOffBitCount = 14;
inline constexpr int kOffCompression = 16;
inline constexpr int kOffImageSize = 20;
inline constexpr int kOffXPelsPerMeter = 24;
inline constexpr int kOffYPelsPerMeter = 28;
inline constexpr int kOffColorsUsed = 32;
inline constexpr int kOffColorsImportant = 36;
// Newer headers (52 bytes and up) carry the red, green, blue and alpha masks here.
inline constexpr int kOffMasks = 40;

inline constexpr int kOffCoreWidth = 4;
inline constexpr int kOffCoreHeight = 6;
inline constexpr int kOffCorePlanes = 8;
inline constexpr int kOffCoreBitCount = 10;

enum Compression : std::uint32_t {
  kCompressionNone = 0,
  kCompressionRle8 = 1,
  kCompressionRle4 = 2,
  kCompressionBitFields = 3,
  kCompressionJpegOrRle24 = 4,
  kCompressionPng = 5,
  kCompressionAlphaBitFields = 6,
};

// RLE escape codes (second byte after a zero first byte).
inline constexpr std::uint8_t kRleEndOfLine = 0;
inline constexpr std::uint8_t kRleEndOfBitmap = 1;
inline constexpr std::uint8_t kRleDelta = 2;

inline constexpr std::uint32_t kDefaultRedMask16 = 0x7C00;
inline constexpr std::uint32_t kDefaultGreenMask16 = 0x03E0;
inline constexpr std::uint32_t kDefaultBlueMask16 = 0x001F;

// Bytes of one stored row: rows are padded to whole 32-bit words.
constexpr std::int64_t RowLength(std::int64_t width, int bitsPerPixel) {
  return (width * bitsPerPixel + 31) / 32 * 4;
}

// One colour channel of a bit-field pixel: the channel's bits are the run that
// starts at the mask's lowest set bit; the value is scaled to 8 bits by
// shifting, so a 5-bit channel gives multiples of 8.
struct BitField {
  std::uint32_t mask = 0;
  int shift = 0;
  int bits = 0;

  static constexpr BitField FromMask(std::uint32_t mask) {
    BitField field;
    field.mask = mask;
    if (mask == 0) return field;
    while (((mask >> field.shift) & 1u) == 0) ++field.shift;
    while (field.shift + field.bits < 32 && ((mask >> (field.shift + field.bits)) & 1u) != 0) ++field.bits;
    return field;
  }

  constexpr std::uint8_t Extract(std::uint32_t pixel) const {
    if (bits == 0) return 0;
    const std::uint32_t value = (pixel & mask) >> shift;
    return bits <= 8 ? std::uint8_t(value << (8 - bits)) : std::uint8_t(value >> (bits - 8));
  }

  // Opacity must reach 255 at the channel's top value, or an opaque pixel of
  // a 1-bit or 4-bit alpha field would come out half transparent: the value
  // is stretched over 0..255 instead of shifted.
  constexpr std::uint8_t ExtractStretched(std::uint32_t pixel) const {
    if (bits == 0) return 0;
    if (bits >= 8) return Extract(pixel);
    const std::uint32_t top = (1u << bits) - 1;
    return std::uint8_t(((pixel & mask) >> shift) * 255 / top);
  }
};

// Run-length encoding of one row of palette indices, ending with the
// end-of-line code. RLE4 takes one index (0..15) per element.
void EncodeRle8Row(std::span<const std::uint8_t> indices, std::vector<std::uint8_t>& out);
void EncodeRle4Row(std::span<const std::uint8_t> indices, std::vector<std::uint8_t>& out);

}  // namespace lumastamp::formats::bmp::detail
