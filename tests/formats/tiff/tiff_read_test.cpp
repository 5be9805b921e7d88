// Reading hand-made files: the tag rules, the sample layouts whose handling
// differs between readers, and a table of hostile files.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "formats/formats.h"
#include "formats/tiff/fax.h"
#include "formats/tiff/tiff.h"
#include "image/stream.h"
#include "tiff_test_support.h"

namespace lumastamp::formats::tiff::testing {
namespace {

using image::ErrorKind;

// Fixture for the reading tests; InitializeFormats runs once for the whole suite.
class TiffRead : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitializeFormats(); }
};

// Builds a tag from its number, field type and numeric values, with no byte payload and a count
// field of 0.
TagValue Tag(std::uint16_t tag, std::uint16_t type, std::vector<std::uint32_t> values) {
  return TagValue{tag, type, std::move(values), {}, 0};
}

// Removes any entry with the same tag number before adding the new one, so a page never holds the
// same tag twice.
void SetTag(PageSpec& page, TagValue tag) {
  std::erase_if(page.tags, [&](const TagValue& t) { return t.tag == tag.tag; });
  page.tags.push_back(std::move(tag));
}

TEST_F(TiffRead, BothByteOrdersGiveTheSamePixels) {
  // 16-bit grey, high bytes 0x12, 0x34; the 12-bit rule takes bits 4..11.
  const std::vector<std::uint8_t> little = {0x00, 0x12, 0x40, 0x34}, big = {0x12, 0x00, 0x34, 0x40};
  for (bool bigEndian : {false, true}) {
    PageSpec page = SimplePage(2, 1, 1, 16, 1, bigEndian ? big : little);
    const ReadResult r = ReadFromBytes(BuildTiff({page}, bigEndian));
    ASSERT_EQ(r.error, ErrorKind::None) << r.message;
    EXPECT_EQ(RgbaAt(*r.image, 0, 0)[0], 0x12);
    EXPECT_EQ(RgbaAt(*r.image, 1, 0)[0], 0x34);
    // TiffByteOrder is true for a little-endian file.
    EXPECT_EQ(r.params.TiffByteOrder, !bigEndian);
    // Adds an ASCII tag 305 string that triggers the 12-bit rule. Each sample is shifted right by
    // 4 and clamped: 0x1200 >> 4 = 0x120 and 0x3440 >> 4 = 0x344 are both above 255, so both
    // pixels read 255.
    page.tags.push_back(TagValue{305, 2, {}, {'L', 'o', 'o', 'k', '@', 'M', 'o', 'l', 'l', 'i', ' ', 'v', '1', '.', '1', 0}, 0});
    const ReadResult molli = ReadFromBytes(BuildTiff({page}, bigEndian));
    EXPECT_EQ(RgbaAt(*molli.image, 0, 0)[0], 0xFF) << "0x1200 >> 4 is clamped";
    EXPECT_EQ(RgbaAt(*molli.image, 1, 0)[0], 0xFF);
  }
}

TEST_F(TiffRead, DirectoryChainsThatLoopEnd) {
  const PageSpec page = SimplePage(1, 1, 1, 8, 1, {7});
  std::vector<std::uint8_t> file = BuildTiff({page, page});
  // Point the second directory's next offset back at the first: A -> B -> A.
  const std::uint32_t first = image::GetU32LE(&file[4]);
  const std::uint16_t entries = image::GetU16LE(&file[first]);
  const std::uint32_t second = image::GetU32LE(&file[first + 2 + 12 * entries]);
  const std::uint16_t entries2 = image::GetU16LE(&file[second]);
  image::PutU32LE(&file[second + 2 + 12 * entries2], first);
  // The loop back to A is noticed and reading stops after two pages.
  EXPECT_EQ(ReadFromBytes(file).pages, 2);
  // A directory that links to itself.
  image::PutU32LE(&file[second + 2 + 12 * entries2], second);
  const ReadResult self = ReadFromBytes(file, false, 1);
  EXPECT_EQ(self.pages, 2);
  EXPECT_EQ(self.error, ErrorKind::None);
}

// With no resolution tags, DpiX defaults to 300.
TEST_F(TiffRead, ResolutionInCentimetresAndMissingResolution) {
  PageSpec page = SimplePage(1, 1, 1, 8, 1, {0});
  const ReadResult none = ReadFromBytes(BuildTiff({page}));
  EXPECT_EQ(none.params.DpiX(), 300);
  // 11811/100 pixels per centimetre with unit 3 is 118.11 * 2.54 = 299.99 per inch, which reads as
  // 300.
  page.tags.push_back(Tag(282, 5, {11811, 100}));
  page.tags.push_back(Tag(283, 5, {11811, 100}));
  page.tags.push_back(Tag(296, 3, {3}));
  const ReadResult cm = ReadFromBytes(BuildTiff({page}));
  EXPECT_EQ(cm.params.DpiX(), 300);
  EXPECT_EQ(cm.params.DpiY(), 300);
}

