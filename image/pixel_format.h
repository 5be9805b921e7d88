// Pixel formats of the picture in memory, and where its pixels live.
#pragma once

#include <cstdint>
#include <string_view>

namespace lumastamp::image {

enum PixelFormatCode : std::uint8_t {
  pfNull = 0,
  pf1g = 1,      // 1 bit, leftmost pixel in the top bit, 1 = white
  pf8p = 2,      // palette index
  pf8g = 3,      // grey 0..255
  pf16g = 4,     // grey 0..65535, little-endian
  pf24RGB = 5,   // bytes blue, green, red
  pf32f = 6,     // grey as float 0.0..1.0
  pfCMYK = 7,    // bytes C, M, Y, K, each 255 minus the ink
  pfRGB48 = 8,   // 16-bit samples red, green, blue
  pfCIELab = 9,  // L (L* x 255 / 100), a*, b* (signed)
  pf32RGB = 10,  // bytes blue, green, red, fourth byte
};

enum StorageLocation : std::uint8_t { locMemory = 0, locFile = 1, locPlatformBitmap = 2 };

int BitCountOf(PixelFormatCode format);
int ChannelCountOf(PixelFormatCode format);
std::string_view PixelFormatName(PixelFormatCode format);
bool IsValidPixelFormat(int value);

// Bytes per row for an alignment in bits (32 by default), in 64 bits so that
// widths from file headers cannot overflow it.
std::int64_t RowSizeFor(std::int64_t width, int bitCount, int alignmentBits = 32);

// One colour-map or palette entry, in the order the bytes are stored.
struct BgrTriple {
  std::uint8_t b = 0, g = 0, r = 0;
  friend bool operator==(const BgrTriple&, const BgrTriple&) = default;
};

}  // namespace lumastamp::image
