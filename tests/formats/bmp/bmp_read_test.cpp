// The reader on hand-made files: header variants, palettes, bit fields,
// alpha, run lengths, and a table of corruptions.
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <string>
#include <vector>

#include "formats/bmp/bmp.h"
#include "formats/bmp/bmp_test_support.h"
#include "image/stream.h"

namespace lumastamp::formats::bmp::testing {
namespace {

using image::BgrTriple;
using image::ErrorKind;
using Rgb = std::array<std::uint8_t, 3>;

// These colours are stored blue, green, red, so kRed has its 255 last; the Rgb constants below are
// the same colours in red, green, blue order, the order RgbAt returns.
constexpr BgrTriple kBlack{0, 0, 0};
constexpr BgrTriple kWhite{255, 255, 255};
constexpr BgrTriple kRed{0, 0, 255};
constexpr BgrTriple kGreen{0, 255, 0};
constexpr BgrTriple kBlue{255, 0, 0};
constexpr Rgb kRgbBlack{0, 0, 0};
constexpr Rgb kRgbRed{255, 0, 0};
constexpr Rgb kRgbGreen{0, 255, 0};
constexpr Rgb kRgbBlue{0, 0, 255};

// Stored rows, each padded to a multiple of 4 bytes.
std::vector<std::uint8_t> Rows(std::initializer_list<std::vector<std::uint8_t>> rows) {
  std::vector<std::uint8_t> out;
  for (const auto& row : rows) {
    out.insert(out.end(), row.begin(), row.end());
    // Rounds the running length up to the next multiple of 4 with zero bytes, so a 5-byte row of
    // 8-bit pixels takes 8 bytes and a 2-byte row of 4-bit pixels takes 4.
    out.resize((out.size() + 3) / 4 * 4, 0);
  }
  return out;
}

// 5 x 3, 8 bits, palette black/red/green/blue; stored bottom row first.
BmpFields EightBit() {
  BmpFields s;
  s.width = 5;
  s.height = 3;
  s.bitsPerPixel = 8;
  s.colorsUsed = 4;
  s.palette = {kBlack, kRed, kGreen, kBlue};
  // The first stored row is the bottom of the picture, so row 2 reads all blue and row 0 reads
  // black, red, green, blue, black.
  s.pixels = Rows({{3, 3, 3, 3, 3}, {2, 2, 2, 2, 2}, {0, 1, 2, 3, 0}});
  return s;
}

// Builds a run-length file with the same four-colour palette as EightBit: compression 1 for 8 bits
// and 2 for any other depth, with the codes used unchanged as the pixel data.
BmpFields Rle(int bits, int width, int height, std::vector<std::uint8_t> codes) {
  BmpFields s;
  s.width = width;
  s.height = height;
  s.bitsPerPixel = std::uint16_t(bits);
  s.compression = bits == 8 ? 1 : 2;
  s.colorsUsed = 4;
  s.palette = {kBlack, kRed, kGreen, kBlue};
  s.pixels = std::move(codes);
  return s;
}

// Converts row y through RgbAt, so tests compare colours the same way whatever pixel format the
// reader chose.
std::vector<Rgb> RowOf(const image::ImageBuffer& im, int y) {
  std::vector<Rgb> row;
  for (int x = 0; x < im.Width(); ++x) row.push_back(RgbAt(im, x, y));
  return row;
}

TEST(BmpRead, EightBitPaletteBottomUpBothDeliveries) {
  for (const bool native : {false, true}) {
    // Runs once converted to 24-bit RGB and once in the file's own 8-bit palette form; the colours
    // must agree in both.
    ReadResult r = ReadFromBytes(BuildBmp(EightBit()), {.native = native});
    ASSERT_FALSE(r.aborting) << r.message;
    EXPECT_EQ(r.image->PixelFormat(), native ? image::pf8p : image::pf24RGB);
    EXPECT_EQ(RowOf(*r.image, 0), (std::vector<Rgb>{kRgbBlack, kRgbRed, kRgbGreen, kRgbBlue, kRgbBlack}));
    EXPECT_EQ(RowOf(*r.image, 2), std::vector<Rgb>(5, kRgbBlue));
    EXPECT_EQ(r.params.ColorMapCount(), 4);
    EXPECT_EQ(r.params.BitsPerSample, 8);
    EXPECT_EQ(r.params.SamplesPerPixel, 1);
    EXPECT_EQ(r.params.BmpVersion, 1);
    // The native picture reports a 256-entry palette although the file holds only 4 colours.
    if (native) { EXPECT_EQ(r.image->PaletteUsed(), 256); }
  }
}

TEST(BmpRead, ParamsOnlyLeavesPicture) {
  // With paramsOnly the header is read and the parameters filled, but the picture stays empty.
  ReadResult r = ReadFromBytes(BuildBmp(EightBit()), {.paramsOnly = true});
  EXPECT_FALSE(r.aborting);
  EXPECT_TRUE(r.image->IsEmpty());
  EXPECT_EQ(r.params.Width, 5);
  EXPECT_EQ(r.params.Height, 3);
  EXPECT_EQ(r.params.ColorMapCount(), 4);
}

TEST(BmpRead, ZeroSizeGivesParametersOnly) {
  // A zero width or zero height is not an error: the reader returns the sizes and no picture.
  for (const auto& [w, h] : {std::pair{0, 3}, std::pair{5, 0}}) {
    BmpFields s = EightBit();
    s.width = w;
    s.height = h;
    ReadResult r = ReadFromBytes(BuildBmp(s));
    EXPECT_FALSE(r.aborting) << r.message;
    EXPECT_TRUE(r.image->IsEmpty());
    EXPECT_EQ(r.params.Width, w);
    EXPECT_EQ(r.params.Height, h);
  }
}

TEST(BmpRead, ResolutionFromPixelsPerMetre) {
  // Further cases: 11811 ppm is 299.99 dpi and rounds to 300, the same as the default that 0
  // gives; the fixed 3937 ppm on Y is 99.9998 dpi, so 100.
  struct Case {
    std::int32_t pelsPerMeter;
    int dpi;
  };
  // 2835 ppm is 72.009 dpi; 0 falls back to the default; 59 ppm rounds 1.4986 to 1.
  for (const Case c : {Case{2835, 72}, Case{0, 300}, Case{11811, 300}, Case{59, 1}}) {
    BmpFields s = EightBit();
    s.xPelsPerMeter = c.pelsPerMeter;
    s.yPelsPerMeter = 3937;  // 100 dpi
    ReadResult r = ReadFromBytes(BuildBmp(s), {.paramsOnly = true});
    EXPECT_EQ(r.params.DpiX(), c.dpi) << c.pelsPerMeter;
    EXPECT_EQ(r.params.DpiY(), 100);
  }
}

// Headers longer than 64 bytes are read as far as 64 and skipped; the colour
// table after them is found, whatever the length.
TEST(BmpRead, LongHeadersAndCoreHeader) {
  struct Case {
    std::uint32_t headerSize;
    int version;
  };
  // Each header size maps to the BmpVersion the reader reports; here only 12, 40 and 64 give a
  // non-zero version.
  for (const Case c : {Case{12, 2}, Case{40, 1}, Case{52, 0}, Case{64, 3}, Case{108, 0}, Case{124, 0}}) {
    SCOPED_TRACE(c.headerSize);
    BmpFields s = EightBit();
    s.headerSize = c.headerSize;
    // The core header has no colours-used field, hence the full table.
    if (c.headerSize == 12) {
      s.colorsUsed = 0;
      s.palette.resize(256, kWhite);  // the core header always has 2^bits entries
    }
    ReadResult r = ReadFromBytes(BuildBmp(s));
    ASSERT_FALSE(r.aborting) << r.message;
    EXPECT_EQ(r.params.BmpVersion, c.version);
    EXPECT_EQ(RowOf(*r.image, 0), (std::vector<Rgb>{kRgbBlack, kRgbRed, kRgbGreen, kRgbBlue, kRgbBlack}));
  }
}

TEST(BmpRead, TopDownFourBit) {
  BmpFields s;
  s.width = 3;
  s.height = -2;
  s.bitsPerPixel = 4;
  s.colorsUsed = 4;
  s.palette = {kBlack, kRed, kGreen, kBlue};
  // A negative height means rows are stored top first. Nibbles are read high first: 0x12, 0x30
  // gives indices 1, 2, 3, the last nibble lying past the width, and 0x33, 0x10 gives 3, 3, 1.
  s.pixels = Rows({{0x12, 0x30}, {0x33, 0x10}});
  ReadResult r = ReadFromBytes(BuildBmp(s));
  ASSERT_FALSE(r.aborting) << r.message;
  // The height is reported as its absolute value.
  EXPECT_EQ(r.params.Height, 2);
  EXPECT_EQ(RowOf(*r.image, 0), (std::vector<Rgb>{kRgbRed, kRgbGreen, kRgbBlue}));
  EXPECT_EQ(RowOf(*r.image, 1), (std::vector<Rgb>{kRgbBlue, kRgbBlue, kRgbRed}));
}

// The light/dark sense of a 1-bit file follows its palette: a white, black
// table with inverted bits is the same picture as black, white.
TEST(BmpRead, OneBitFollowsPaletteLightness) {
  struct Case {
    BgrTriple zero, one;
    std::uint8_t bits;  // row 0,1,0,0 ... as stored
  };
  const BgrTriple darkBlue{128, 0, 0}, yellow{0, 255, 255};
  // With 0x40 the pixels are entries 0, 1, 0, 0; with 0xBF they are 1, 0, 1, 1. In every case the
  // darker entry comes out black and the lighter white, so all four read black, white, black,
  // black and the palette colours themselves are not kept.
  for (const Case c : {Case{kBlack, kWhite, 0x40}, Case{kWhite, kBlack, 0xBF}, Case{darkBlue, yellow, 0x40},
                       Case{yellow, darkBlue, 0xBF}}) {
    BmpFields s;
    s.width = 4;
    s.height = 1;
    s.bitsPerPixel = 1;
    s.palette = {c.zero, c.one};
    s.pixels = Rows({{c.bits}});
    ReadResult r = ReadFromBytes(BuildBmp(s));
    ASSERT_FALSE(r.aborting) << r.message;
    // 1-bit files are delivered as 1-bit grey, not as a palette picture.
    EXPECT_EQ(r.image->PixelFormat(), image::pf1g);
    const Rgb w{255, 255, 255};
    EXPECT_EQ(RowOf(*r.image, 0), (std::vector<Rgb>{kRgbBlack, w, kRgbBlack, kRgbBlack}))
        << int(c.zero.r) << " " << int(c.bits);
  }
}

TEST(BmpRead, SixteenBitMasks) {
  struct Case {
    const char* name;
    std::uint32_t compression;
    std::vector<std::uint32_t> masks;
    std::uint16_t pixel;
    Rgb want;
  };
  // Each pixel is split by its masks and each part shifted up to 8 bits. For 5-6-5 and 0x1234: red
  // is 2, shifted by 3 to 16; green (0x1234 & 0x07E0) >> 5 is 17, shifted by 2 to 68; blue is 0x14
  // = 20, shifted by 3 to 160. For 4-4-4 and 0x0A5F each 4-bit value is shifted by 4. Compression
  // 0 uses 5-5-5 without any masks.
  const Case cases[] = {
      // 5-5-5 default: 0x7FFF is white in 5 bits, each shifted up by 3.
      {"555 default", 0, {}, 0x7FFF, {248, 248, 248}},
      {"555 default mixed", 0, {}, 0x7C1F, {248, 0, 248}},
      // 5-6-5: red and blue multiples of 8, green of 4.
      {"565", 3, {0xF800, 0x07E0, 0x001F}, 0xFFFF, {248, 252, 248}},
      {"565 mixed", 3, {0xF800, 0x07E0, 0x001F}, 0x1234, {16, 68, 160}},
      {"zero masks", 3, {0, 0, 0}, 0xFFFF, {0, 0, 0}},
      {"4-4-4", 3, {0x0F00, 0x00F0, 0x000F}, 0x0A5F, {160, 80, 240}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BmpFields s;
    s.width = 1;
    s.height = 1;
    s.bitsPerPixel = 16;
    s.compression = c.compression;
    s.masksAfterHeader = c.masks;
    // The pixel is written low byte first, as the file stores it.
    s.pixels = Rows({{std::uint8_t(c.pixel), std::uint8_t(c.pixel >> 8)}});
    ReadResult r = ReadFromBytes(BuildBmp(s));
    ASSERT_FALSE(r.aborting) << r.message;
    EXPECT_EQ(RgbAt(*r.image, 0, 0), c.want);
    // BitsPerSample stays 5 even for the 5-6-5 and 4-4-4 masks.
    EXPECT_EQ(r.params.BitsPerSample, 5);
    EXPECT_EQ(r.params.SamplesPerPixel, 3);
  }
}

// 2 x 2 top-down, 32 bits; each pixel's alpha must stay on its own pixel.
TEST(BmpRead, ThirtyTwoBitAlpha) {
  struct Case {
    const char* name;
    std::uint32_t headerSize, compression;
    std::vector<std::uint32_t> masksInHeader, masksAfter;
    std::array<std::uint8_t, 4> alphas;  // top-left, top-right, bottom-left, bottom-right
    bool expectAlpha;
  };
  // Alpha survives only when asked for and only when it carries information: all-zero and all-255
  // alpha bytes give no channel, and neither do bit fields that supply no alpha mask.
  const Case cases[] = {
      {"plain", 40, 0, {}, {}, {10, 20, 30, 255}, true},
      {"all zero is padding", 40, 0, {}, {}, {0, 0, 0, 0}, false},
      {"all opaque", 40, 0, {}, {}, {255, 255, 255, 255}, false},
      {"v4 bit fields", 108, 3, {0xFF0000, 0xFF00, 0xFF, 0xFF000000}, {}, {10, 20, 30, 255}, true},
      {"bit fields without alpha mask", 40, 3, {}, {0xFF0000, 0xFF00, 0xFF}, {10, 20, 30, 255}, false},
      {"alpha bit fields", 40, 6, {}, {0xFF0000, 0xFF00, 0xFF, 0xFF000000}, {10, 20, 30, 255}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BmpFields s;
    s.headerSize = c.headerSize;
    s.width = 2;
    s.height = -2;
    s.bitsPerPixel = 32;
    s.compression = c.compression;
    s.masksInHeader = c.masksInHeader;
    s.masksAfterHeader = c.masksAfter;
    const auto a = c.alphas;
    // Each pixel is blue, green, red, alpha, so the first reads back as red 3, green 2, blue 1.
    s.pixels = {1, 2, 3, a[0], 4, 5, 6, a[1], 7, 8, 9, a[2], 10, 11, 12, a[3]};
    for (const bool keep : {false, true}) {
      ReadResult r = ReadFromBytes(BuildBmp(s), {.keepAlpha = keep});
      ASSERT_FALSE(r.aborting) << r.message;
      EXPECT_EQ(RgbAt(*r.image, 0, 0), (Rgb{3, 2, 1}));
      EXPECT_EQ(RgbAt(*r.image, 1, 1), (Rgb{12, 11, 10}));
      // Four samples are reported whether or not the alpha is returned.
      EXPECT_EQ(r.params.SamplesPerPixel, 4);
      // An alpha plane comes back only with keepAlpha set and a case that has real alpha.
      ASSERT_EQ(r.alpha.IsEmpty(), !(keep && c.expectAlpha));
      if (r.alpha.IsEmpty()) continue;
      EXPECT_EQ(r.alpha.Scanline(0)[0], a[0]);
      EXPECT_EQ(r.alpha.Scanline(0)[1], a[1]);
      EXPECT_EQ(r.alpha.Scanline(1)[0], a[2]);
      EXPECT_EQ(r.alpha.Scanline(1)[1], a[3]);
    }
  }
}

// The format-table entry attaches the alpha bytes as the picture's alpha channel.
TEST(BmpRead, LoadAttachesAlphaChannel) {
  BmpFields s;
  s.width = 2;
  s.height = 1;
  s.bitsPerPixel = 32;
  // Alphas 0 and 200 are neither all zero nor all opaque, so the channel is kept when asked for.
  s.pixels = {1, 2, 3, 0, 4, 5, 6, 200};
  const std::vector<std::uint8_t> bytes = BuildBmp(s);
  for (const bool keep : {false, true}) {
    image::MemoryStream stream{std::span<const std::uint8_t>(bytes)};
    image::ImageBuffer im;
    image::IOParams params;
    params.BmpKeepAlpha = keep;
    bool aborting = false;
    image::Progress progress(aborting);
    // LoadBmp takes the keep setting from params.BmpKeepAlpha.
    LoadBmp(stream, im, params, progress, {});
    ASSERT_FALSE(aborting) << progress.Message();
    ASSERT_EQ(im.HasAlphaChannel(), keep);
    if (!keep) continue;
    const image::ImageBuffer* alpha = im.AlphaChannelIfAny();
    EXPECT_EQ(alpha->Scanline(0)[0], 0);
    EXPECT_EQ(alpha->Scanline(0)[1], 200);
    EXPECT_FALSE(alpha->AllOpaque());
  }
}

TEST(BmpRead, RunLengths) {
  struct Case {
    const char* name;
    int bits;
    std::vector<std::uint8_t> codes;
    std::vector<std::vector<std::uint8_t>> rows;  // expected indices, top row first (3 x 4 picture)
  };
  // Trace of the first case: (1,1) draws one index-1 pixel; (0,3) is an absolute run of 1, 2, 3
  // followed by a zero pad byte that keeps it even; (0,0) ends the line twice, leaving the middle
  // row empty; (4,3) fills the top row with 3; (0,1) ends the bitmap. Rows are listed top first,
  // so the bottom row 1, 1, 2, 3 comes last.
  const Case cases[] = {
      {"rle8 runs, absolute, end of bitmap",
       8,
       {1, 1, 0, 3, 1, 2, 3, 0, 0, 0, 0, 0, 4, 3, 0, 1},
       {{3, 3, 3, 3}, {0, 0, 0, 0}, {1, 1, 2, 3}}},
      // A run past the row piles onto the last pixel; later pixels of that row too.
      {"rle8 run past the row", 8, {10, 1, 1, 2, 0, 1}, {{0, 0, 0, 0}, {0, 0, 0, 0}, {1, 1, 1, 2}}},
      {"rle4 run past the row is dropped", 4, {10, 0x12, 1, 0x30, 0, 1}, {{0, 0, 0, 0}, {0, 0, 0, 0}, {1, 2, 1, 2}}},
      // Five pixels take three bytes, so a pad byte follows; the fifth pixel is past the row.
      {"rle4 absolute with pad", 4, {0, 5, 0x12, 0x31, 0x20, 0, 0, 0, 2, 0x33, 0, 1},
       {{0, 0, 0, 0}, {3, 3, 0, 0}, {1, 2, 3, 1}}},
      {"delta skips", 8, {1, 1, 0, 2, 2, 1, 1, 2, 0, 1}, {{0, 0, 0, 0}, {0, 0, 0, 2}, {1, 0, 0, 0}}},
      // Moves out of the picture end decoding, keeping what was drawn.
      {"delta past the right edge", 8, {1, 1, 0, 2, 9, 0, 1, 2, 0, 1}, {{0, 0, 0, 0}, {0, 0, 0, 0}, {1, 0, 0, 0}}},
      {"delta past the top", 8, {1, 1, 0, 2, 0, 7, 1, 2}, {{0, 0, 0, 0}, {0, 0, 0, 0}, {1, 0, 0, 0}}},
      {"end of line past the top", 8, {1, 1, 0, 0, 1, 2, 0, 0, 1, 3, 0, 0, 1, 1, 0, 0, 1, 1},
       {{3, 0, 0, 0}, {2, 0, 0, 0}, {1, 0, 0, 0}}},
      {"absolute run cut by end of data", 8, {0, 5, 1, 2}, {{0, 0, 0, 0}, {0, 0, 0, 0}, {1, 2, 0, 0}}},
      {"delta cut by end of data", 8, {1, 3, 0, 2}, {{0, 0, 0, 0}, {0, 0, 0, 0}, {3, 0, 0, 0}}},
  };
  // In "delta skips", after one index-1 pixel the escape (0,2) reads a step of 2 right and 1 up,
  // moving from x 1 on the bottom row to x 3 on the middle row, where index 2 is drawn.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case decodes into a 4 x 3 picture with the four-colour palette.
    const std::vector<std::uint8_t> bytes = BuildBmp(Rle(c.bits, 4, 3, c.codes));
    for (const bool native : {false, true}) {
      ReadResult r = ReadFromBytes(bytes, {.native = native});
      ASSERT_FALSE(r.aborting) << r.message;
      // The test expects BmpCompression 1 for RLE4 files as well as RLE8.
      EXPECT_EQ(r.params.BmpCompression, 1);
      const Rgb colours[] = {kRgbBlack, kRgbRed, kRgbGreen, kRgbBlue};
      for (int y = 0; y < 3; ++y) {
        std::vector<Rgb> want;
        for (std::uint8_t i : c.rows[std::size_t(y)]) want.push_back(colours[i]);
        EXPECT_EQ(RowOf(*r.image, y), want) << "row " << y << (native ? " native" : "");
      }
    }
  }
}

// Lookups past the file's palette give black, in both deliveries.
TEST(BmpRead, IndexPastPaletteIsBlack) {
  BmpFields s = EightBit();
  // Indices 200, 255 and 4 lie past the four-entry palette and must read as black; this stored row
  // is the bottom row, y 2.
  s.pixels = Rows({{200, 1, 255, 4, 3}, {2, 2, 2, 2, 2}, {0, 1, 2, 3, 0}});
  for (const bool native : {false, true}) {
    ReadResult r = ReadFromBytes(BuildBmp(s), {.native = native});
    ASSERT_FALSE(r.aborting) << r.message;
    EXPECT_EQ(RowOf(*r.image, 2), (std::vector<Rgb>{kRgbBlack, kRgbRed, kRgbBlack, kRgbBlack, kRgbBlue}));
  }
}

TEST(BmpRead, ProgressAndCancellation) {
  BmpFields s = EightBit();
  s.height = 4;
  s.pixels = Rows({{1, 1, 1, 1, 1}, {2, 2, 2, 2, 2}, {3, 3, 3, 3, 3}, {1, 2, 3, 1, 2}});
  ReadResult all = ReadFromBytes(BuildBmp(s));
  // Each report gives the share of rows already decoded, in steps of 100 / 4 = 25, so 100 never
  // appears.
  EXPECT_EQ(all.reports, (std::vector<int>{0, 25, 50, 75}));

  // Stop once half the rows are in: the two bottom rows stay decoded.
  ReadResult half = ReadFromBytes(BuildBmp(s), {.stopAt = [](int percent) { return percent >= 50; }});
  // Raising the flag at the 50 report stops the read at once; no 75 report follows.
  EXPECT_TRUE(half.aborting);
  EXPECT_EQ(half.reports, (std::vector<int>{0, 25, 50}));
  EXPECT_EQ(RowOf(*half.image, 3), std::vector<Rgb>(5, kRgbRed));
  EXPECT_EQ(RowOf(*half.image, 2), std::vector<Rgb>(5, kRgbGreen));
}

TEST(BmpRead, TruncatedPixelDataKeepsRowsRead) {
  const std::vector<std::uint8_t> full = BuildBmp(EightBit());
  // Cut inside the second stored row: the bottom row is intact, the cut row
  // is zero bytes (palette entry 0) from the cut on.
  const std::vector<std::uint8_t> cut(full.begin(), full.end() - 8 - 6);
  // The pixel data is the last 24 bytes, three rows of 8. Dropping 14 leaves 10: the first stored
  // row (bottom, blue) whole and 2 bytes of the second, so row 1 reads green, green, then black
  // from the zero fill, and the top row is all black.
  ReadResult r = ReadFromBytes(cut);
  EXPECT_TRUE(r.aborting);
  EXPECT_EQ(r.error, ErrorKind::Truncated) << r.message;
  EXPECT_EQ(RowOf(*r.image, 2), std::vector<Rgb>(5, kRgbBlue));
  EXPECT_EQ(RowOf(*r.image, 1), (std::vector<Rgb>{kRgbGreen, kRgbGreen, kRgbBlack, kRgbBlack, kRgbBlack}));
  EXPECT_EQ(RowOf(*r.image, 0), std::vector<Rgb>(5, kRgbBlack));
}

TEST(BmpRead, UnsupportedLayoutsLeaveBlackPicture) {
  struct Case {
    const char* name;
    std::uint16_t bits;
    std::uint32_t compression;
  };
  const Case cases[] = {
      {"2-bit", 2, 0},         {"0-bit", 0, 0},         {"64-bit", 64, 0},      {"1-bit RLE", 1, 1},
      {"16-bit RLE8", 16, 1},  {"4-bit RLE8", 4, 1},
      {"8-bit RLE4", 8, 2},    {"32-bit compression 9", 32, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BmpFields s;
    s.width = 3;
    s.height = 2;
    s.bitsPerPixel = c.bits;
    s.compression = c.compression;
    // 64 filler bytes exceed what any of these layouts needs for 3 x 2 pixels, so short data
    // cannot be the cause of the failure.
    s.pixels.assign(64, 0xA5);
    ReadResult r = ReadFromBytes(BuildBmp(s));
    EXPECT_TRUE(r.aborting);
    EXPECT_EQ(r.error, ErrorKind::Unsupported) << r.message;
    EXPECT_NE(r.message, "");
    // The picture is still allocated at the header's size and left black.
    ASSERT_EQ(r.image->Width(), 3);
    for (int y = 0; y < 2; ++y) EXPECT_EQ(RowOf(*r.image, y), std::vector<Rgb>(3, kRgbBlack));
  }
}

// Hostile headers: each must end in the stated error (or none) without
// touching memory it does not own.
TEST(BmpRead, CorruptHeaders) {
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    ErrorKind error;
  };
  std::vector<Case> cases;
  // The 8-bit file is 14 bytes of file header, 40 of information header, 16 of palette and 24 of
  // pixels; the cut list holds the start of each header field, plus 1, 16 and 53 inside fields.
  const std::vector<std::uint8_t> eight = BuildBmp(EightBit());
  // Every field of the file header and the information header.
  for (const std::size_t cut : {0, 1, 2, 6, 10, 14, 16, 18, 22, 26, 28, 30, 34, 38, 42, 46, 50, 53})
    cases.push_back({"cut at " + std::to_string(cut), {eight.begin(), eight.begin() + std::ptrdiff_t(cut)},
                     ErrorKind::Truncated});
  // Byte 60 falls inside the palette, which runs from 54 to 70.
  cases.push_back({"cut in the palette", {eight.begin(), eight.begin() + 60}, ErrorKind::Truncated});
  {
    BmpFields core = EightBit();
    core.headerSize = 12;
    core.palette.resize(256, kWhite);
    const std::vector<std::uint8_t> bytes = BuildBmp(core);
    // In the core file the fields after the 4-byte size start at 18, 20, 22 and 24.
    for (const std::size_t cut : {18, 20, 22, 24})
      cases.push_back({"core header cut at " + std::to_string(cut),
                       {bytes.begin(), bytes.begin() + std::ptrdiff_t(cut)}, ErrorKind::Truncated});
  }
  {
    BmpFields masks;
    masks.bitsPerPixel = 16;
    masks.compression = 3;
    masks.masksAfterHeader = {0xF800, 0x07E0, 0x001F};
    const std::vector<std::uint8_t> bytes = BuildBmp(masks);
    // The masks occupy bytes 54 to 66, so byte 60 cuts the second one.
    cases.push_back({"cut in the masks", {bytes.begin(), bytes.begin() + 60}, ErrorKind::Truncated});
  }
  // Copies the 8-bit file and overwrites four bytes at offset with value, little-endian.
  const auto patched = [&](const char* name, std::size_t offset, std::uint32_t value, ErrorKind error) {
    std::vector<std::uint8_t> bytes = eight;
    image::PutU32LE(bytes.data() + offset, value);
    cases.push_back({name, bytes, error});
  };
  // Offsets follow the layout BuildBmp writes: 2 file size, 10 pixel offset, 14 header size, 18
  // width, 22 height, 34 image size, 46 colours used.
  patched("not BM", 0, 0x0000414D, ErrorKind::Corrupt);
  patched("header size 0", 14, 0, ErrorKind::Corrupt);
  patched("header size 11", 14, 11, ErrorKind::Corrupt);
  patched("header size 13", 14, 13, ErrorKind::Corrupt);
  patched("header size 15", 14, 15, ErrorKind::Corrupt);
  // A header claiming 4 GiB runs past the file and counts as truncated, not corrupt.
  patched("header size 4 GiB", 14, 0xFFFFFFFF, ErrorKind::Truncated);
  patched("negative width", 18, std::uint32_t(-5), ErrorKind::Corrupt);
  patched("width 2^31 - 1", 18, 0x7FFFFFFF, ErrorKind::TooLarge);
  // -2^31 has no positive counterpart in a 32-bit signed int, so its absolute height cannot be
  // formed.
  patched("height -2^31", 22, 0x80000000, ErrorKind::TooLarge);
  patched("pixel offset past the end", 10, 0x7FFFFFF0, ErrorKind::Truncated);
  patched("pixel offset 4 GiB", 10, 0xFFFFFFFF, ErrorKind::Truncated);
  {
    std::vector<std::uint8_t> bytes = eight;
    image::PutU32LE(bytes.data() + 18, 65536);
    image::PutU32LE(bytes.data() + 22, 65536);
    // 65536 x 65536 pixels is too large, and too-large cases must leave no picture.
    cases.push_back({"65536 x 65536", bytes, ErrorKind::TooLarge});
  }
  // Colour counts past 256 count as "all 256", read only as far as the file goes.
  patched("colours used 257", 46, 257, ErrorKind::None);
  patched("colours used 4 billion", 46, 0xFFFFFFFF, ErrorKind::None);
  // Wrong image-size and file-size fields are not errors here.
  patched("image size 4 GiB", 34, 0xFFFFFFFF, ErrorKind::None);
  patched("file size 4 GiB", 2, 0xFFFFFFFF, ErrorKind::None);
  {
    // Runs of 255 past the row, an end of line, then a delta of (255, 255) out of the picture,
    // which ends decoding; with 4 GiB size fields the read must still succeed.
    BmpFields rle = Rle(8, 4, 3, {255, 1, 255, 1, 0, 0, 0, 2, 255, 255, 0, 3, 1, 2, 3});
    rle.fileSize = 0xFFFFFFFF;
    rle.imageSize = 0xFFFFFFFF;
    cases.push_back({"rle sizes 4 GiB", BuildBmp(rle), ErrorKind::None});
  }
  {
    // An absolute run of 255 pixels with only one data byte behind it.
    BmpFields rle = Rle(4, 4, 3, {0, 255, 0x11});
    cases.push_back({"rle4 absolute run past the data", BuildBmp(rle), ErrorKind::None});
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case is read in both deliveries with alpha kept, and only error cases may abort.
    for (const bool native : {false, true}) {
      ReadResult r = ReadFromBytes(c.bytes, {.keepAlpha = true, .native = native});
      EXPECT_EQ(r.error, c.error) << r.message;
      EXPECT_EQ(r.aborting, c.error != ErrorKind::None);
      if (c.error != ErrorKind::None) { EXPECT_NE(r.message, ""); }
      if (c.error == ErrorKind::TooLarge) { EXPECT_TRUE(r.image->IsEmpty()); }
      // No case may report more than 256 palette entries.
      if (r.params.ColorMapCount() > 256) ADD_FAILURE() << "colour map of " << r.params.ColorMapCount();
    }
  }
}

// Reading leaves the stream's first byte alone: a bitmap may start mid-stream.
TEST(BmpRead, StartsAtStreamPosition) {
  std::vector<std::uint8_t> bytes = {'x', 'y', 'z'};
  const std::vector<std::uint8_t> bmp = BuildBmp(EightBit());
  bytes.insert(bytes.end(), bmp.begin(), bmp.end());
  image::MemoryStream stream{std::span<const std::uint8_t>(bytes)};
  // Seeks past three leading bytes so the bitmap starts at stream position 3.
  ASSERT_TRUE(stream.Seek(3));
  image::ImageBuffer im;
  image::IOParams params;
  bool aborting = false;
  image::Progress progress(aborting);
  // Arguments as ReadFromBytes would pass them with keepAlpha off, no alpha output and paramsOnly
  // false.
  ReadBmp(stream, im, params, progress, 0, true, nullptr, false);
  ASSERT_FALSE(aborting) << progress.Message();
  EXPECT_EQ(RowOf(im, 2), std::vector<Rgb>(5, kRgbBlue));
}

TEST(BmpRead, ContentTest) {
  const std::uint8_t bm[] = {'B', 'M', 0};
  const std::uint8_t ba[] = {'B', 'A', 0};
  // 'B', 'M' passes with a second argument of 15 but not 14; 'B', 'A' fails, and so does a
  // one-byte span.
  EXPECT_TRUE(IsBmp(bm, 15));
  EXPECT_FALSE(IsBmp(bm, 14));
  EXPECT_FALSE(IsBmp(ba, 100));
  EXPECT_FALSE(IsBmp(std::span<const std::uint8_t>(bm, 1), 100));
}

}  // namespace
}  // namespace lumastamp::formats::bmp::testing