// A valid strip that starts with two Clear codes (256, 256, 65, 66, End):
// libtiff reads it as the bytes 41 42.
TEST_F(TiffRead, LzwStripStartingWithTwoClears) {
  PageSpec page = SimplePage(2, 1, 1, 8, 1, {0x80, 0x40, 0x08, 0x24, 0x28, 0x08});
  SetTag(page, Tag(259, 3, {5}));
  const ReadResult r = ReadFromBytes(BuildTiff({page}));
  ASSERT_EQ(r.error, ErrorKind::None) << r.message;
  EXPECT_EQ(RgbaAt(*r.image, 0, 0)[0], 0x41);
  EXPECT_EQ(RgbaAt(*r.image, 1, 0)[0], 0x42);
}

TEST_F(TiffRead, MissingStripByteCountsReadToTheEnd) {
  // There are no strip data and, once rebuilt, only a strip offset and no byte count. The four
  // bytes appended at `offset` are all the reader has, one per pixel of the 2 x 2 page, so pixel
  // (1,1) is the fourth byte.
  PageSpec page = SimplePage(2, 2, 1, 8, 1, {});
  page.strips.clear();
  std::vector<std::uint8_t> file = BuildTiff({page});
  const std::uint32_t offset = std::uint32_t(file.size());
  page.tags.push_back(Tag(273, 4, {offset}));
  file = BuildTiff({page});
  // The builder put the directory first; the pixels follow at `offset`.
  file.resize(offset, 0);
  file.insert(file.end(), {10, 20, 30, 40});
  const ReadResult r = ReadFromBytes(file);
  ASSERT_EQ(r.error, ErrorKind::None) << r.message;
  EXPECT_EQ(RgbaAt(*r.image, 1, 1)[0], 40);
}

// Sample layouts where a careless reader shows the wrong thing.
TEST_F(TiffRead, SampleLayouts) {
  struct Case {
    const char* name;
    PageSpec page;
    std::array<std::uint8_t, 4> first;  // RGBA of pixel 0
    bool hasAlpha;
  };
  // The SimplePage arguments are width, height, samples per pixel, bits, photometric and the strip
  // bytes.
  auto rgbx = SimplePage(1, 1, 4, 8, 2, {10, 20, 30, 0});
  // With 338 set to 0 the fourth sample is padding. Alpha stays 255 and the picture gets no alpha
  // channel.
  rgbx.tags.push_back(Tag(338, 3, {0}));
  auto rgba = SimplePage(1, 1, 4, 8, 2, {10, 20, 30, 128});
  rgba.tags.push_back(Tag(338, 3, {2}));
  // Associated alpha 100 divides out as value * 255 / 100: 50 gives 127, 100 gives 255, and 200
  // gives 510, which is clamped to 255.
  auto premultiplied = SimplePage(1, 1, 4, 8, 2, {50, 100, 200, 100});
  premultiplied.tags.push_back(Tag(338, 3, {1}));
  auto transparent = SimplePage(1, 1, 4, 8, 2, {50, 100, 200, 0});
  transparent.tags.push_back(Tag(338, 3, {1}));
  auto paletteAlpha = SimplePage(1, 1, 2, 8, 3, {1, 200});
  // The colour map holds all red entries, then all green, then all blue, 256 each, so index 1 of
  // the red block makes entry 1 pure red (0xFFFF scales to 255).
  std::vector<std::uint32_t> map(3 * 256, 0);
  map[1] = 0xFFFF;  // entry 1 is red
  paletteAlpha.tags.push_back(Tag(320, 3, map));
  auto shortMap = SimplePage(2, 1, 1, 8, 3, {1, 200});
  // Six values make two entries per channel. Pixel 0 uses index 1, which exists; pixel 1 uses
  // index 200, which does not.
  shortMap.tags.push_back(Tag(320, 3, {0, 65535, 0, 0, 0, 0}));  // 2 entries, index 200 missing
  const std::vector<Case> cases = {
      {"RGBX padding stays opaque", rgbx, {10, 20, 30, 255}, false},
      {"unassociated alpha", rgba, {10, 20, 30, 128}, true},
      {"associated alpha is divided out", premultiplied, {127, 255, 255, 100}, true},
      {"associated alpha of 0 gives black", transparent, {0, 0, 0, 0}, true},
      {"palette alpha is the second sample", paletteAlpha, {255, 0, 0, 200}, true},
      {"3-bit grey scales to the full range", SimplePage(2, 1, 1, 3, 1, {0xE0}), {255, 255, 255, 255}, false},
      {"5-bit grey", SimplePage(1, 1, 1, 5, 1, {0x80}), {131, 131, 131, 255}, false},
      {"short colour map fills what it has", shortMap, {255, 0, 0, 255}, false},
  };
  for (const Case& c : cases) {
    const ReadResult r = ReadFromBytes(BuildTiff({c.page}));
    ASSERT_EQ(r.error, ErrorKind::None) << c.name << ": " << r.message;
    EXPECT_EQ(RgbaAt(*r.image, 0, 0), c.first) << c.name;
    EXPECT_EQ(r.image->HasAlphaChannel(), c.hasAlpha) << c.name;
  }
}

