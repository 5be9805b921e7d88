// Reading and writing PCX data in memory for the tests.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "formats/pcx/pcx.h"
#include "image/image_buffer.h"
#include "image/io_params.h"
#include "image/progress.h"
#include "image/stream.h"
#include "quant/quantizer.h"

namespace lumastamp::formats::pcx::testing {

// Holds what one load or save leaves behind: the image, the parameters, the abort flag written
// through the progress object, its error and message, and every percentage the callback reported,
// in order.
struct Result {
  std::unique_ptr<image::ImageBuffer> image = std::make_unique<image::ImageBuffer>();
  image::IOParams params;
  bool aborting = false;
  image::ErrorKind error = image::ErrorKind::None;
  std::string message;
  std::vector<int> reports;
};

// The callback captures r by reference, so each report lands in the Result that is returned;
// paramsOnly is passed straight into the read options.
inline Result LoadPcxBytes(std::span<const std::uint8_t> bytes, bool paramsOnly = false) {
  Result r;
  image::Progress progress(r.aborting);
  progress.callback = [&r](int percent) { r.reports.push_back(percent); };
  image::MemoryStream stream(bytes);
  LoadPcx(stream, *r.image, r.params, progress, image::ReadOptions{paramsOnly});
  r.error = progress.Error();
  r.message = progress.Message();
  return r;
}

// Installs the palette reducer before writing. out receives the stream's bytes even when the write
// fails, so callers should check error before decoding them.
inline Result WritePcxBytes(image::ImageBuffer& image, image::IOParams params, std::vector<std::uint8_t>& out,
                            bool streamHeader = false) {
  quant::InstallPaletteReducer();
  Result r;
  r.params = std::move(params);
  image::Progress progress(r.aborting);
  progress.callback = [&r](int percent) { r.reports.push_back(percent); };
  image::MemoryStream stream;
  WritePcxFramed(stream, image, r.params, progress, streamHeader);
  r.error = progress.Error();
  r.message = progress.Message();
  out = stream.TakeBytes();
  return r;
}

// A file assembled from header fields and encoded data.
struct PcxFixture {
  // The defaults describe a 4 x 2 picture of one 8-bit plane with encoding 1 and 4 bytes per line.
  int version = 5, encoding = 1, bitsPerPixel = 8, planes = 1;
  int xMin = 0, yMin = 0, xMax = 3, yMax = 1;
  int bytesPerLine = 4;
  std::vector<std::uint8_t> headerPalette;  // up to 48 bytes, red, green, blue
  std::vector<std::uint8_t> data;
  std::vector<std::uint8_t> tail;  // for example 0x0C and a palette
};

// Zero-fills a 128-byte header, sets both resolutions to 72 and copies at most 48 palette bytes to
// offset 16. Data and tail are appended unchanged, and values too wide for a field are truncated,
// so nothing here checks that the header agrees with the data.
inline std::vector<std::uint8_t> BuildPcx(const PcxFixture& s) {
  std::vector<std::uint8_t> h(128, 0);
  h[0] = 10;
  h[1] = std::uint8_t(s.version);
  h[2] = std::uint8_t(s.encoding);
  h[3] = std::uint8_t(s.bitsPerPixel);
  image::PutU16LE(&h[4], std::uint32_t(s.xMin));
  image::PutU16LE(&h[6], std::uint32_t(s.yMin));
  image::PutU16LE(&h[8], std::uint32_t(s.xMax));
  image::PutU16LE(&h[10], std::uint32_t(s.yMax));
  image::PutU16LE(&h[12], 72);
  image::PutU16LE(&h[14], 72);
  std::copy_n(s.headerPalette.begin(), std::min<std::size_t>(48, s.headerPalette.size()), h.begin() + 16);
  h[65] = std::uint8_t(s.planes);
  image::PutU16LE(&h[66], std::uint32_t(s.bytesPerLine));
  h.insert(h.end(), s.data.begin(), s.data.end());
  h.insert(h.end(), s.tail.begin(), s.tail.end());
  return h;
}

}  // namespace lumastamp::formats::pcx::testing
