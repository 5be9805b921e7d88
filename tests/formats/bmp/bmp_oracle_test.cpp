// Layouts that real writers produce and that the reader once got wrong, each
// checked against an independent decoder: masks stored before a colour
// table, 16-bit alpha masks, files cut short, PNG and JPEG data inside.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "formats/bmp/bmp.h"
#include "formats/bmp/bmp_layout.h"
#include "formats/bmp/bmp_test_support.h"
#include "formats/formats.h"
#include "image/image_io.h"
#include "image/stream.h"

namespace lumastamp::formats::bmp::testing {
namespace {

using image::BgrTriple;
using image::ErrorKind;
using detail::RowLength;

std::vector<std::uint8_t> RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> out(n);
  for (std::uint8_t& b : out) b = std::uint8_t(rng());
  return out;
}

// Compares the picture with the decode, keeping only the top `bits` of each
// of the oracle's channels (our bit-field decoder scales by shifting).
int CountMismatches(const ReadResult& r, const DecodedImage& want, std::array<int, 3> bits) {
  int mismatches = 0;
  for (int y = 0; y < want.height; ++y)
    for (int x = 0; x < want.width; ++x) {
      const auto w = want.At(x, y);
      const auto got = RgbAt(*r.image, x, y);
      for (std::size_t k = 0; k < 3; ++k) {
        const auto keep = std::uint8_t(0xFF << (8 - bits[k]));
        if (got[k] != (w[k] & keep) && ++mismatches <= 3)
          ADD_FAILURE() << "pixel (" << x << ", " << y << ") channel " << k << " is " << int(got[k]) << " want "
                        << int(w[k] & keep);
      }
    }
  return mismatches;
}

// A 40-byte header with bit-field compression keeps its three masks right
// after the header; a colour table (a hint for palette displays) follows
// them. Pillow finds the pixels through the data offset.
TEST(BmpOracle, BitFieldMasksBeforeColourTable) {
  struct Case {
    const char* name;
    std::uint32_t headerSize;
    std::uint16_t bits;
    std::vector<std::uint32_t> masks;
    int paletteSize;
    std::array<int, 3> channelBits;
  };
  const Case cases[] = {
      {"16-bit 5-6-5 with 16 colours", 40, 16, {0xF800, 0x07E0, 0x001F}, 16, {5, 6, 5}},
      {"16-bit 5-5-5 with 256 colours", 40, 16, {0x7C00, 0x03E0, 0x001F}, 256, {5, 5, 5}},
      {"32-bit 8-8-8 with 4 colours", 40, 32, {0xFF0000, 0xFF00, 0xFF}, 4, {8, 8, 8}},
      {"16-bit without colour table", 40, 16, {0xF800, 0x07E0, 0x001F}, 0, {5, 6, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BmpFields s;
    s.headerSize = c.headerSize;
    s.width = 7;
    s.height = 5;
    s.bitsPerPixel = c.bits;
    s.compression = 3;
    s.masksAfterHeader = c.masks;
    s.colorsUsed = std::uint32_t(c.paletteSize);
    // Palette entries that look like masks would decode as noise if taken for them.
    for (int i = 0; i < c.paletteSize; ++i) s.palette.push_back(BgrTriple{std::uint8_t(i), 0x55, 0xAA});
    s.pixels = RandomBytes(std::size_t(RowLength(7, c.bits) * 5), c.bits + std::uint32_t(c.paletteSize));
    const std::vector<std::uint8_t> bytes = BuildBmp(s);
    const std::string path = TempPath("bitfields_palette.bmp");
    WriteFileBytes(path, bytes);
    const DecodedImage want = DecodeWithPillow(path);
    ASSERT_EQ(want.error, "");
    ReadResult r = ReadFromBytes(bytes);
    ASSERT_FALSE(r.aborting) << r.message;
    EXPECT_EQ(r.params.ColorMapCount(), c.paletteSize);
    if (c.paletteSize > 0) {
      EXPECT_EQ(r.params.ColorMap[1].b, 1);
      EXPECT_EQ(r.params.ColorMap[1].r, 0xAA);
    }
    EXPECT_EQ(CountMismatches(r, want, c.channelBits), 0);
  }
}

// 16-bit files with an alpha mask, written by ImageMagick in the 124-byte
// header. Pillow 9.4 refuses these layouts, so ImageMagick decodes them; it
// scales an n-bit alpha by shifting, we stretch it so that the top value is
// opaque (a 1-bit alpha of 1 is 255, not 128).
TEST(BmpOracle, SixteenBitAlphaMask) {
  struct Case {
    const char* subtype;
    std::array<int, 3> channelBits;
    int alphaBits;
  };
  const Case cases[] = {{"ARGB4444", {4, 4, 4}, 4}, {"ARGB1555", {5, 5, 5}, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subtype);
    const std::string path = TempPath(std::string("alpha16_") + c.subtype + ".bmp");
    const std::string made = test_support::RunCommand(
        "convert -size 24x9 gradient:orange-navy -alpha set -channel A -fx 'i/23' +channel -define bmp:subtype=" +
        std::string(c.subtype) + " '" + path + "' 2>&1");
    ASSERT_EQ(made, "");
    const std::vector<std::uint8_t> bytes = ReadFileBytes(path);
    const DecodedImage want = DecodeWithImageMagick(path);
    ASSERT_EQ(want.error, "");
    for (const bool keep : {false, true}) {
      ReadResult r = ReadFromBytes(bytes, {.keepAlpha = keep});
      ASSERT_FALSE(r.aborting) << r.message;
      ASSERT_EQ(r.image->Width(), 24);
      EXPECT_EQ(CountMismatches(r, want, c.channelBits), 0);
      ASSERT_EQ(r.alpha.IsEmpty(), !keep);
      if (!keep) continue;
      const int top = (1 << c.alphaBits) - 1;
      bool sawClear = false, sawOpaque = false;
      for (int y = 0; y < 9; ++y)
        for (int x = 0; x < 24; ++x) {
          const int stored = want.At(x, y)[3] >> (8 - c.alphaBits);
          const int got = r.alpha.Scanline(y)[x];
          ASSERT_EQ(got, stored * 255 / top) << "at " << x << ", " << y;
          sawClear = sawClear || got == 0;
          sawOpaque = sawOpaque || got == 255;
        }
      EXPECT_TRUE(sawClear && sawOpaque);
    }
  }
}

// The corpus file with a 1-5-5-5 layout holds alpha bits 0 and 1 in equal
// numbers; its alpha must reach the picture as 0 and 255.
TEST(BmpOracle, CorpusOneBitAlpha) {
  const std::vector<std::uint8_t> bytes = ReadFileBytes(CorpusPath("bmp/V5_A1_R5_G5_B5.bmp"));
  ReadResult r = ReadFromBytes(bytes, {.keepAlpha = true});
  ASSERT_FALSE(r.aborting) << r.message;
  ASSERT_FALSE(r.alpha.IsEmpty());
  int clear = 0, opaque = 0;
  for (int y = 0; y < r.alpha.Height(); ++y)
    for (int x = 0; x < r.alpha.Width(); ++x) {
      const std::uint8_t a = r.alpha.Scanline(y)[x];
      ASSERT_TRUE(a == 0 || a == 255) << int(a);
      (a == 0 ? clear : opaque)++;
    }
  EXPECT_EQ(clear, 128);
  EXPECT_EQ(opaque, 128);
}

// A large uncompressed file (more than the expansion guard lets through
// unchecked) cut short: the rows present decode, the rest is black, and a
// warning says so. Under half of the pixel data is not that picture.
TEST(BmpOracle, ShortUncompressedFile) {
  constexpr int kWidth = 2500, kHeight = 2400;
  const std::string path = TempPath("large_short.bmp");
  RunPython("from PIL import Image\n"
            "import random\n"
            "random.seed(5)\n"
            "im = Image.frombytes('RGB', (" + std::to_string(kWidth) + ", " + std::to_string(kHeight) +
            "), random.randbytes(" + std::to_string(kWidth * kHeight * 3) + "))\n"
            "im.save('" + path + "')\n");
  const std::vector<std::uint8_t> full = ReadFileBytes(path);
  ASSERT_GT(full.size(), 16u << 20);
  const DecodedImage want = DecodeWithPillow(path);
  ASSERT_EQ(want.error, "");
  const std::size_t rowBytes = std::size_t(RowLength(kWidth, 24));
  struct Case {
    const char* name;
    std::size_t missingRows;
    bool accepted;
  };
  const Case cases[] = {
      {"three rows short", 3, true},
      {"40 percent short", kHeight * 2 / 5, true},
      {"60 percent short", kHeight * 3 / 5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cut half a row further, so that one row is partial.
    const std::size_t cut = c.missingRows * rowBytes - rowBytes / 2;
    const std::vector<std::uint8_t> bytes(full.begin(), full.end() - std::ptrdiff_t(cut));
    ReadResult r = ReadFromBytes(bytes);
    if (!c.accepted) {
      EXPECT_TRUE(r.aborting);
      EXPECT_NE(r.error, ErrorKind::None);
      EXPECT_NE(r.message, "");
      continue;
    }
    ASSERT_FALSE(r.aborting) << r.message;
    ASSERT_EQ(r.warnings.size(), 1u);
    const int decoded = kHeight - int(c.missingRows);
    EXPECT_NE(r.warnings[0].find(std::to_string(decoded) + " rows decoded"), std::string::npos) << r.warnings[0];
    // Rows are stored bottom-up: the missing ones are at the top.
    for (int y = 0; y < kHeight; ++y) {
      const bool present = y > int(c.missingRows) - 1;
      for (int x = 0; x < kWidth; x += 97) {
        const auto w = want.At(x, y);
        const auto expected = present ? std::array<std::uint8_t, 3>{w[0], w[1], w[2]} : std::array<std::uint8_t, 3>{};
        if (y == int(c.missingRows) - 1) continue;  // the partial row
        ASSERT_EQ(RgbAt(*r.image, x, y), expected) << "at " << x << ", " << y;
      }
    }
  }
  // Through the I/O component the warning names the file.
  InitializeFormats();
  const std::string cutPath = TempPath("large_short_cut.bmp");
  WriteFileBytes(cutPath, std::span(full.data(), full.size() - 3 * rowBytes));
  image::ImageIO io;
  io.LoadFromFile(cutPath);
  ASSERT_FALSE(io.Aborting) << io.LastError();
  ASSERT_EQ(io.LastWarnings().size(), 1u);
  EXPECT_EQ(io.LastWarnings()[0].rfind(cutPath, 0), 0u) << io.LastWarnings()[0];
  EXPECT_NE(io.LastWarnings()[0].find(std::to_string(kHeight - 3) + " rows decoded"), std::string::npos);
}

// Compression 5 and 4 carry a whole PNG or JPEG file as the pixel data
// (bit depth 0); each decodes as the file itself does in Pillow.
TEST(BmpOracle, EmbeddedPngAndJpeg) {
  InitializeFormats();
  struct Case {
    const char* name;
    const char* extension;
    std::uint32_t compression;
    std::uint32_t imageSize;  // 0: the field left empty, as some writers do
    int tolerance;
  };
  const Case cases[] = {
      {"PNG", "png", 5, 1, 0},
      {"PNG without image size", "png", 5, 0, 0},
      {"JPEG", "jpg", 4, 1, 1},
  };
  const std::string png = TempPath("embedded.png"), jpg = TempPath("embedded.jpg");
  RunPython("from PIL import Image\n"
            "im = Image.radial_gradient('L').resize((40, 30)).convert('RGB')\n"
            "im.paste((200, 30, 90), (5, 5, 20, 15))\n"
            "im.save('" + png + "')\n"
            "im.save('" + jpg + "', quality=90)\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string inner = c.extension == std::string("png") ? png : jpg;
    const std::vector<std::uint8_t> file = ReadFileBytes(inner);
    const DecodedImage want = DecodeWithPillow(inner);
    ASSERT_EQ(want.error, "");
    BmpFields s;
    s.width = 40;
    s.height = 30;
    s.bitsPerPixel = 0;
    s.compression = c.compression;
    s.pixels = file;
    s.imageSize = c.imageSize == 0 ? 0 : std::uint32_t(file.size());
    ReadResult r = ReadFromBytes(BuildBmp(s));
    ASSERT_FALSE(r.aborting) << r.message;
    ASSERT_EQ(r.image->Width(), 40);
    ASSERT_EQ(r.image->Height(), 30);
    int worst = 0;
    for (int y = 0; y < 30; ++y)
      for (int x = 0; x < 40; ++x) {
        const auto w = want.At(x, y);
        const auto got = RgbAt(*r.image, x, y);
        for (std::size_t k = 0; k < 3; ++k) worst = std::max(worst, std::abs(int(got[k]) - int(w[k])));
      }
    EXPECT_LE(worst, c.tolerance);
  }
  // Damaged inner data fails as the inner reader says, never as a bit depth.
  BmpFields broken;
  broken.bitsPerPixel = 0;
  broken.compression = 5;
  broken.pixels.assign(64, 0xA5);
  ReadResult r = ReadFromBytes(BuildBmp(broken));
  EXPECT_TRUE(r.aborting);
  EXPECT_EQ(r.message.find("bit depth"), std::string::npos) << r.message;
  EXPECT_NE(r.message, "");
}

}  // namespace
}  // namespace lumastamp::formats::bmp::testing