// zlib's compress writes a zlib stream, header and Adler-32 trailer included, which is what the
// Deflate compression codes expect. The buffer is sized by compressBound and then trimmed to the
// length written.
std::vector<std::uint8_t> Deflate(const std::vector<std::uint8_t>& raw) {
  uLongf size = compressBound(uLong(raw.size()));
  std::vector<std::uint8_t> out(size);
  compress(out.data(), &size, raw.data(), uLong(raw.size()));
  out.resize(size);
  return out;
}

// 16-bit grey and RGB with an alpha sample, in both byte orders: the
// colour samples exactly, alpha as its high byte in the 8-bit plane; and the
// writer's own file of the same picture reads back alike.
TEST_F(TiffRead, SixteenBitSamplesWithAlphaKeepTheirDepth) {
  struct Case {
    const char* name;
    int samples;
    int photometric;
    image::PixelFormatCode format;
    std::uint32_t extraSample;  // 1 associated, 2 unassociated
  };
  const Case cases[] = {
      {"grey and alpha", 2, 1, image::pf16g, 2},
      {"RGB and alpha", 4, 2, image::pfRGB48, 2},
      {"RGB and opaque associated alpha", 4, 2, image::pfRGB48, 1},
  };
  const int width = 5, height = 3;
  for (const Case& c : cases) {
    for (const bool bigEndian : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (bigEndian ? ", big-endian" : ", little-endian"));
      // Index of the alpha sample, which is also the number of colour samples.
      const int colour = c.samples - 1;
      // Every colour sample gets a distinct 16-bit value. Alpha is 0x1234 + 0x0F0F*(x+y) for
      // unassociated alpha and 0xFFFF for associated alpha, so that dividing it out cannot change
      // the colours.
      const auto sample = [&](int x, int y, int k) -> unsigned {
        // Associated alpha is left opaque, so the colours stay as stored.
        if (k == colour) return c.extraSample == 1 ? 0xFFFF : unsigned(0x1234 + 0x0F0F * (x + y));
        return unsigned(1000 * (y * width + x) + 257 * k + 3 * x + 1) & 0xFFFF;
      };
      std::vector<std::uint8_t> pixels;
      for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
          for (int k = 0; k < c.samples; ++k) {
            const unsigned v = sample(x, y, k);
            // Writes each 16-bit sample in the file's own byte order, high byte first for
            // big-endian.
            pixels.push_back(std::uint8_t(bigEndian ? v >> 8 : v));
            pixels.push_back(std::uint8_t(bigEndian ? v : v >> 8));
          }
      PageSpec page = SimplePage(width, height, c.samples, 16, c.photometric, pixels);
      page.tags.push_back({338, 3, {c.extraSample}, {}, 0});
      const std::vector<std::uint8_t> file = BuildTiff({page}, bigEndian);
      ReadResult r = ReadFromBytes(file, true);
      ASSERT_FALSE(r.aborting) << r.message;
      ASSERT_EQ(r.image->PixelFormat(), c.format);
      ASSERT_TRUE(r.image->HasAlphaChannel());
      const auto check = [&](const image::ImageBuffer& picture) {
        for (int y = 0; y < height; ++y)
          for (int x = 0; x < width; ++x) {
            for (int k = 0; k < colour; ++k)
              ASSERT_EQ(image::GetU16LE(picture.Scanline(y) + (x * colour + k) * 2), sample(x, y, k)) << x << y << k;
            ASSERT_EQ(picture.AlphaChannelIfAny()->Scanline(y)[x], sample(x, y, colour) >> 8) << x << y;
          }
      };
      check(*r.image);
      // The associated case is not written back; only the unassociated layouts are checked through
      // the writer's own file.
      if (c.extraSample == 1) continue;
      image::IOParams params;
      params.ResetInfo();
      const std::vector<std::uint8_t> written = WriteToBytes(*r.image, params);
      ReadResult back = ReadFromBytes(written, true);
      ASSERT_FALSE(back.aborting) << back.message;
      ASSERT_EQ(back.image->PixelFormat(), c.format);
      ASSERT_TRUE(back.image->HasAlphaChannel());
      check(*back.image);
    }
  }
}

// The stored differences 10, 5, 5 add up to 10, 15 and 20, so the last pixel must read 20 once the
// predictor is undone. Both Deflate codes are checked.
TEST_F(TiffRead, DeflateWithPredictorIsUndone) {
  // Differences 10, +5, +5 along the row.
  for (std::uint32_t code : {8u, 32946u}) {
    PageSpec page = SimplePage(3, 1, 1, 8, 1, Deflate({10, 5, 5}));
    SetTag(page, Tag(259, 3, {code}));
    page.tags.push_back(Tag(317, 3, {2}));
    const ReadResult r = ReadFromBytes(BuildTiff({page}));
    ASSERT_EQ(r.error, ErrorKind::None) << r.message;
    EXPECT_EQ(RgbaAt(*r.image, 2, 0)[0], 20) << code;
  }
}

