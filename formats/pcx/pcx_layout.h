// On-disk layout of PCX files. Private to formats/pcx (tests may include it).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace lumastamp::formats::pcx::detail {

inline constexpr int kHeaderSize = 128;
inline constexpr std::uint8_t kManufacturer = 10;
inline constexpr int kMaxBitsPerPixel = 8;

// Header field offsets.
inline constexpr int kOffVersion = 1;
inline constexpr int kOffEncoding = 2;
inline constexpr int kOffBitsPerPixel = 3;
inline constexpr int kOffXMin = 4;
inline constexpr int kOffYMin = 6;
inline constexpr int kOffXMax = 8;
inline constexpr int kOffYMax = 10;
inline constexpr int kOffHorizontalDpi = 12;
inline constexpr int kOffVerticalDpi = 14;
inline constexpr int kOffPalette = 16;
inline constexpr int kOffPlanes = 65;
inline constexpr int kOffBytesPerLine = 66;
inline constexpr int kOffPaletteInfo = 68;

inline constexpr int kHeaderPaletteEntries = 16;
inline constexpr int kVgaPaletteEntries = 256;
inline constexpr int kVgaPaletteSize = 3 * kVgaPaletteEntries;
inline constexpr std::uint8_t kVgaPaletteMarker = 0x0C;
// Files shorter than a header plus the 256-colour palette cannot hold one.
inline constexpr std::int64_t kMinSizeForVgaPalette = kHeaderSize + kVgaPaletteSize;

// Run-length codes: 0xC0 + count, then the byte to repeat.
inline constexpr std::uint8_t kRunFlag = 0xC0;
inline constexpr int kMaxRun = 63;

// Stream header: "PCX2", 4 zero bytes, the 32-bit size of the data.
inline constexpr int kStreamHeaderSize = 12;
inline constexpr int kStreamPrefixSize = 4;

// Run-length encodes `count` bytes taken `stride` bytes apart; an odd count
// gets a 0 byte appended so the line covers the even bytes-per-line.
void EncodeLine(const std::uint8_t* source, std::size_t count, std::size_t stride, std::vector<std::uint8_t>& out);

}  // namespace lumastamp::formats::pcx::detail
