// Raster operations of the bit-block records, and EMF+ comments: each
// operation over a known background, checked pixel by pixel.
#include <gtest/gtest.h>

#include "formats/metafile/metafile_layout.h"
#include "formats/metafile/metafile_test_support.h"

namespace lumastamp::formats::metafile::testing {
namespace {

using namespace detail;
using platform::ColorValue;

constexpr ColorValue kBackground = platform::MakeColor(0x30, 0x60, 0x90);
constexpr ColorValue kSource = platform::MakeColor(0x0F, 0x30, 0x55);  // dark: black to the masked operations
constexpr ColorValue kBrush = platform::MakeColor(0x00, 0xC0, 0x40);
constexpr ColorValue kWhite = 0xFFFFFF;

std::int32_t ColorRefOf(ColorValue c) { return std::int32_t(c & 0xFFFFFF); }

// A 100 x 100 EMF painted kBackground, with kBrush selected afterwards.
EmfBuilder Painted() {
  EmfBuilder emf(0, 0, 99, 99);
  emf.Record(emfCreateBrushIndirect, {1, 0, ColorRefOf(kBackground), 0})
      .Record(emfCreateBrushIndirect, {2, 0, ColorRefOf(kBrush), 0})
      .Record(emfSelectObject, {std::int32_t(0x80000000u | stockNullPen)})
      .Record(emfSelectObject, {1})
      .Record(emfRectangle, {-1, -1, 101, 101})
      .Record(emfSelectObject, {2});
  return emf;
}

// A 2 x 1 bitmap, white then kSource, stretched over the picture.
std::vector<std::int32_t> StretchedBlock(std::uint32_t rop) {
  const std::uint8_t r = platform::RedOf(kSource), g = platform::GreenOf(kSource), b = platform::BlueOf(kSource);
  return {0,   0,  99, 99, 0, 0, 0, 0, 2, 1, 80, 40, 120, 8, 0, std::int32_t(rop), 100, 100,
          40,  2,  1,  1 | (24 << 16), 0, 0, 0, 0, 0, 0,
          std::int32_t(0x00FFFFFFu | (std::uint32_t(b) << 24)), std::int32_t(g | (r << 8))};
}

// A bit-block transfer without a source bitmap over the whole picture.
std::vector<std::int32_t> SourcelessBlt(std::uint32_t rop) {
  std::vector<std::int32_t> values = {0, 0, 99, 99, 0, 0, 100, 100, std::int32_t(rop)};
  values.resize(23, 0);  // source origin, transform, colour, usage, and no bitmap
  return values;
}

ColorValue Invert(ColorValue c) { return ~c & 0xFFFFFF; }

struct RopCase {
  const char* name;
  std::uint32_t type;
  std::uint32_t rop;
  ColorValue left;   // where the block is white
  ColorValue right;  // where the block is kSource
};

std::ostream& operator<<(std::ostream& os, const RopCase& c) { return os << c.name; }

const RopCase kRops[] = {
    {"copy", emfStretchDiBits, kRopSourceCopy, kWhite, kSource},
    {"and", emfStretchDiBits, kRopSourceAnd, kBackground, kSource & kBackground},
    {"or", emfStretchDiBits, kRopSourcePaint, kWhite, kSource | kBackground},
    {"xor", emfStretchDiBits, kRopSourceInvert, Invert(kBackground), kSource ^ kBackground},
    {"not source", emfStretchDiBits, kRopNotSourceCopy, 0, Invert(kSource)},
    {"not (source or destination)", emfStretchDiBits, kRopNotSourceErase, 0, Invert(kSource | kBackground)},
    {"not source or destination", emfStretchDiBits, kRopMergePaint, kBackground,
     (Invert(kSource) | kBackground) & 0xFFFFFF},
    {"brush where white", emfStretchDiBits, kRopBrushWhereWhite, kBrush, kBackground},
    {"brush where black", emfStretchDiBits, kRopBrushWhereBlack, kBackground, kBrush},
    {"destination kept", emfStretchDiBits, kRopDestination, kBackground, kBackground},
    {"no source: destination kept", emfBitBlt, kRopDestination, kBackground, kBackground},
    {"no source: brush", emfBitBlt, kRopPatternCopy, kBrush, kBrush},
    {"no source: black", emfBitBlt, kRopBlackness, 0, 0},
    {"no source: white", emfBitBlt, kRopWhiteness, kWhite, kWhite},
    {"no source: inverted", emfBitBlt, kRopDestinationInvert, Invert(kBackground), Invert(kBackground)},
    {"no source: brush xor", emfBitBlt, kRopPatternInvert, kBrush ^ kBackground, kBrush ^ kBackground},
};

class RasterOperation : public ::testing::TestWithParam<RopCase> {};

TEST_P(RasterOperation, CombinesAsItsCodeSays) {
  const RopCase& c = GetParam();
  EmfBuilder emf = Painted();
  emf.Record(c.type, c.type == emfBitBlt ? SourcelessBlt(c.rop) : StretchedBlock(c.rop));
  Loaded loaded = Load(emf.Bytes(), {-1, -1, false, kWhite});
  ASSERT_FALSE(loaded.aborting) << loaded.message;
  EXPECT_EQ(PixelAt(*loaded.image, 10, 50), c.left);
  EXPECT_EQ(PixelAt(*loaded.image, 90, 50), c.right);
}

INSTANTIATE_TEST_SUITE_P(Codes, RasterOperation, ::testing::ValuesIn(kRops));

// An EMF+ comment: the 'EMF+' identifier, then one header record.
std::vector<std::int32_t> EmfPlusComment() {
  return {28, 0x2B464D45, 0x40010001, 28, 16, std::int32_t(0xDBC01002u), 0};
}

// Dual files draw their plain records; files whose drawing is all in EMF+
// records are refused rather than shown blank.
TEST(EmfPlus, DualFilesDrawTheirPlainRecordsOthersAreRefused) {
  EmfBuilder dual = Painted();
  dual.Record(emfComment, EmfPlusComment()).Record(emfRectangle, {0, 0, 50, 100});
  Loaded drawn = Load(dual.Bytes(), {-1, -1, false, kWhite});
  ASSERT_FALSE(drawn.aborting) << drawn.message;
  EXPECT_EQ(PixelAt(*drawn.image, 25, 50), kBrush);

  EmfBuilder plusOnly(0, 0, 99, 99);
  plusOnly.Record(emfComment, EmfPlusComment()).Record(emfSetBkMode, {1});
  Loaded refused = Load(plusOnly.Bytes(), {-1, -1, false, kWhite});
  EXPECT_TRUE(refused.aborting);
  EXPECT_EQ(refused.error, image::ErrorKind::Unsupported);
  EXPECT_NE(refused.message.find("EMF+"), std::string::npos) << refused.message;
}

}  // namespace
}  // namespace lumastamp::formats::metafile::testing
