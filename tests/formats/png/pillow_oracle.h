// Pillow as the independent decoder of the PNG and JPEG 2000 tests, plus
// small file helpers.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "support/test_files.h"

namespace lumastamp::testing {

struct Decoded {
  int width = 0;
  int height = 0;
  std::string mode;                 // Pillow's mode
  std::vector<std::uint8_t> bytes;  // as asked for, see below
  std::string error;                // empty when Pillow decoded the file
};

// RGBA, 8 bits per channel, as this program shows a file: 16-bit samples by
// their high byte, tRNS (colour key or palette alpha) applied.
Decoded PillowRgba(const std::string& path);
// Pillow's own samples: 16-bit gray as little-endian words, palette pictures
// as 768 palette bytes followed by the indices, everything else as held.
Decoded PillowRaw(const std::string& path);
// ImageMagick's RGBA, 8 bits per channel: the second independent decoder.
Decoded MagickRgba(const std::string& path);
// The text chunks as "key\tvalue\n" lines.
Decoded PillowText(const std::string& path);

using test_support::CorpusPath;
using test_support::ReadFileBytes;
using test_support::TempPath;
using test_support::WriteFileBytes;

}  // namespace lumastamp::testing
