// Metafiles built in code, and loading them the way the format table does.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "formats/metafile/metafile.h"
#include "image/image_buffer.h"
#include "image/io_params.h"
#include "image/progress.h"

namespace lumastamp::formats::metafile::testing {

// A WMF: optional placeable header, the standard header, the records, and
// the closing record.
class WmfBuilder {
 public:
  WmfBuilder& Placeable(int left, int top, int right, int bottom, int unitsPerInch);
  // `words` are the record's parameters as the file stores them.
  WmfBuilder& Record(std::uint16_t function, const std::vector<int>& words);
  // Bytes appended as they are, for damaged records.
  WmfBuilder& Raw(const std::vector<std::uint8_t>& bytes);
  std::vector<std::uint8_t> Bytes() const;

 private:
  std::vector<std::uint8_t> placeable_;
  std::vector<std::uint8_t> records_;
};

// A colour reference as the two words WMF records store.
std::vector<int> ColorWords(std::uint8_t r, std::uint8_t g, std::uint8_t b);

// An EMF: the header with the given bounds (reference-device pixels), the
// records, and the closing record.
class EmfBuilder {
 public:
  EmfBuilder(int left, int top, int right, int bottom);
  // `values` are the 32-bit parameters after type and size.
  EmfBuilder& Record(std::uint32_t type, const std::vector<std::int32_t>& values);
  EmfBuilder& RecordBytes(std::uint32_t type, const std::vector<std::uint8_t>& parameters);
  EmfBuilder& Raw(const std::vector<std::uint8_t>& bytes);
  std::vector<std::uint8_t> Bytes() const;

 private:
  std::vector<std::uint8_t> header_;
  std::vector<std::uint8_t> records_;
  int count_ = 1;
};

struct Loaded {
  std::unique_ptr<image::ImageBuffer> image = std::make_unique<image::ImageBuffer>();
  image::IOParams params;
  bool aborting = false;
  image::ErrorKind error = image::ErrorKind::None;
  std::string message;
};

Loaded Load(const std::vector<std::uint8_t>& bytes, const RenderRequest& request = {});
Loaded LoadFile(const std::string& path, const RenderRequest& request = {});

// Blue, green, red of a pf24RGB pixel as 0x00BBGGRR.
platform::ColorValue PixelAt(const image::ImageBuffer& image, int x, int y);
int AlphaAt(image::ImageBuffer& image, int x, int y);

}  // namespace lumastamp::formats::metafile::testing
