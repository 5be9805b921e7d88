// Shared pieces of the BMP tests: a builder for hand-made files, a reader
// wrapper that collects everything a read produces, and Pillow as the
// independent decoder.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "image/image_buffer.h"
#include "image/io_params.h"
#include "image/progress.h"
#include "support/oracle.h"
#include "support/test_files.h"

namespace lumastamp::formats::bmp::testing {

// A bitmap file assembled field by field; unset sizes and offsets are computed.
struct BmpFields {
  std::uint32_t headerSize = 40;  // 12 writes the core header
  std::int32_t width = 4;
  std::int32_t height = 2;
  std::uint16_t bitsPerPixel = 24;
  std::uint32_t compression = 0;
  std::uint32_t colorsUsed = 0;
  std::int32_t xPelsPerMeter = 0;
  std::int32_t yPelsPerMeter = 0;
  std::vector<image::BgrTriple> palette;       // 3 bytes each (core) or 4
  std::vector<std::uint32_t> masksInHeader;    // at header offset 40 (headers of 52+ bytes)
  std::vector<std::uint32_t> masksAfterHeader; // after the palette
  std::vector<std::uint8_t> pixels;            // as stored
  std::optional<std::uint32_t> fileSize, dataOffset, imageSize;
};
std::vector<std::uint8_t> BuildBmp(const BmpFields& fields);

struct ReadResult {
  std::unique_ptr<image::ImageBuffer> image = std::make_unique<image::ImageBuffer>();
  image::IOParams params;
  image::ImageMask alpha;
  bool aborting = false;
  image::ErrorKind error = image::ErrorKind::None;
  std::string message;
  std::vector<std::string> warnings;
  std::vector<int> reports;  // progress percentages in order
};

struct ReadOptions {
  bool keepAlpha = false;
  bool native = false;
  bool paramsOnly = false;
  // Called with each reported percentage; returning true requests a stop.
  std::function<bool(int percent)> stopAt = nullptr;
};
ReadResult ReadFromBytes(std::span<const std::uint8_t> bytes, const ReadOptions& options = {});

// Red, green, blue of a pixel of a pf1g, pf8p or pf24RGB picture.
std::array<std::uint8_t, 3> RgbAt(const image::ImageBuffer& image, int x, int y);

// Runs a Python script (Pillow available) and returns its standard output;
// a failing script fails the test.
std::string RunPython(const std::string& script);

using DecodedImage = test_support::RgbaImage;
DecodedImage DecodeWithPillow(const std::string& path);
// The same through ImageMagick's convert, the second independent decoder.
DecodedImage DecodeWithImageMagick(const std::string& path);

using test_support::CorpusPath;
using test_support::ReadFileBytes;
using test_support::TempPath;
using test_support::WriteFileBytes;

}  // namespace lumastamp::formats::bmp::testing