// A strip inflates into exactly its rows: data that runs long is cut at the
// strip's end, data that is cut or damaged keeps the rows before the damage.
TEST_F(TiffRead, DeflateStripsThatRunLongOrShortKeepTheirRows) {
  const std::vector<std::uint8_t> rows = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};  // three rows of 4
  const std::vector<std::uint8_t> whole = Deflate(rows);
  std::vector<std::uint8_t> cut(whole.begin(), whole.begin() + std::ptrdiff_t(whole.size() / 2));
  std::vector<std::uint8_t> damaged = whole;
  // The last four bytes are zlib's Adler-32, so flipping the second-to-last byte damages only the
  // checksum and leaves the pixel data intact.
  damaged[damaged.size() - 2] ^= 0xFF;  // the checksum
  struct Case {
    const char* name;
    int height;
    std::vector<std::uint8_t> strip;
    int lastGoodRow;
  };
  // lastGoodRow is the last row checked. "Longer" has three rows of data for a 2-row page and
  // keeps rows 0..1. A bad checksum still keeps all three rows. -1 checks no row, only that the
  // read succeeds.
  const Case cases[] = {{"longer than the strip", 2, whole, 1}, {"exact", 3, whole, 2},
                        {"bad checksum", 3, damaged, 2}, {"cut in half", 3, cut, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PageSpec page = SimplePage(4, c.height, 1, 8, 1, c.strip);
    SetTag(page, Tag(259, 3, {32946}));
    const ReadResult r = ReadFromBytes(BuildTiff({page}));
    ASSERT_EQ(r.error, ErrorKind::None) << r.message;
    for (int y = 0; y <= c.lastGoodRow; ++y)
      for (int x = 0; x < 4; ++x) EXPECT_EQ(RgbaAt(*r.image, x, y)[0], rows[std::size_t(y * 4 + x)]);
  }
}

// Keeps the picture storage the reader allocates in a file for as long as it
// lives: file-backed rows run top-down, memory rows bottom-up.
struct FileBackedPictures {
  // Override 1 makes every picture large enough to be file-backed; the destructor sets the
  // override back to 0. The class cannot be copied, so the reset happens once.
  FileBackedPictures() { image::ImageBuffer::SetMinFileSizeOverride(1); }
  ~FileBackedPictures() { image::ImageBuffer::SetMinFileSizeOverride(0); }
  FileBackedPictures(const FileBackedPictures&) = delete;
  FileBackedPictures& operator=(const FileBackedPictures&) = delete;
};

// Each sample minus the same sample one pixel to the left, as an encoder
// using horizontal differencing stores the rows; 16-bit samples little-endian.
std::vector<std::uint8_t> Differenced(const std::vector<std::uint8_t>& rows, int width, int samples, int bits) {
  std::vector<std::uint8_t> out = rows;
  const std::size_t rowBytes = std::size_t(width * samples * bits / 8);
  const std::size_t step = std::size_t(samples * bits / 8);
  for (std::size_t start = 0; start < rows.size(); start += rowBytes) {
    for (std::size_t i = start + rowBytes; i-- > start + step;) {
      if (bits == 8) {
        out[i] = std::uint8_t(rows[i] - rows[i - step]);
      } else if ((i - start) % 2 == 0) {
        const auto v = std::uint16_t(image::GetU16LE(&rows[i]) - image::GetU16LE(&rows[i - step]));
        image::PutU16LE(&out[i], v);
      }
    }
  }
  return out;
}

