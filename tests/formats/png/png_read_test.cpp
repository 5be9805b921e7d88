// Reading: every corpus PNG against Pillow, in both deliveries, the broken
// ones for clean failure, and hand-made hostile files.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>

#include "formats/png/pillow_oracle.h"
#include "formats/png/png.h"
#include "formats/png/png_test_support.h"
#include "image/size_guard.h"

namespace lumastamp::formats::png::testing {
namespace {

using image::ErrorKind;
using lumastamp::testing::CorpusPath;
using lumastamp::testing::Decoded;
using lumastamp::testing::PillowRaw;
using lumastamp::testing::PillowRgba;
using lumastamp::testing::ReadFileBytes;

// One corpus file with the pixel format expected from each delivery, the alpha and interlace flags
// the reader must report, and whether Pillow's alpha is left out of the comparison.
struct CorpusCase {
  const char* file;
  image::PixelFormatCode delivered;  // without NativePixelFormat
  image::PixelFormatCode native;     // with it
  bool alpha;                        // an alpha channel comes with the picture
  bool interlaced;
  // 1-bit palettes keep no tRNS: Pillow's alpha is then not compared.
  bool ignoreOracleAlpha = false;
};

// Gives gtest something readable to print for a failing parameter: the file name instead of the
// struct's raw bytes.
std::ostream& operator<<(std::ostream& os, const CorpusCase& c) { return os << c.file; }

using image::pf16g;
using image::pf1g;
using image::pf24RGB;
using image::pf8g;
using image::pf8p;

// In this table only basn0g01 stays pf1g when delivered; every other file is delivered as pf24RGB,
// and the native column keeps pf8g, pf16g or pf8p only for some gray and palette files.
const CorpusCase kCorpus[] = {
    {"basn0g01.png", pf1g, pf1g, false, false},
    {"basn0g04.png", pf24RGB, pf24RGB, false, false},
    {"basn0g08.png", pf24RGB, pf8g, false, false},
    {"basn0g16.png", pf24RGB, pf16g, false, false},
    {"basn2c08.png", pf24RGB, pf24RGB, false, false},
    {"basn2c16.png", pf24RGB, pf24RGB, false, false},
    {"basn3p01.png", pf24RGB, pf24RGB, false, false},
    {"basn3p04.png", pf24RGB, pf8p, false, false},
    {"basn3p08.png", pf24RGB, pf8p, false, false},
    {"basn4a08.png", pf24RGB, pf24RGB, true, false},
    {"basn4a16.png", pf24RGB, pf24RGB, true, false},
    {"basn6a08.png", pf24RGB, pf24RGB, true, false},
    {"basn6a16.png", pf24RGB, pf24RGB, true, false},
    {"basi3p02.png", pf24RGB, pf8p, false, true},
    {"basi6a16.png", pf24RGB, pf24RGB, true, true},
    {"s01i3p01.png", pf24RGB, pf24RGB, false, true},
    // tRNS always takes the 24-bit path with alpha, native or not.
    {"tbbn3p08.png", pf24RGB, pf24RGB, true, false},
    {"tbrn2c08.png", pf24RGB, pf24RGB, true, false},
    {"tbwn0g16.png", pf24RGB, pf24RGB, true, false},
    {"tm3n3p02.png", pf24RGB, pf24RGB, true, false},
    {"z00n2c08.png", pf24RGB, pf24RGB, false, false},
    {"f99n0g04.png", pf24RGB, pf24RGB, false, false},
};

class PngCorpusTest : public ::testing::TestWithParam<CorpusCase> {};

// Finds each pixel's RGBA in Pillow's output at (y * width + x) * 4, so pixel (2, 1) of a 5-wide
// picture starts at byte 28; colour comes through RgbAt and alpha from the separate alpha buffer.
void ExpectSameAsPillowRgba(const ReadResult& r, const Decoded& expected, const CorpusCase& c) {
  const image::ImageBuffer& im = *r.image;
  // Checked first so the indexing below cannot run past Pillow's bytes; on mismatch the ASSERT
  // returns from this helper.
  ASSERT_EQ(expected.bytes.size(), std::size_t(im.Width()) * std::size_t(im.Height()) * 4);
  const image::ImageBuffer* alpha = im.AlphaChannelIfAny();
  int mismatches = 0;
  for (int y = 0; y < im.Height(); ++y) {
    for (int x = 0; x < im.Width(); ++x) {
      const std::uint8_t* want = expected.bytes.data() + (std::size_t(y) * std::size_t(im.Width()) + std::size_t(x)) * 4;
      const auto got = RgbAt(im, x, y);
      // A picture without an alpha buffer counts as fully opaque, matching the 255 that an RGBA
      // conversion gives a file without transparency.
      const std::uint8_t gotAlpha = alpha ? alpha->Scanline(y)[x] : 255;
      const bool same = got[0] == want[0] && got[1] == want[1] && got[2] == want[2] &&
                        (c.ignoreOracleAlpha || gotAlpha == want[3]);
      // Thanks to the short-circuit the counter only grows on a mismatch, and only the first three
      // are printed, so a badly wrong file gives three lines rather than one per pixel.
      if (!same && ++mismatches <= 3)
        ADD_FAILURE() << "(" << x << ", " << y << ") is " << int(got[0]) << "," << int(got[1]) << "," << int(got[2])
                      << "," << int(gotAlpha) << " want " << int(want[0]) << "," << int(want[1]) << ","
                      << int(want[2]) << "," << int(want[3]);
    }
  }
  // Catches every mismatch, including those past the three printed.
  EXPECT_EQ(mismatches, 0);
}

// Native buffers hold Pillow's own samples: gray levels, 16-bit words, indices and palette.
void ExpectSameAsPillowRaw(const ReadResult& r, const Decoded& raw) {
  const image::ImageBuffer& im = *r.image;
  const std::size_t width = std::size_t(im.Width());
  std::size_t offset = 0;
  // Pillow's raw palette output starts with 768 bytes, 256 RGB triples, before the indices;
  // entries are compared up to 1 << BitsPerSample, 16 for a 4-bit file, with each raw triple
  // reversed into BgrTriple order.
  if (im.PixelFormat() == pf8p) {
    ASSERT_GE(raw.bytes.size(), 768u);
    for (int i = 0; i < 1 << r.params.BitsPerSample; ++i) {
      const image::BgrTriple c = im.PaletteEntry(i);
      if (std::size_t(i) >= r.params.ColorMap.size()) continue;  // Pillow pads short palettes its own way
      EXPECT_EQ(c, (image::BgrTriple{raw.bytes[3 * std::size_t(i) + 2], raw.bytes[3 * std::size_t(i) + 1],
                                     raw.bytes[3 * std::size_t(i)]}))
          << "palette entry " << i;
    }
    // The index bytes begin after the palette block.
    offset = 768;
  }
  // Only pf16g takes two bytes per pixel; gray and index buffers take one.
  const std::size_t bytesPerPixel = im.PixelFormat() == pf16g ? 2 : 1;
  // For example a 32 x 32 palette file must give 768 + 1024 bytes.
  ASSERT_EQ(raw.bytes.size(), offset + width * std::size_t(im.Height()) * bytesPerPixel);
  // Only the first width * bytesPerPixel bytes of each scanline are compared, so any padding at
  // the end of a buffer row is ignored.
  for (int y = 0; y < im.Height(); ++y)
    ASSERT_EQ(std::memcmp(im.Scanline(y), raw.bytes.data() + offset + std::size_t(y) * width * bytesPerPixel,
                          width * bytesPerPixel),
              0)
        << "row " << y;
}

// Each corpus file is read twice, delivered and then native, and checked for format, size,
// interlace, alpha and progress before its pixels; the pixel check is chosen by the format
// actually produced.
TEST_P(PngCorpusTest, MatchesPillow) {
  const CorpusCase& c = GetParam();
  const std::string path = CorpusPath(std::string("png/") + c.file);
  const std::vector<std::uint8_t> bytes = ReadFileBytes(path);
  const Decoded rgba = PillowRgba(path);
  // An empty error string means Pillow decoded the reference.
  ASSERT_EQ(rgba.error, "");
  for (const bool native : {false, true}) {
    SCOPED_TRACE(native ? "native" : "delivered");
    ReadResult r = ReadFromBytes(bytes, native);
    ASSERT_FALSE(r.aborting) << r.message;
    EXPECT_EQ(r.image->PixelFormat(), native ? c.native : c.delivered);
    ASSERT_EQ(r.image->Width(), rgba.width);
    ASSERT_EQ(r.image->Height(), rgba.height);
    EXPECT_EQ(r.params.Width, rgba.width);
    EXPECT_EQ(r.params.PngInterlaced, c.interlaced);
    EXPECT_EQ(r.image->HasAlphaChannel(), c.alpha);
    // At least one progress report must arrive, and the last must not exceed 100 percent.
    ASSERT_FALSE(r.reports.empty());
    EXPECT_LE(r.reports.back(), 100);
    // Single-channel native buffers are compared sample by sample; pf1g and pf24RGB go through the
    // RGBA comparison, where RgbAt widens each bit to 0 or 255.
    if (r.image->PixelFormat() == pf8g || r.image->PixelFormat() == pf16g || r.image->PixelFormat() == pf8p)
      ExpectSameAsPillowRaw(r, PillowRaw(path));
    else
      ExpectSameAsPillowRgba(r, rgba, c);
  }
}

// With no name generator, the instances are numbered by table position.
INSTANTIATE_TEST_SUITE_P(Corpus, PngCorpusTest, ::testing::ValuesIn(kCorpus));

TEST(PngReadTest, RecordFieldsFromTheHeader) {
  const std::vector<std::uint8_t> bytes = ReadFileBytes(CorpusPath("png/basn3p04.png"));
  // The third argument asks for parameters only, so the header is parsed but no picture is filled.
  ReadResult r = ReadFromBytes(bytes, false, true);
  ASSERT_FALSE(r.aborting) << r.message;
  EXPECT_TRUE(r.image->IsEmpty());  // parameters only
  EXPECT_EQ(r.params.BitsPerSample, 4);
  EXPECT_EQ(r.params.SamplesPerPixel, 1);
  // basn3p04 is a 4-bit palette file with a 15-entry PLTE.
  EXPECT_EQ(r.params.ColorMapCount(), 15);
  EXPECT_EQ(r.params.DpiX(), 300);  // no pHYs
  EXPECT_EQ(r.params.DpiY(), 300);

  // Native 4-bit palettes keep their indices: 16 entries from a 15-colour PLTE.
  ReadResult native = ReadFromBytes(bytes, true);
  ASSERT_EQ(native.image->PixelFormat(), pf8p);
  // Entry 15 lies past the 15 PLTE colours, and BgrTriple{} is the all-zero, black entry.
  EXPECT_EQ(native.image->PaletteEntry(15), image::BgrTriple{});
}

// A 2x1 RGB picture with the given extra chunks before IDAT.
std::vector<std::uint8_t> TinyRgb(std::vector<Chunk> extra) {
  // One filter byte 0 (None) followed by two RGB pixels: 1 + 2 * 3 = 7 bytes.
  const std::uint8_t rows[] = {0, 10, 20, 30, 40, 50, 60};
  // Colour type 2 at depth 8 is 8-bit truecolour; the extra chunks go between IHDR and IDAT, where
  // PNG places ancillary chunks before the image data.
  std::vector<Chunk> chunks = {Ihdr(2, 1, 8, 2)};
  chunks.insert(chunks.end(), extra.begin(), extra.end());
  chunks.push_back(Idat(rows));
  chunks.push_back(Iend());
  return BuildPng(chunks);
}

TEST(PngReadTest, ResolutionBackgroundAndTexts) {
  // 11811 pixels per metre is 299.9994 dpi: rounded to 300. bKGD takes the
  // 8-bit components; texts keep their order.
  Chunk phys{"pHYs", {0, 0, 0x2E, 0x23, 0, 0, 0x0E, 0xC4, 1}};  // 11811 and 3780 per metre
  // For truecolour, bKGD holds three big-endian 16-bit words, here 200, 100 and 50.
  Chunk bkgd{"bKGD", {0, 200, 0, 100, 0, 50}};
  // A tEXt body is the keyword, a NUL, then the text.
  Chunk text1{"tEXt", {'T', 'i', 't', 'l', 'e', 0, 'a'}};
  Chunk text2{"tEXt", {'A', 'u', 't', 'h', 'o', 'r', 0, 'b', 'c'}};
  ReadResult r = ReadFromBytes(TinyRgb({phys, bkgd, text1, text2}));
  ASSERT_FALSE(r.aborting) << r.message;
  EXPECT_EQ(r.params.DpiX(), 300);
  // 3780 pixels per metre is 96.012 dpi, rounded to 96.
  EXPECT_EQ(r.params.DpiY(), 96);
  EXPECT_EQ(r.params.PngBackground, platform::MakeColor(200, 100, 50));
  EXPECT_EQ(r.params.PngTextKeys, (std::vector<std::string>{"Title", "Author"}));
  EXPECT_EQ(r.params.PngTextValues, (std::vector<std::string>{"a", "bc"}));
  // The second pixel keeps its bytes 40, 50, 60, so the extra chunks left the image data alone.
  EXPECT_EQ(RgbAt(*r.image, 1, 0), (std::array<std::uint8_t, 3>{40, 50, 60}));
}

// A forged file, whose name becomes the test name, and the error kind the reader must report for
// it.
struct BadCase {
  const char* name;
  std::vector<std::uint8_t> bytes;
  ErrorKind error;
};

std::ostream& operator<<(std::ostream& os, const BadCase& c) { return os << c.name; }

std::vector<BadCase> BadCases() {
  // Two rows, each a filter byte 0 and one RGB pixel.
  const std::uint8_t rows[] = {0, 1, 2, 3, 0, 4, 5, 6};  // 1x2 RGB
  Chunk idat = Idat(rows);
  Chunk badCrc = idat;
  // BuildPng flips the lowest bit of the computed CRC for this copy.
  badCrc.badCrc = true;
  Chunk pastEnd = idat;
  // The stored length claims almost 2 GiB while only the real compressed bytes follow it.
  pastEnd.lengthOverride = 0x7FFFFFF0;
  std::vector<std::uint8_t> truncated = BuildPng({Ihdr(1, 2, 8, 2), idat, Iend()});
  // The last 20 bytes are the 12-byte IEND chunk plus IDAT's 4-byte CRC and its last 4 data bytes,
  // so the file ends inside IDAT.
  truncated.resize(truncated.size() - 20);
  // The two TooLarge cases differ from the others only in their IHDR: 100000 x 100000 is 10^10
  // pixels, with just the 1 x 2 IDAT behind it.
  return {
      {"huge_ihdr", BuildPng({Ihdr(0x7FFFFFFF, 0x7FFFFFFF, 8, 2), idat, Iend()}), ErrorKind::TooLarge},
      {"over_pixel_budget", BuildPng({Ihdr(100000, 100000, 8, 2), idat, Iend()}), ErrorKind::TooLarge},
      {"zero_width", BuildPng({Ihdr(0, 2, 8, 2), idat, Iend()}), ErrorKind::Corrupt},
      {"bad_depth", BuildPng({Ihdr(1, 2, 3, 2), idat, Iend()}), ErrorKind::Corrupt},
      {"idat_crc", BuildPng({Ihdr(1, 2, 8, 2), badCrc, Iend()}), ErrorKind::Corrupt},
      {"idat_length_past_end", BuildPng({Ihdr(1, 2, 8, 2), pastEnd, Iend()}), ErrorKind::Truncated},
      {"truncated_idat", truncated, ErrorKind::Truncated},
      {"palette_without_plte", BuildPng({Ihdr(1, 2, 8, 3), idat, Iend()}), ErrorKind::Corrupt},
      {"no_signature", std::vector<std::uint8_t>(40, 'x'), ErrorKind::Corrupt},
      {"only_signature", BuildPng({}), ErrorKind::Truncated},
  };
}

class PngBadInputTest : public ::testing::TestWithParam<BadCase> {};

// Each hostile file must abort with the expected kind and a non-empty message in both deliveries.
TEST_P(PngBadInputTest, FailsWithReason) {
  const BadCase& c = GetParam();
  for (const bool native : {false, true}) {
    ReadResult r = ReadFromBytes(c.bytes, native);
    EXPECT_TRUE(r.aborting);
    EXPECT_EQ(r.error, c.error) << r.message;
    EXPECT_NE(r.message, "");
  }
}

// Instance names come from the case names, so these must stay unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Hostile, PngBadInputTest, ::testing::ValuesIn(BadCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PngReadTest, CorpusBadFilesFailCleanly) {
  const struct {
    const char* file;
    ErrorKind error;
  } cases[] = {
      {"xcrn0g04.png", ErrorKind::Corrupt},        // signature mangled by a line-ending conversion
      {"xhdn0g08.png", ErrorKind::Corrupt},        // IHDR CRC wrong
      // Cut short after a mangled chunk type: libpng stops at the type.
      {"x_unexpected_eof.png", ErrorKind::Corrupt},
  };
  for (const auto& c : cases) {
    // These files sit under png/bad in the corpus.
    ReadResult r = ReadFromBytes(ReadFileBytes(CorpusPath(std::string("png/bad/") + c.file)));
    EXPECT_TRUE(r.aborting) << c.file;
    EXPECT_EQ(r.error, c.error) << c.file << ": " << r.message;
  }
}

TEST(PngReadTest, TruncatedFileKeepsTheRowsRead) {
  // 1024 x 64 gray rows stored without compression, cut in the middle: the
  // rows before the cut stay.
  constexpr int kWidth = 1024, kRows = 64;
  // Each row is a filter byte 0 and 1024 samples of value y * 4, so row 10 holds 40.
  std::vector<std::uint8_t> rows;
  for (int y = 0; y < kRows; ++y) {
    rows.push_back(0);
    rows.insert(rows.end(), kWidth, std::uint8_t(y * 4));
  }
  uLongf size = compressBound(uLong(rows.size()));
  std::vector<std::uint8_t> packed(size);
  // Level 0 stores the rows uncompressed, so halving the file cuts the row data near its middle,
  // around row 32 of 64; with real compression the identical rows would shrink to a few bytes and
  // the cut would not fall between rows.
  ASSERT_EQ(compress2(packed.data(), &size, rows.data(), uLong(rows.size()), 0), Z_OK);
  packed.resize(size);
  std::vector<std::uint8_t> file = BuildPng({Ihdr(kWidth, kRows, 8, 0), Chunk{"IDAT", packed}, Iend()});
  file.resize(file.size() / 2);
  ReadResult r = ReadFromBytes(file);
  // Only the error kind is checked, not the abort flag, because the rows before the cut must still
  // be there.
  EXPECT_EQ(r.error, ErrorKind::Truncated) << r.message;
  // The buffer keeps the full declared height although the data stops part way.
  ASSERT_EQ(r.image->Height(), kRows);
  EXPECT_EQ(RgbAt(*r.image, 100, 10)[0], 40);
}

TEST(PngReadTest, IndicesPastAShortPaletteShowBlack) {
  // Two palette entries, indices 0, 1 and 200.
  const std::uint8_t rows[] = {0, 0, 1, 200};
  // Two entries, red then green; index 200 has no entry.
  Chunk plte{"PLTE", {255, 0, 0, 0, 255, 0}};
  const std::vector<std::uint8_t> file = BuildPng({Ihdr(3, 1, 8, 3), plte, Idat(rows), Iend()});
  for (const bool native : {false, true}) {
    ReadResult r = ReadFromBytes(file, native);
    ASSERT_FALSE(r.aborting) << r.message;
    EXPECT_EQ(RgbAt(*r.image, 0, 0), (std::array<std::uint8_t, 3>{255, 0, 0}));
    EXPECT_EQ(RgbAt(*r.image, 1, 0), (std::array<std::uint8_t, 3>{0, 255, 0}));
    // In both deliveries the missing entry shows as black.
    EXPECT_EQ(RgbAt(*r.image, 2, 0), (std::array<std::uint8_t, 3>{0, 0, 0}));
  }
}

TEST(PngReadTest, DetectionLooksAtTheSignature) {
  const std::vector<std::uint8_t> good = ReadFileBytes(CorpusPath("png/basn0g08.png"));
  EXPECT_TRUE(IsPng(good, std::int64_t(good.size())));
  // Exactly the eight signature bytes are rejected, since a picture needs more.
  EXPECT_FALSE(IsPng(std::span(good).first(8), 8));  // too short to be a picture
  // The bytes after the GIF header are zero-filled by the array initializer.
  const std::uint8_t other[12] = {'G', 'I', 'F', '8', '9', 'a'};
  EXPECT_FALSE(IsPng(other, 12));
}

}  // namespace
}  // namespace lumastamp::formats::png::testing
