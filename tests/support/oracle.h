// Independent decoders for the format tests: Pillow and ImageMagick, each
// turning one picture of a file into 8-bit samples, rows top-down.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lumastamp::test_support {

struct OracleImage {
  int width = 0;
  int height = 0;
  std::string mode;                  // Pillow's mode, or ImageMagick's channels
  std::vector<std::uint8_t> pixels;  // everything after the size line
  std::string error;                 // empty when the decoder read the file
};

struct PillowOptions {
  int frame = 0;              // page or frame to seek to
  std::string mode = "RGBA";  // what the picture is converted to, e.g. "RGB"
};
// A file Pillow cannot open gives its exception in `error`; the pixel count is
// checked against the size.
OracleImage PillowDecode(const std::string& path, const PillowOptions& options = {});

struct MagickOptions {
  std::optional<int> frame;  // unset: convert picks the picture itself
};
// RGBA through /usr/bin/convert. The pixel count is not checked, as a file of
// several pictures gives all of them.
OracleImage MagickDecode(const std::string& path, const MagickOptions& options = {});

// One picture as RGBA rows top-down.
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
  std::string error;  // empty when the decoder read the file
  std::array<std::uint8_t, 4> At(int x, int y) const {
    const std::uint8_t* p = rgba.data() + (std::size_t(y) * std::size_t(width) + std::size_t(x)) * 4;
    return {p[0], p[1], p[2], p[3]};
  }
};
// A decode whose samples are not exactly width x height RGBA pixels becomes
// an error, so that At() never reads past the end.
RgbaImage AsRgba(OracleImage decoded);

}  // namespace lumastamp::test_support
