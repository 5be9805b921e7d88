// PNG test pieces: files assembled chunk by chunk, a reader wrapper that
// keeps everything a read produces, and a look inside written files.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "image/image_buffer.h"
#include "image/io_params.h"
#include "image/progress.h"

namespace lumastamp::formats::png::testing {

struct Chunk {
  std::string type;
  std::vector<std::uint8_t> data;
  bool badCrc = false;
  std::uint32_t lengthOverride = 0;  // when non-zero, the stored length
};

// Signature plus the chunks; CRCs computed unless marked bad.
std::vector<std::uint8_t> BuildPng(const std::vector<Chunk>& chunks);
Chunk Ihdr(std::uint32_t width, std::uint32_t height, int depth, int colorType, int interlace = 0);
// IDAT holding the zlib stream of the given filtered rows (filter byte first).
Chunk Idat(std::span<const std::uint8_t> filteredRows);
Chunk Iend();

struct ReadResult {
  std::unique_ptr<image::ImageBuffer> image = std::make_unique<image::ImageBuffer>();
  image::IOParams params;
  bool aborting = false;
  image::ErrorKind error = image::ErrorKind::None;
  std::string message;
  std::vector<int> reports;
};
ReadResult ReadFromBytes(std::span<const std::uint8_t> bytes, bool native = false, bool paramsOnly = false);

// Red, green, blue of a pf1g, pf8p, pf8g, pf16g or pf24RGB pixel.
std::array<std::uint8_t, 3> RgbAt(const image::ImageBuffer& image, int x, int y);

// What a written file holds.
struct PngFacts {
  int width = 0, height = 0, depth = 0, colorType = 0, interlace = 0;
  std::vector<std::string> chunkTypes;
  std::vector<std::vector<std::uint8_t>> chunkData;
  std::vector<std::uint8_t> inflated;  // the concatenated IDAT data, inflated
  const std::vector<std::uint8_t>* Find(const std::string& type) const;
};
PngFacts Inspect(std::span<const std::uint8_t> file);

}  // namespace lumastamp::formats::png::testing