// Deflate strips decode to the same pixels whichever way they reach the
// picture: RGB straight into its rows (with the row padding of odd widths
// and the bottom-up order of memory storage), other layouts row by row;
// with and without the predictor, a last strip of fewer rows and a strip
// whose data ends rows early (those rows stay black).
TEST_F(TiffRead, DeflateStripsGiveTheirPixelsInEveryLayout) {
  struct Case {
    const char* name;
    int width, height, rowsPerStrip, samples, bits, photometric, predictor;
    int rowsStoredInLastStrip;  // 0: all of them
  };
  const Case cases[] = {
      {"rgb, odd width, last strip shorter", 5, 7, 3, 3, 8, 2, 2, 0},
      {"rgb, width of whole words, one strip", 8, 4, 4, 3, 8, 2, 2, 0},
      {"rgb, no predictor, even rows", 6, 6, 2, 3, 8, 2, 1, 0},
      {"rgb, data ends early", 5, 5, 5, 3, 8, 2, 2, 2},
      {"rgb, one pixel wide", 1, 3, 2, 3, 8, 2, 2, 0},
      {"grey, odd width", 7, 5, 2, 1, 8, 1, 2, 0},
      {"grey with alpha", 3, 3, 2, 2, 8, 1, 2, 0},
      {"rgba", 5, 3, 2, 4, 8, 2, 2, 0},
      {"16-bit grey", 5, 3, 2, 1, 16, 1, 2, 0},
      {"16-bit rgb", 3, 3, 3, 3, 16, 2, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int sampleBytes = c.bits / 8, rowBytes = c.width * c.samples * sampleBytes;
    std::vector<std::uint8_t> pixels(std::size_t(rowBytes * c.height));
    std::uint32_t state = 7;
    // A linear congruential sequence from a fixed seed, top byte kept, gives the same noisy pixels
    // on every run.
    for (std::uint8_t& b : pixels) b = std::uint8_t((state = state * 1664525u + 1013904223u) >> 24);
    PageSpec page = SimplePage(c.width, c.height, c.samples, c.bits, c.photometric, {});
    // Runs with the predictor use code 8 and those without use 32946, so both Deflate codes are
    // covered.
    SetTag(page, Tag(259, 3, {c.predictor == 2 ? 8u : 32946u}));
    SetTag(page, Tag(278, 4, {std::uint32_t(c.rowsPerStrip)}));
    if (c.predictor == 2) page.tags.push_back(Tag(317, 3, {2}));
    if (c.samples == 2 || c.samples == 4) page.tags.push_back(Tag(338, 3, {2}));
    page.strips.clear();
    for (int y = 0; y < c.height; y += c.rowsPerStrip) {
      int rows = std::min(c.rowsPerStrip, c.height - y);
      // Only in the last strip, and only when rowsStoredInLastStrip is set, are fewer rows
      // compressed than the strip spans.
      if (y + rows == c.height && c.rowsStoredInLastStrip > 0) rows = c.rowsStoredInLastStrip;
      const std::vector<std::uint8_t> strip(pixels.begin() + y * rowBytes, pixels.begin() + (y + rows) * rowBytes);
      page.strips.push_back(Deflate(c.predictor == 2 ? Differenced(strip, c.width, c.samples, c.bits) : strip));
    }
    const std::vector<std::uint8_t> file = BuildTiff({page});
    // Rows before the last strip plus the rows it stores. For "data ends early" that is 5 - 5 + 2
    // = 2, so rows 2..4 must read black.
    const int storedRows = c.rowsStoredInLastStrip > 0 ? c.height - c.rowsPerStrip + c.rowsStoredInLastStrip : c.height;
    // Each file is read twice, once into memory-backed storage and once into file-backed storage,
    // because the two order their rows differently.
    for (bool inFile : {false, true}) {
      SCOPED_TRACE(inFile ? "file-backed picture" : "picture in memory");
      std::optional<FileBackedPictures> fileBacked;
      if (inFile) fileBacked.emplace();
      const ReadResult r = ReadFromBytes(file);
      ASSERT_EQ(r.error, ErrorKind::None) << r.message;
      ASSERT_EQ(r.image->Width(), c.width);
      ASSERT_EQ(r.image->Height(), c.height);
      for (int y = 0; y < c.height; ++y)
        for (int x = 0; x < c.width; ++x) {
          // The high byte of a little-endian 16-bit sample.
          const auto sample = [&](int k) {
            // For 8-bit samples sampleBytes - 1 is 0, so this picks the byte itself.
            return y < storedRows ? pixels[std::size_t((y * c.width + x) * c.samples + k) * std::size_t(sampleBytes) +
                                           std::size_t(sampleBytes - 1)]
                                  : std::uint8_t(0);
          };
          // Grey is repeated into R, G and B. Layouts with 2 or 4 samples take alpha from their
          // last sample.
          std::array<std::uint8_t, 4> want = {sample(0), sample(0), sample(0), 255};
          if (c.samples >= 3) want = {sample(0), sample(1), sample(2), 255};
          if (c.samples == 2 || c.samples == 4) want[3] = sample(c.samples - 1);
          ASSERT_EQ(RgbaAt(*r.image, x, y), want) << "pixel " << x << ", " << y;
        }
    }
  }
}

// Planes apart: each Deflate strip holds one sample of every pixel, and the
// three are put together, not read as whole pixels.
TEST_F(TiffRead, PlanarDeflateRgbJoinsItsPlanes) {
  const std::vector<std::uint8_t> red = {10, 20, 30, 40, 50, 60}, green = {1, 2, 3, 4, 5, 6},
                                   blue = {200, 190, 180, 170, 160, 150};
  PageSpec page = SimplePage(3, 2, 3, 8, 2, {});
  SetTag(page, Tag(259, 3, {8}));
  // Tag 284 set to 2 stores the planes apart. The three strips are taken in red, green, blue
  // order, one whole plane each.
  page.tags.push_back(Tag(284, 3, {2}));
  page.strips = {Deflate(red), Deflate(green), Deflate(blue)};
  const ReadResult r = ReadFromBytes(BuildTiff({page}));
  ASSERT_EQ(r.error, ErrorKind::None) << r.message;
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) {
      const std::size_t i = std::size_t(y * 3 + x);
      EXPECT_EQ(RgbaAt(*r.image, x, y), (std::array<std::uint8_t, 4>{red[i], green[i], blue[i], 255}))
          << "pixel " << x << ", " << y;
    }
}

