/*
 * Builds BMP files byte by byte from a BmpFields description, reads them back through ReadBmp, and
 * turns decoded rows into red, green, blue triples for comparison; it also runs Python scripts and
 * decodes files with Pillow and ImageMagick. BuildBmp writes the information header, masks,
 * palette and pixels first, and the 14-byte file header last, because the pixel offset and file
 * size depend on what follows it. ReadFromBytes collects the picture, parameters, progress reports
 * and error into one ReadResult.
 */
#include "formats/bmp/bmp_test_support.h"

#include <gtest/gtest.h>


#include "formats/bmp/bmp.h"
#include "image/stream.h"
#include "support/oracle.h"

namespace lumastamp::formats::bmp::testing {

namespace {

// Writes the low 16 bits little-endian; Put32 writes two such halves, low half first.
void Put16(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(std::uint8_t(v));
  out.push_back(std::uint8_t(v >> 8));
}
void Put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}

}  // namespace

std::vector<std::uint8_t> BuildBmp(const BmpFields& fields) {
  // A 12-byte header selects the core layout, with 16-bit sizes and 3-byte palette entries.
  const bool core = fields.headerSize == 12;
  std::vector<std::uint8_t> header;
  Put32(header, fields.headerSize);
  if (core) {
    Put16(header, std::uint32_t(fields.width));
    Put16(header, std::uint32_t(fields.height));
    Put16(header, 1);
    Put16(header, fields.bitsPerPixel);
  } else {
    Put32(header, std::uint32_t(fields.width));
    Put32(header, std::uint32_t(fields.height));
    Put16(header, 1);
    Put16(header, fields.bitsPerPixel);
    Put32(header, fields.compression);
    // Unless overridden, the image size is the pixel byte count.
    Put32(header, fields.imageSize.value_or(std::uint32_t(fields.pixels.size())));
    Put32(header, std::uint32_t(fields.xPelsPerMeter));
    Put32(header, std::uint32_t(fields.yPelsPerMeter));
    Put32(header, fields.colorsUsed);
    Put32(header, 0);
    for (std::uint32_t mask : fields.masksInHeader) Put32(header, mask);
    // Together with the next line this leaves the header exactly headerSize bytes: zero-padded
    // when the written fields are shorter, cut when they are longer.
    header.resize(std::max<std::size_t>(header.size(), fields.headerSize), 0);
    header.resize(fields.headerSize);
  }
  std::vector<std::uint8_t> body = header;
  // Masks after the header sit between it and the palette, so they count toward the pixel offset.
  for (std::uint32_t mask : fields.masksAfterHeader) Put32(body, mask);
  for (const image::BgrTriple& c : fields.palette) {
    body.insert(body.end(), {c.b, c.g, c.r});
    if (!core) body.push_back(0);
  }
  // Unless overridden, pixels start right after the 14-byte file header, the information header,
  // the masks and the palette.
  const std::uint32_t offset = fields.dataOffset.value_or(std::uint32_t(14 + body.size()));
  body.insert(body.end(), fields.pixels.begin(), fields.pixels.end());

  std::vector<std::uint8_t> file = {'B', 'M'};
  // The file size defaults to the whole file, file header included.
  Put32(file, fields.fileSize.value_or(std::uint32_t(14 + body.size())));
  Put32(file, 0);
  Put32(file, offset);
  file.insert(file.end(), body.begin(), body.end());
  return file;
}

ReadResult ReadFromBytes(std::span<const std::uint8_t> bytes, const ReadOptions& options) {
  ReadResult result;
  result.params.NativePixelFormat = options.native;
  // The callback records each percent and, when stopAt says so, raises the same flag Progress was
  // built on; this is how cancellation is tested.
  image::Progress progress(result.aborting);
  progress.callback = [&](int percent) {
    result.reports.push_back(percent);
    if (options.stopAt && options.stopAt(percent)) result.aborting = true;
  };
  image::MemoryStream stream(bytes);
  // The sixth argument is true when alpha is not to be kept.
  ReadBmp(stream, *result.image, result.params, progress, 0, !options.keepAlpha, &result.alpha,
          options.paramsOnly);
  result.error = progress.Error();
  result.message = progress.Message();
  result.warnings = progress.Warnings();
  return result;
}

std::array<std::uint8_t, 3> RgbAt(const image::ImageBuffer& image, int x, int y) {
  const std::uint8_t* row = image.Scanline(y);
  switch (image.PixelFormat()) {
    case image::pf1g: {
      // 1-bit rows pack the leftmost pixel in the top bit; a set bit reads as white.
      const std::uint8_t v = (row[x / 8] & (0x80 >> (x & 7))) ? 255 : 0;
      return {v, v, v};
    }
    case image::pf8p: {
      const image::BgrTriple c = image.PaletteEntry(row[x]);
      return {c.r, c.g, c.b};
    }
    // 24-bit rows are stored blue, green, red.
    case image::pf24RGB: return {row[3 * x + 2], row[3 * x + 1], row[3 * x]};
    default: ADD_FAILURE() << "unexpected pixel format " << int(image.PixelFormat()); return {0, 0, 0};
  }
}

std::string RunPython(const std::string& script) {
  // The counter gives each script its own file name.
  static int counter = 0;
  const std::string path = TempPath("bmp_script_" + std::to_string(++counter) + ".py");
  WriteFileBytes(path, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(script.data()), script.size()));
  int status = 0;
  // The path is single-quoted and stderr is merged, so any error text ends up in the returned
  // output.
  const std::string out = test_support::RunCommand(std::string(LUMASTAMP_PYTHON) + " '" + path + "' 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
  return out;
}

// The output of both decoders is converted to RGBA so it can be compared.
DecodedImage DecodeWithPillow(const std::string& path) { return test_support::AsRgba(test_support::PillowDecode(path)); }

DecodedImage DecodeWithImageMagick(const std::string& path) { return test_support::AsRgba(test_support::MagickDecode(path)); }

}  // namespace lumastamp::formats::bmp::testing
