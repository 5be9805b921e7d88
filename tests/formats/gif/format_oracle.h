// Independent decoders for the GIF and PCX tests: Pillow (every frame of a
// file) and ImageMagick, as RGBA rows top-down; plus small file helpers.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "image/image_buffer.h"
#include "support/test_files.h"

namespace lumastamp::formats::testing {

struct RgbaPicture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
  std::array<std::uint8_t, 4> At(int x, int y) const {
    const std::uint8_t* p = rgba.data() + (std::size_t(y) * std::size_t(width) + std::size_t(x)) * 4;
    return {p[0], p[1], p[2], p[3]};
  }
};

struct Decoded {
  std::vector<RgbaPicture> frames;
  std::string error;  // empty when the decoder read the file
  std::string info;   // Pillow's info dictionary keys of interest, "key=value;"
};

// Every frame Pillow composes, converted to RGBA.
Decoded DecodeWithPillow(const std::string& path);
Decoded DecodeWithImageMagick(const std::string& path);

// Our picture as RGBA (alpha 255 without an alpha channel).
RgbaPicture ToRgba(const image::ImageBuffer& image);

// "" when equal; otherwise where the first difference is. Pixels that are
// fully transparent in both compare equal whatever their colour.
std::string ComparePictures(const RgbaPicture& expected, const RgbaPicture& actual);

using test_support::CorpusPath;
using test_support::ReadFileBytes;
using test_support::TempPath;
using test_support::WriteFileBytes;
std::vector<std::string> ListFolder(const std::string& path, const std::string& extension);

}  // namespace lumastamp::formats::testing
