// On-disk layout of icon and cursor directories. Private to formats/ico
// (tests may include it to assemble files).
#pragma once

#include <cstdint>

namespace lumastamp::formats::ico::detail {

inline constexpr int kDirectoryHeaderSize = 6;
inline constexpr int kEntrySize = 16;
inline constexpr int kMaxRecordedEntries = 16;  // IcoSizes / IcoBitCounts hold this many
inline constexpr std::uint16_t kTypeIcon = 1;
inline constexpr std::uint16_t kTypeCursor = 2;

// Directory header field offsets.
inline constexpr int kOffType = 2;
inline constexpr int kOffCount = 4;

// Directory entry field offsets.
inline constexpr int kOffEntryWidth = 0;
inline constexpr int kOffEntryHeight = 1;
inline constexpr int kOffEntryColorCount = 2;
inline constexpr int kOffEntryPlanes = 4;    // cursors: hotspot x
inline constexpr int kOffEntryBitCount = 6;  // cursors: hotspot y
inline constexpr int kOffEntrySize = 8;
inline constexpr int kOffEntryOffset = 12;

// The image header is the bitmap information header; these are its fields.
inline constexpr int kInfoHeaderSize = 40;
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
// The 124-byte header may place an ICC profile (offset from the header's
// start, and size) where the AND mask would be.
inline constexpr int kProfileHeaderSize = 124;
inline constexpr int kOffProfileData = 112;
inline constexpr int kOffProfileSize = 116;

// Wider than this, a header's size does not overrule the directory entry's.
inline constexpr std::int64_t kHeaderSizeTrustLimit = 2048;

inline constexpr std::uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// Stored rows (colour and mask) are padded to whole 32-bit words.
constexpr std::int64_t RowLength(std::int64_t width, int bitsPerPixel) {
  return (width * bitsPerPixel + 31) / 32 * 4;
}

// A colour count of 255 stands for 256: a byte cannot hold 256, and writers
// store 255 for full 8-bit palettes.
constexpr int ColorCountOf(std::uint8_t stored) { return stored == 255 ? 256 : stored; }

// Depth implied by a colour count: the number of its highest set bit
// (16 -> 4, 2 -> 1, 256 -> 8), 0 for no count.
constexpr int DepthFromColorCount(int count) {
  int depth = 0;
  while (count > 1) {
    count >>= 1;
    ++depth;
  }
  return depth;
}

}  // namespace lumastamp::formats::ico::detail