TEST_F(TiffRead, BilevelLabelledRgbWithGroup4OpensBlackOnWhite) {
  image::MemoryStream coded;
  // Group 4 encoder for 16-pixel rows, writing into `coded`. Finish comes after the last row.
  fax::FaxEncoder encoder(fax::FaxKind::Group4, 16, coded, 1);
  const std::uint8_t row[2] = {0x0F, 0x00};  // pixels 4..7 black
  encoder.EncodeRow(row);
  encoder.Finish();
  // 1 bit per sample under photometric 2; the read must still give a bilevel picture.
  PageSpec page = SimplePage(16, 1, 1, 1, 2, coded.Bytes());
  SetTag(page, Tag(259, 3, {4}));
  const ReadResult r = ReadFromBytes(BuildTiff({page}));
  ASSERT_EQ(r.error, ErrorKind::None) << r.message;
  EXPECT_EQ(r.image->PixelFormat(), image::pf1g);
  // 0xF0 sets pixels 0..3 and clears pixels 4..7, so in the read picture the black pixels 4..7 are
  // the clear bits, the reverse of the encoder's row.
  EXPECT_EQ(r.image->Scanline(0)[0], 0xF0);
}

TEST_F(TiffRead, TilesOverhangingTheEdgesGiveTheExactSize) {
  // 5 x 3 grey picture in 4 x 4 tiles: two tiles across, one down.
  std::vector<std::uint8_t> left(16), right(16);
  for (int i = 0; i < 16; ++i) {
    left[std::size_t(i)] = std::uint8_t((i / 4) * 10 + i % 4);
    right[std::size_t(i)] = std::uint8_t(100 + (i / 4) * 10 + i % 4);
  }
  PageSpec page = SimplePage(5, 3, 1, 8, 1, {});
  page.strips.clear();
  std::erase_if(page.tags, [](const TagValue& t) { return t.tag == 278; });
  std::vector<std::uint8_t> file = BuildTiff({page});
  // The four tile tags add 48 bytes to the directory, so the extra 64 keeps base past it. The
  // tiles start 256 bytes further on.
  const std::uint32_t base = std::uint32_t(file.size()) + 64;  // past the directory that grows below
  page.tags.push_back(Tag(322, 3, {4}));
  page.tags.push_back(Tag(323, 3, {4}));
  page.tags.push_back(Tag(324, 4, {base + 256, base + 272}));
  page.tags.push_back(Tag(325, 4, {16, 16}));
  file = BuildTiff({page});
  file.resize(base + 256, 0);
  file.insert(file.end(), left.begin(), left.end());
  file.insert(file.end(), right.begin(), right.end());
  const ReadResult r = ReadFromBytes(file);
  ASSERT_EQ(r.error, ErrorKind::None) << r.message;
  EXPECT_EQ(r.image->Width(), 5);
  EXPECT_EQ(r.image->Height(), 3);
  // Pixel (3,2) is row 2, column 3 of the left tile: 2*10+3 = 23. Pixel (4,2) is column 0 of the
  // right tile: 100+20 = 120. The tile parts beyond 5 x 3 are dropped.
  EXPECT_EQ(RgbaAt(*r.image, 3, 2)[0], 23);
  EXPECT_EQ(RgbaAt(*r.image, 4, 2)[0], 120);
}

TEST_F(TiffRead, AutoOrientationTurnsThePicture) {
  // 3 x 2 picture: 1 2 3 / 4 5 6. Expected first rows after each turn.
  struct Case {
    int orientation;
    int width, height;
    std::vector<std::uint8_t> firstRow;
  };
  const std::vector<Case> cases = {
      {2, 3, 2, {3, 2, 1}}, {3, 3, 2, {6, 5, 4}}, {4, 3, 2, {4, 5, 6}},
      {5, 2, 3, {1, 4}},  // transpose
      {6, 2, 3, {4, 1}},  // rotate clockwise
      {7, 2, 3, {6, 3}},  // transverse
      {8, 2, 3, {3, 6}},  // rotate counter-clockwise
  };
  for (const Case& c : cases) {
    PageSpec page = SimplePage(3, 2, 1, 8, 1, {1, 2, 3, 4, 5, 6});
    page.tags.push_back(Tag(274, 3, {std::uint32_t(c.orientation)}));
    ReadResult r;
    // Calls LoadTiff directly so that TiffAutoOrientation is set in the params before the load.
    // Progress reports through r.aborting.
    r.params.TiffAutoOrientation = true;
    image::Progress progress(r.aborting);
    const std::vector<std::uint8_t> file = BuildTiff({page});
    image::MemoryStream stream(file);
    LoadTiff(stream, *r.image, r.params, progress, image::ReadOptions{});
    ASSERT_EQ(r.image->Width(), c.width) << c.orientation;
    ASSERT_EQ(r.image->Height(), c.height) << c.orientation;
    for (int x = 0; x < c.width; ++x)
      EXPECT_EQ(RgbaAt(*r.image, x, 0)[0], c.firstRow[std::size_t(x)]) << "orientation " << c.orientation;
  }
}

