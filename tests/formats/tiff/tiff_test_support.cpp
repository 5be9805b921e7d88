/*
 * Builds hand-made TIFF byte streams for the tests and runs this reader, this writer and outside
 * decoders over in-memory buffers. BuildTiff writes the header and then, for each page, its
 * strips, its directory with tags sorted by number, and its out-of-line values. As it places each
 * directory it patches the previous link word to point at it. ByteWriter carries the chosen byte
 * order, and Encode packs tag values with it. ReadFromBytes and WriteToBytes run LoadTiff and
 * WriteTiff over a MemoryStream and collect the Progress outcome, while RgbaAt turns pixels of any
 * handled format into RGBA for comparison.
 */
#include "tiff_test_support.h"

#include <gtest/gtest.h>


#include "formats/tiff/tiff.h"
#include "image/stream.h"
#include "support/oracle.h"

namespace lumastamp::formats::tiff::testing {

namespace {

// Appends integers to `out` in the byte order set by `big`. Put32At overwrites four bytes already
// written, so an offset word can be written as a placeholder and filled in once its target is
// known.
struct ByteWriter {
  bool big = false;
  std::vector<std::uint8_t> out;
  void U16(std::uint32_t v) {
    if (big) out.insert(out.end(), {std::uint8_t(v >> 8), std::uint8_t(v)});
    else out.insert(out.end(), {std::uint8_t(v), std::uint8_t(v >> 8)});
  }
  // Built from two U16 calls. Big-endian writes the high half first, so 0x11223344 gives 11 22 33
  // 44; little-endian gives 44 33 22 11.
  void U32(std::uint32_t v) {
    if (big) {
      U16(v >> 16);
      U16(v & 0xFFFF);
    } else {
      U16(v & 0xFFFF);
      U16(v >> 16);
    }
  }
  // Encodes through a scratch writer with the same byte order and copies the result over bytes
  // pos..pos+3. Those bytes must already exist, because std::copy does not grow the vector.
  void Put32At(std::size_t pos, std::uint32_t v) {
    ByteWriter w{big, {}};
    w.U32(v);
    std::copy(w.out.begin(), w.out.end(), out.begin() + std::ptrdiff_t(pos));
  }
};

// Byte width of one value of a TIFF field type: 2 for the 16-bit types, 4 for the 32-bit ones, 8
// for the rational pairs, and 1 for every other type, including ASCII and raw bytes.
std::uint32_t SizeOf(std::uint16_t type) {
  switch (type) {
    case 3: case 8: return 2;
    case 4: case 9: case 13: return 4;
    case 5: case 10: return 8;
    default: return 1;
  }
}

// Raw `bytes`, when present, are returned unchanged. Otherwise each value is cut to the type's
// width: one byte, a 16-bit word, or, for every wider type, a 32-bit word.
std::vector<std::uint8_t> Encode(const TagValue& t, bool big) {
  if (!t.bytes.empty()) return t.bytes;
  ByteWriter w{big, {}};
  for (std::uint32_t v : t.values) {
    switch (SizeOf(t.type)) {
      case 1: w.out.push_back(std::uint8_t(v)); break;
      case 2: w.U16(v); break;
      default: w.U32(v); break;
    }
  }
  return w.out;
}

}  // namespace

std::vector<std::uint8_t> BuildTiff(const std::vector<PageSpec>& pages, bool bigEndian) {
  ByteWriter w{bigEndian, {}};
  // The header is the byte-order mark followed by 42 in that order. The first-directory offset at
  // position 4 is written as 0 and patched once the first directory is placed.
  w.out = bigEndian ? std::vector<std::uint8_t>{'M', 'M', 0, 42} : std::vector<std::uint8_t>{'I', 'I', 42, 0};
  w.U32(0);
  std::size_t link = 4;
  for (const PageSpec& page : pages) {
    std::vector<TagValue> tags = page.tags;
    // Strips go before the directory, each starting at an even offset. Their offsets and lengths
    // become LONG arrays for tags 273 and 279, which are added to the page's own tags.
    if (!page.strips.empty()) {
      TagValue offsets{273, 4, {}, {}, 0}, counts{279, 4, {}, {}, 0};
      for (const auto& strip : page.strips) {
        if (w.out.size() % 2) w.out.push_back(0);
        offsets.values.push_back(std::uint32_t(w.out.size()));
        counts.values.push_back(std::uint32_t(strip.size()));
        w.out.insert(w.out.end(), strip.begin(), strip.end());
      }
      tags.push_back(offsets);
      tags.push_back(counts);
    }
    // Directory entries must be in ascending tag order. std::sort is not stable, so duplicate tags
    // end up in an unspecified order.
    std::sort(tags.begin(), tags.end(), [](const TagValue& a, const TagValue& b) { return a.tag < b.tag; });
    std::vector<std::pair<std::size_t, std::vector<std::uint8_t>>> deferred;
    // The directory starts on an even offset. The link word recorded in `link` (the header's word
    // or the previous page's next-directory word) is patched to this position.
    if (w.out.size() % 2) w.out.push_back(0);
    const std::uint32_t dirPos = std::uint32_t(w.out.size());
    w.Put32At(link, dirPos);
    w.U16(std::uint32_t(tags.size()));
    for (const TagValue& t : tags) {
      const std::vector<std::uint8_t> bytes = Encode(t, bigEndian);
      w.U16(t.tag);
      w.U16(t.type);
      // A non-zero countOverride lets a test store a count that disagrees with the data. Otherwise
      // the count is the number of values or of raw bytes.
      const std::uint32_t count =
          t.countOverride ? t.countOverride : std::uint32_t(t.bytes.empty() ? t.values.size() : t.bytes.size());
      w.U32(count);
      // A value of up to four bytes sits in the entry itself, left-aligned and zero-padded; one
      // little-endian SHORT 5 becomes 05 00 00 00. A larger value gets a zero placeholder whose
      // position is remembered in `deferred`.
      if (bytes.size() <= 4) {
        std::vector<std::uint8_t> field = bytes;
        field.resize(4, 0);
        w.out.insert(w.out.end(), field.begin(), field.end());
      } else {
        deferred.emplace_back(w.out.size(), bytes);
        w.U32(0);
      }
    }
    // The next-directory word is left 0 and its position kept, so the next page can chain in.
    // After the last page it stays 0 and ends the chain.
    link = w.out.size();
    w.U32(0);
    // Out-of-line values follow the directory, each on an even offset, and each entry's
    // placeholder is patched to point at its value.
    for (auto& [pos, bytes] : deferred) {
      if (w.out.size() % 2) w.out.push_back(0);
      w.Put32At(pos, std::uint32_t(w.out.size()));
      w.out.insert(w.out.end(), bytes.begin(), bytes.end());
    }
  }
  return w.out;
}

// Builds one uncompressed strip holding every row, so RowsPerStrip equals the height. The bit
// depth is repeated once per sample. `pixels` must already be packed in file layout, and its
// length becomes the strip byte count.
PageSpec SimplePage(int width, int height, int samples, int bits, int photometric, std::vector<std::uint8_t> pixels) {
  PageSpec page;
  const auto tag = [](std::uint16_t id, std::uint16_t type, std::vector<std::uint32_t> values) {
    return TagValue{id, type, std::move(values), {}, 0};
  };
  page.tags = {tag(256, 4, {std::uint32_t(width)}),
               tag(257, 4, {std::uint32_t(height)}),
               tag(258, 3, std::vector<std::uint32_t>(std::size_t(samples), std::uint32_t(bits))),
               tag(259, 3, {1}),
               tag(262, 3, {std::uint32_t(photometric)}),
               tag(277, 3, {std::uint32_t(samples)}),
               tag(278, 4, {std::uint32_t(height)})};
  page.strips = {std::move(pixels)};
  return page;
}

// Reads page `page` of `bytes` through LoadTiff, with `native` setting NativePixelFormat. Failures
// do not throw; they are copied out of Progress, and `pages` is the image count the reader left in
// params.
ReadResult ReadFromBytes(std::span<const std::uint8_t> bytes, bool native, int page) {
  ReadResult result;
  result.params.NativePixelFormat = native;
  result.params.SetImageIndex(page);
  image::Progress progress(result.aborting);
  image::MemoryStream stream(bytes);
  LoadTiff(stream, *result.image, result.params, progress, image::ReadOptions{});
  result.error = progress.Error();
  result.message = progress.Message();
  result.warnings = progress.Warnings();
  result.pages = result.params.ImageCount();
  return result;
}

ReadResult ReadFromFile(const std::string& path, bool native, int page) {
  const std::vector<std::uint8_t> bytes = ReadFileBytes(path);
  return ReadFromBytes(bytes, native, page);
}

// Always writes a fresh file, because the second WriteTiff argument is false.
std::vector<std::uint8_t> WriteToBytes(const image::ImageBuffer& image, image::IOParams& params,
                                       image::ErrorKind* error) {
  bool aborting = false;
  image::Progress progress(aborting);
  image::MemoryStream stream;
  WriteTiff(stream, false, &image, params, progress);
  if (error) *error = progress.Error();
  // With no `error` pointer the write must not abort. A caller that passes one checks the error
  // kind itself.
  EXPECT_TRUE(error || !aborting) << progress.Message();
  return stream.TakeBytes();
}

// Alpha comes from a separate channel buffer holding one byte per pixel, or one bit per pixel with
// the most significant bit first; for x = 10 that is byte 1, mask 0x20. Colour is reduced to 8
// bits per channel.
std::array<std::uint8_t, 4> RgbaAt(const image::ImageBuffer& image, int x, int y) {
  std::uint8_t alpha = 255;
  if (const image::ImageBuffer* a = image.AlphaChannelIfAny()) {
    const std::uint8_t* row = a->Scanline(y);
    alpha = a->PixelFormat() == image::pf1g ? ((row[x / 8] & (0x80 >> (x & 7))) ? 255 : 0) : row[x];
  }
  const std::uint8_t* row = image.Scanline(y);
  switch (image.PixelFormat()) {
    case image::pf1g: {
      const std::uint8_t v = (row[x / 8] & (0x80 >> (x & 7))) ? 255 : 0;
      return {v, v, v, alpha};
    }
    case image::pf8p: {
      const image::BgrTriple c = image.PaletteEntry(row[x]);
      return {c.r, c.g, c.b, alpha};
    }
    case image::pf8g: return {row[x], row[x], row[x], alpha};
    // Takes only the byte at the odd offset of each 16-bit sample.
    case image::pf16g: return {row[2 * x + 1], row[2 * x + 1], row[2 * x + 1], alpha};
    // pf24RGB bytes are read as blue, green, red, so red comes from offset 2.
    case image::pf24RGB: return {row[3 * x + 2], row[3 * x + 1], row[3 * x], alpha};
    // Takes bytes 1, 3 and 5 of the six-byte pixel.
    case image::pfRGB48: return {row[6 * x + 1], row[6 * x + 3], row[6 * x + 5], alpha};
    case image::pfCMYK: {
      // Stored inverted (255 = no ink): the products give the colour.
      const std::uint8_t* p = row + 4 * x;
      // Each colour byte is multiplied by the fourth byte. For example, p = {255, 128, 0, 128}
      // gives (128, 64, 0).
      return {std::uint8_t(p[0] * p[3] / 255), std::uint8_t(p[1] * p[3] / 255), std::uint8_t(p[2] * p[3] / 255), alpha};
    }
    default: ADD_FAILURE() << "unexpected pixel format " << int(image.PixelFormat()); return {0, 0, 0, 0};
  }
}

DecodedImage DecodeWithPillow(const std::string& path, int page) {
  return test_support::AsRgba(test_support::PillowDecode(path, {.frame = page}));
}

DecodedImage DecodeWithTiff2Rgba(const std::string& path) {
  // The counter gives each call its own output file within one run.
  static int counter = 0;
  const std::string out = TempPath("rgba" + std::to_string(counter++) + ".tif");
  int status = 0;
  RunCommand("tiff2rgba -c none '" + path + "' '" + out + "' 2>&1", &status);
  // A failed run returns an image with only `error` set, which callers check before using pixels.
  if (status != 0) {
    DecodedImage failed;
    failed.error = "tiff2rgba failed";
    return failed;
  }
  return DecodeWithPillow(out);
}

std::unique_ptr<image::ImageBuffer> MakeGradient(int width, int height) {
  auto picture = std::make_unique<image::ImageBuffer>(width, height, image::pf24RGB);
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row = picture->Scanline(y);
    for (int x = 0; x < width; ++x) {
      row[3 * x] = std::uint8_t(x * 255 / std::max(1, width - 1));
      row[3 * x + 1] = std::uint8_t(y * 255 / std::max(1, height - 1));
      row[3 * x + 2] = std::uint8_t(((x / 7) ^ (y / 5)) * 37);
    }
  }
  return picture;
}

}  // namespace lumastamp::formats::tiff::testing
