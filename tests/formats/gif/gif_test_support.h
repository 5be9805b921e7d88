// Reading and writing GIF data in memory for the tests, and a builder for
// hand-made files.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "image/image_buffer.h"
#include "image/io_params.h"
#include "image/progress.h"

namespace lumastamp::formats::gif::testing {

// Installs the LZW hooks and the palette reducer, as start-up does.
void InstallCodecs();

struct Result {
  std::unique_ptr<image::ImageBuffer> image = std::make_unique<image::ImageBuffer>();
  image::IOParams params;
  bool aborting = false;
  image::ErrorKind error = image::ErrorKind::None;
  std::string message;
  std::vector<int> reports;
  std::vector<std::string> warnings;
};

// The format table's load (frames composed up to `index`).
Result LoadGifBytes(std::span<const std::uint8_t> bytes, int index = 0, bool native = false);
// The single-image read.
Result ReadGifBytes(std::span<const std::uint8_t> bytes, int index = 0, bool paramsOnly = false);
// Writes `image` with `params`; the bytes in `out`.
Result WriteGifBytes(image::ImageBuffer& image, image::IOParams params, std::vector<std::uint8_t>& out);

// LZW data of an image (minimum code size byte, sub-blocks, terminator)
// built from explicit codes, each written with the given width.
struct Code {
  int value;
  int width;
};
std::vector<std::uint8_t> PackCodes(int minCodeSize, const std::vector<Code>& codes);

// A file assembled block by block.
class GifBuilder {
 public:
  GifBuilder(int screenWidth, int screenHeight, std::vector<image::BgrTriple> globalTable = {}, int background = 0);
  GifBuilder& Control(int disposal, int transparentIndex, bool transparent, int delay = 0);
  GifBuilder& Comment(const std::string& text);
  // Image data given as indices (encoded by our encoder at `bits`), or raw.
  GifBuilder& Image(int left, int top, int width, int height, const std::vector<std::uint8_t>& indices, int bits,
                    std::vector<image::BgrTriple> localTable = {}, bool interlaced = false);
  GifBuilder& RawImage(int left, int top, int width, int height, const std::vector<std::uint8_t>& data,
                       std::vector<image::BgrTriple> localTable = {}, bool interlaced = false);
  GifBuilder& Bytes(const std::vector<std::uint8_t>& bytes);
  std::vector<std::uint8_t> Build(bool trailer = true) const;

 private:
  std::vector<std::uint8_t> bytes_;
};

// A table of `bits` colours: black, white, red, green, blue, then greys.
std::vector<image::BgrTriple> TestTable(int bits);

}  // namespace lumastamp::formats::gif::testing