TEST_F(TiffRead, StreamHeaderFramesSeveralPictures) {
  image::MemoryStream stream;
  bool aborting = false;
  image::Progress progress(aborting);
  const auto a = MakeGradient(5, 4), b = MakeGradient(3, 7);
  image::IOParams params;
  SaveTiffWithStreamHeader(stream, *a, params, progress);
  SaveTiffWithStreamHeader(stream, *b, params, progress);
  ASSERT_FALSE(aborting) << progress.Message();
  // Both pictures are read from one stream. Each LoadTiff call must consume exactly its own
  // picture so that the second call starts where the first ended.
  image::MemoryStream in(stream.TakeBytes());
  for (const auto* expected : {a.get(), b.get()}) {
    image::ImageBuffer picture;
    image::IOParams read;
    LoadTiff(in, picture, read, progress, image::ReadOptions{});
    ASSERT_FALSE(aborting) << progress.Message();
    ASSERT_EQ(picture.Width(), expected->Width());
    // Pixel (2,2) exists in both the 5 x 4 and the 3 x 7 gradient.
    EXPECT_EQ(RgbaAt(picture, 2, 2), RgbaAt(*expected, 2, 2));
  }
}

// Hostile files: each must end with a clear error, never a crash or a hang.
// A metadata count larger than the file is damage to that tag alone: the
// value is dropped with a warning and the picture opens with its pixels.
TEST_F(TiffRead, MetadataLongerThanTheFileIsDroppedAndThePictureOpens) {
  const PageSpec good = SimplePage(4, 2, 1, 8, 1, {1, 2, 3, 4, 5, 6, 7, 8});
  const std::vector<std::uint8_t> payload(40, 0x41);
  // Four metadata tags; 700 is the one kept as the XMP packet, as checked below.
  for (const std::uint16_t tag : {std::uint16_t(34675), std::uint16_t(700), std::uint16_t(33723),
                                  std::uint16_t(32932)}) {
    // 41 is one byte more than the 40-byte payload. The other two counts are large enough that
    // offset plus count leaves 32 bits.
    for (const std::uint32_t count : {std::uint32_t(41), std::uint32_t(0x7FFFFFFF), std::uint32_t(0xFFFFFFFF)}) {
      PageSpec page = good;
      SetTag(page, TagValue{tag, 7, {}, payload, count});
      const ReadResult r = ReadFromBytes(BuildTiff({page}));
      const std::string name = "tag " + std::to_string(tag) + " count " + std::to_string(count);
      ASSERT_EQ(r.error, ErrorKind::None) << name << ": " << r.message;
      EXPECT_EQ(RgbaAt(*r.image, 3, 1)[0], 8) << name;
      EXPECT_TRUE(r.params.IccProfile.Empty()) << name;
      EXPECT_TRUE(r.params.XmpPacket.empty()) << name;
      // Exactly one warning per file, for the dropped tag only.
      ASSERT_EQ(r.warnings.size(), 1u) << name;
      EXPECT_NE(r.warnings[0].find("more than the file holds"), std::string::npos) << r.warnings[0];
    }
    // The same value with its true count is kept.
    PageSpec page = good;
    // A count of 0 lets the builder write the payload's real length, so the tag is valid this
    // time.
    SetTag(page, TagValue{tag, 7, {}, payload, 0});
    const ReadResult r = ReadFromBytes(BuildTiff({page}));
    ASSERT_EQ(r.error, ErrorKind::None) << r.message;
    EXPECT_TRUE(r.warnings.empty());
    if (tag == 700) {
      EXPECT_EQ(r.params.XmpPacket.size(), payload.size());
    }
  }
}

