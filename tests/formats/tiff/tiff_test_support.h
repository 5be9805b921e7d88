// Shared pieces of the TIFF tests: a builder for hand-made files, a reader
// wrapper, and Pillow and libtiff's tools as independent decoders.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "image/image_buffer.h"
#include "image/io_params.h"
#include "image/progress.h"
#include "support/oracle.h"
#include "support/test_files.h"

namespace lumastamp::formats::tiff::testing {

// One directory entry of a hand-made file. Values of more than four bytes
// are placed out of line by the builder.
struct TagValue {
  std::uint16_t tag = 0;
  std::uint16_t type = 3;  // SHORT
  std::vector<std::uint32_t> values;
  std::vector<std::uint8_t> bytes;  // used instead of `values` for ASCII/UNDEFINED
  std::uint32_t countOverride = 0;  // non-zero: the stored count
};
struct PageSpec {
  std::vector<TagValue> tags;
  std::vector<std::vector<std::uint8_t>> strips;  // StripOffsets/StripByteCounts filled in
};
// Pages chained in order; big-endian when `bigEndian`.
std::vector<std::uint8_t> BuildTiff(const std::vector<PageSpec>& pages, bool bigEndian = false);
// Tags of a simple uncompressed chunky page.
PageSpec SimplePage(int width, int height, int samples, int bits, int photometric,
                    std::vector<std::uint8_t> pixels);

struct ReadResult {
  std::unique_ptr<image::ImageBuffer> image = std::make_unique<image::ImageBuffer>();
  image::IOParams params;
  bool aborting = false;
  image::ErrorKind error = image::ErrorKind::None;
  std::string message;
  std::vector<std::string> warnings;
  int pages = 0;
};
// Reads through the format table's load entry (stream header, alpha).
ReadResult ReadFromBytes(std::span<const std::uint8_t> bytes, bool native = false, int page = 0);
ReadResult ReadFromFile(const std::string& path, bool native = false, int page = 0);

std::vector<std::uint8_t> WriteToBytes(const image::ImageBuffer& image, image::IOParams& params,
                                       image::ErrorKind* error = nullptr);

// Red, green, blue, alpha of a pixel of a picture in any format the reader
// produces; alpha 255 without an alpha channel.
std::array<std::uint8_t, 4> RgbaAt(const image::ImageBuffer& image, int x, int y);

using DecodedImage = test_support::RgbaImage;
DecodedImage DecodeWithPillow(const std::string& path, int page = 0);
// libtiff's own reading, through tiff2rgba (colours premultiplied by alpha).
DecodedImage DecodeWithTiff2Rgba(const std::string& path);

using test_support::CorpusPath;
using test_support::ReadFileBytes;
using test_support::RunCommand;
using test_support::TempPath;
using test_support::WriteFileBytes;

// A test picture: a colour gradient with some structure, w x h, pf24RGB.
std::unique_ptr<image::ImageBuffer> MakeGradient(int width, int height);

}  // namespace lumastamp::formats::tiff::testing