TEST_F(TiffRead, HostileFiles) {
  const PageSpec good = SimplePage(4, 2, 1, 8, 1, {1, 2, 3, 4, 5, 6, 7, 8});
  const std::vector<std::uint8_t> goodFile = BuildTiff({good});
  struct Case {
    const char* name;
    std::vector<std::uint8_t> file;
    ErrorKind expected;
  };
  std::vector<Case> cases;
  // Each case is the good page with the given tags replacing their namesakes and, if given, the
  // strips replaced.
  const auto withTags = [&](const char* name, std::vector<TagValue> tags, ErrorKind expected,
                            std::vector<std::vector<std::uint8_t>> strips = {}) {
    PageSpec page = good;
    for (TagValue& t : tags) SetTag(page, t);
    if (!strips.empty()) page.strips = strips;
    cases.push_back({name, BuildTiff({page}), expected});
  };
  {
    std::vector<std::uint8_t> f = goodFile;
    // The first-directory offset points 100 bytes past the end of the file.
    image::PutU32LE(&f[4], std::uint32_t(f.size() + 100));
    cases.push_back({"first directory past the end", f, ErrorKind::Corrupt});
  }
  // The byte-order mark is neither II nor MM.
  cases.push_back({"not a TIFF", {'X', 'X', 42, 0, 8, 0, 0, 0, 0, 0}, ErrorKind::Corrupt});
  {
    std::vector<std::uint8_t> f = goodFile;
    // 30 bytes hold the 2-byte count, two whole entries and part of a third.
    f.resize(image::GetU32LE(&f[4]) + 30);  // directory cut inside its entries
    cases.push_back({"directory cut short", f, ErrorKind::Corrupt});
  }
  // 0x40000000 four-byte offsets come to 2^32 bytes, which does not fit 32 bits.
  withTags("strip offsets count overflows", {TagValue{273, 4, {8}, {}, 0x40000000}}, ErrorKind::Corrupt);
  withTags("strip offset past the end", {Tag(273, 4, {100000})}, ErrorKind::Truncated);
  // An oversized byte count on its own still opens (None), unlike the strip cut short below, whose
  // 8 pixels are not all in the file.
  withTags("strip bytes past the end", {Tag(279, 4, {0xFFFFFFF0})}, ErrorKind::None);
  {
    // The only strip starts three bytes before the end of the file.
    std::vector<std::uint8_t> f = goodFile;
    const std::uint32_t dir = image::GetU32LE(&f[4]);
    for (std::uint32_t e = 0; e < image::GetU16LE(&f[dir]); ++e) {
      std::uint8_t* entry = &f[dir + 2 + 12 * e];
      if (image::GetU16LE(entry) == 273) image::PutU32LE(entry + 8, std::uint32_t(f.size() - 3));
    }
    cases.push_back({"uncompressed strip cut short", f, ErrorKind::Truncated});
  }
  withTags("tile width without length", {Tag(322, 3, {16}), Tag(324, 4, {8})}, ErrorKind::Corrupt);
  // A 2^20 x 2^20 tile is too large to be accepted.
  withTags("tile far larger than anything", {Tag(322, 4, {1u << 20}), Tag(323, 4, {1u << 20}), Tag(324, 4, {8})},
           ErrorKind::Corrupt);
  withTags("tile larger than the picture", {Tag(322, 3, {16}), Tag(323, 3, {16}), Tag(324, 4, {8})},
           ErrorKind::None);
  withTags("no samples", {Tag(277, 3, {0})}, ErrorKind::Corrupt);
  withTags("planar with 12 samples", {Tag(277, 3, {12}), Tag(284, 3, {2}), Tag(258, 3, {8})},
           ErrorKind::Unsupported);
  withTags("16-bit palette", {Tag(262, 3, {3}), Tag(258, 3, {16})}, ErrorKind::Unsupported);
  withTags("palette without colour map", {Tag(262, 3, {3})}, ErrorKind::None);
  withTags("unequal bit depths", {Tag(258, 3, {8, 16}), Tag(277, 3, {2})}, ErrorKind::Unsupported);
  // 2^30 x 2^30 is 2^60 pixels, which must give TooLarge, not Corrupt.
  withTags("huge picture", {Tag(256, 4, {1u << 30}), Tag(257, 4, {1u << 30})}, ErrorKind::TooLarge);
  withTags("zero width", {Tag(256, 4, {0})}, ErrorKind::Corrupt);
  withTags("unknown compression", {Tag(259, 3, {999})}, ErrorKind::Unsupported);
  withTags("LZW code out of range", {Tag(259, 3, {5})}, ErrorKind::Corrupt, {{0x80, 0x0F, 0xFF, 0xFF}});
  withTags("PackBits runs past the row", {Tag(259, 3, {32773})}, ErrorKind::None,
           {{0x81, 9, 0x7F, 1, 2, 3}});
  withTags("Deflate data that is not zlib", {Tag(259, 3, {32946})}, ErrorKind::None, {{1, 2, 3, 4}});
  // The 8-pixel rows come from five zero bytes of fax data, and the damage must still open.
  withTags("fax rows that run long", {Tag(259, 3, {4}), Tag(258, 3, {1}), Tag(256, 4, {8})}, ErrorKind::None,
           {{0x00, 0x00, 0x00, 0x00, 0x00}});
  // Two bytes cannot fill one 3000-pixel row; the rows that come out short are tolerated.
  withTags("fax rows that run short", {Tag(259, 3, {3}), Tag(258, 3, {1}), Tag(256, 4, {3000})}, ErrorKind::None,
           {{0x35, 0xFF}});
  {
    // An end-of-line, then codes with none after them: every row is damaged
    // and looks for the next end-of-line, a bounded look each time.
    std::vector<std::uint8_t> strip = {0x00, 0x10};
    // 30000 rows of 64 pixels read from 400000 bytes. Each damaged row's search for an end-of-line
    // must stay bounded, so the whole read ends without a hang.
    strip.resize(400000, 0x55);
    withTags("Group 3 damage with no end-of-line ahead",
             {Tag(259, 3, {3}), Tag(292, 4, {1}), Tag(258, 3, {1}), Tag(256, 4, {64}), Tag(257, 4, {30000}),
              Tag(278, 4, {30000})},
             ErrorKind::None, {strip});
  }
  // Each hostile file must give its expected error kind, and every failure must come with a
  // message.
  for (const Case& c : cases) {
    const ReadResult r = ReadFromBytes(c.file);
    EXPECT_EQ(r.error, c.expected) << c.name << ": " << r.message;
    if (c.expected != ErrorKind::None) {
      EXPECT_FALSE(r.message.empty()) << c.name;
    }
  }
}

}  // namespace
}  // namespace lumastamp::formats::tiff::testing
