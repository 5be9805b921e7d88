// Size rules, background and transparency, mapping and the drawing records,
// on metafiles built in code.
#include <gtest/gtest.h>

#include "formats/metafile/metafile_layout.h"
#include "formats/metafile/metafile_test_support.h"

namespace lumastamp::formats::metafile::testing {
namespace {

using namespace detail;

constexpr platform::ColorValue kRed = platform::MakeColor(255, 0, 0);
constexpr platform::ColorValue kGreen = platform::MakeColor(0, 255, 0);
constexpr platform::ColorValue kBlue = platform::MakeColor(0, 0, 255);

// A placeable WMF of `width` x `height` units (72 per inch, so one unit is
// one pixel of the own size) with a red rectangle over its left `redWidth`
// units (half when not given).
std::vector<std::uint8_t> LeftHalfRed(int width, int height, int redWidth = -1) {
  // 72 units per inch makes one unit one pixel of the own size.
  WmfBuilder wmf;
  wmf.Placeable(0, 0, width, height, 72);
  // Brush style 0 (solid), the colour words, then hatch 0.
  std::vector<int> brush = {0};
  for (int w : ColorWords(255, 0, 0)) brush.push_back(w);
  brush.push_back(0);
  // Objects take indices in creation order, so select 0 picks the brush and select 1 the null pen;
  // the rectangle's words are bottom, right, top, left.
  wmf.Record(wmfCreateBrushIndirect, brush)
      .Record(wmfCreatePenIndirect, {5, 0, 0, 0, 0})  // no outline
      .Record(wmfSelectObject, {0})
      .Record(wmfSelectObject, {1})
      .Record(wmfRectangle, {height, redWidth < 0 ? width / 2 : redWidth, 0, 0});
  return wmf.Bytes();
}

// Request sides of -1 mean not given; width and height are the expected raster size.
struct SizeCase {
  const char* name;
  int unitsWide, unitsHigh;
  int requestWidth, requestHeight;
  int width, height;
};

std::ostream& operator<<(std::ostream& os, const SizeCase& c) { return os << c.name; }

// Sides above 8000 are scaled down keeping the aspect: 16000 x 4000 becomes 8000 x 2000, and width
// 5000 on a 100 x 200 picture derives height 10000, so both shrink by 0.8 to 4000 x 8000.
const SizeCase kSizes[] = {
    {"own size", 200, 100, -1, -1, 200, 100},
    {"own size above the largest side", 16000, 4000, -1, -1, 8000, 2000},
    {"tall own size above the largest side", 3000, 24000, -1, -1, 1000, 8000},
    {"width given, height keeps the aspect", 200, 100, 50, -1, 50, 25},
    {"height given, width keeps the aspect", 200, 100, -1, 30, 60, 30},
    {"both given", 200, 100, 33, 77, 33, 77},
    {"both given above the largest side", 200, 100, 20000, 10000, 8000, 4000},
    {"derived side above the largest side", 100, 200, 5000, -1, 4000, 8000},
};

class MetafileSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(MetafileSize, FollowsTheRequestAndTheLargestSide) {
  const SizeCase& c = GetParam();
  // Background 0 without transparency, so the right half reads as black 0.
  Loaded loaded = Load(LeftHalfRed(c.unitsWide, c.unitsHigh), {c.requestWidth, c.requestHeight, false, 0});
  ASSERT_FALSE(loaded.aborting) << loaded.message;
  EXPECT_EQ(loaded.image->Width(), c.width);
  EXPECT_EQ(loaded.image->Height(), c.height);
  EXPECT_EQ(loaded.params.Width, c.width);
  EXPECT_EQ(loaded.params.Height, c.height);
  EXPECT_EQ(loaded.params.FileType, image::ioWMF);
  EXPECT_EQ(loaded.params.BitsPerSample, 8);
  EXPECT_EQ(loaded.params.SamplesPerPixel, 3);
  // The loader reports 300 dpi whatever the size.
  EXPECT_EQ(loaded.params.DpiX(), 300);
  EXPECT_EQ(loaded.params.DpiY(), 300);
  // The drawing is stretched with the raster: the left half stays red.
  EXPECT_EQ(PixelAt(*loaded.image, c.width / 4, c.height / 2), kRed);
  EXPECT_EQ(PixelAt(*loaded.image, c.width * 3 / 4, c.height / 2), 0u);
}

INSTANTIATE_TEST_SUITE_P(Rules, MetafileSize, ::testing::ValuesIn(kSizes));

TEST(MetafileLoad, ZeroRequestLeavesThePictureAlone) {
  // Width 0 asks for no raster: the load succeeds with an empty image.
  Loaded loaded = Load(LeftHalfRed(20, 10), {0, -1, true, 0});
  EXPECT_FALSE(loaded.aborting);
  EXPECT_TRUE(loaded.image->IsEmpty());
}

TEST(MetafileLoad, BackgroundAndTransparency) {
  // With transparency on, undrawn pixels take the background colour with alpha 0, drawn ones alpha
  // 255.
  Loaded loaded = Load(LeftHalfRed(40, 20), {-1, -1, true, kBlue});
  ASSERT_FALSE(loaded.aborting) << loaded.message;
  ASSERT_TRUE(loaded.image->HasAlphaChannel());
  EXPECT_EQ(PixelAt(*loaded.image, 5, 10), kRed);
  EXPECT_EQ(AlphaAt(*loaded.image, 5, 10), 255);
  EXPECT_EQ(PixelAt(*loaded.image, 35, 10), kBlue);
  EXPECT_EQ(AlphaAt(*loaded.image, 35, 10), 0);
  EXPECT_FALSE(loaded.image->AlphaChannel().AllOpaque());

  Loaded opaque = Load(LeftHalfRed(40, 20), {-1, -1, false, kBlue});
  // With transparency off there is no alpha channel at all.
  EXPECT_FALSE(opaque.image->HasAlphaChannel());
}

// A drawing that covers every pixel leaves no transparent one.
TEST(MetafileLoad, FullyDrawnPictureIsOpaque) {
  // A red width of 40 covers the whole 40-unit picture.
  Loaded loaded = Load(LeftHalfRed(40, 20, 40), {-1, -1, true, 0});
  ASSERT_FALSE(loaded.aborting) << loaded.message;
  EXPECT_TRUE(loaded.image->AlphaChannel().AllOpaque());
}

// The window records map the drawing; a negative extent turns it over.
TEST(MetafileLoad, WindowExtentMapsAndFlips) {
  WmfBuilder wmf;
  wmf.Placeable(0, 0, 100, 100, 72);
  std::vector<int> brush = {0};
  for (int w : ColorWords(0, 255, 0)) brush.push_back(w);
  brush.push_back(0);
  // Device y = (y - 1000) / -1000 x 100, so logical 1000 maps to row 0 and 800 to row 20; the
  // green band is the top 20 rows and (50, 10) falls inside it.
  wmf.Record(wmfSetWindowOrg, {1000, 0})   // y, x
      .Record(wmfSetWindowExt, {-1000, 1000})
      .Record(wmfCreateBrushIndirect, brush)
      .Record(wmfSelectObject, {0})
      .Record(wmfRectangle, {1000, 1000, 800, 0});  // the top fifth in logical terms (y up)
  Loaded loaded = Load(wmf.Bytes(), {100, 100, false, 0xFFFFFF});
  ASSERT_FALSE(loaded.aborting) << loaded.message;
  EXPECT_EQ(PixelAt(*loaded.image, 50, 10), kGreen);
  EXPECT_EQ(PixelAt(*loaded.image, 50, 90), 0xFFFFFFu);
}

// A 2 x 2 bitmap stretched over the picture keeps its orientation.
TEST(MetafileLoad, StretchedBitmap) {
  // 40-byte header, 24 bits, rows bottom-up padded to 4 bytes.
  std::vector<std::uint8_t> dib = {40, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 1, 0, 24, 0};
  // The rest of the 40-byte header is zero, so no compression; the DIB is then 40 + 8 + 8 = 56
  // bytes.
  dib.resize(40, 0);
  // Each row is 2 pixels x 3 bytes in blue, green, red order, padded from 6 to 8 bytes.
  const std::vector<std::uint8_t> bottom = {255, 0, 0, 0, 255, 0, 0, 0};  // blue, green
  const std::vector<std::uint8_t> top = {0, 0, 255, 255, 255, 255, 0, 0};  // red, white
  dib.insert(dib.end(), bottom.begin(), bottom.end());
  dib.insert(dib.end(), top.begin(), top.end());
  std::vector<int> words = {0x0020, 0x00CC, 0, 2, 2, 0, 0, 100, 100, 0, 0};  // SRCCOPY, usage, src, dest
  // Packs byte pairs into little-endian words; the even length of 56 keeps i + 1 in range.
  for (std::size_t i = 0; i < dib.size(); i += 2) words.push_back(dib[i] | (dib[i + 1] << 8));
  WmfBuilder wmf;
  wmf.Placeable(0, 0, 100, 100, 72).Record(wmfStretchDib, words);
  Loaded loaded = Load(wmf.Bytes(), {100, 100, false, 0});
  ASSERT_FALSE(loaded.aborting) << loaded.message;
  // Rows are stored bottom-up, so the first stored row (blue, green) lands at the bottom of the
  // picture.
  EXPECT_EQ(PixelAt(*loaded.image, 20, 20), kRed);
  EXPECT_EQ(PixelAt(*loaded.image, 80, 20), 0xFFFFFFu);
  EXPECT_EQ(PixelAt(*loaded.image, 20, 80), kBlue);
  EXPECT_EQ(PixelAt(*loaded.image, 80, 80), kGreen);
}

TEST(MetafileLoad, TextIsDrawnInTheTextColour) {
  WmfBuilder wmf;
  // Height -40 and weight 700, then the face name packed two characters per word into 32 bytes;
  // sizeof face is 6 with the terminator, and the rest is zero padding.
  std::vector<int> font = {-40, 0, 0, 0, 700, 0, 0, 0, 0};
  const char face[] = "Arial";
  for (std::size_t i = 0; i < 32; i += 2)
    font.push_back((i < sizeof face ? face[i] : 0) | ((i + 1 < sizeof face ? face[i + 1] : 0) << 8));
  // SetBkMode 1 is the transparent mode, so the text boxes leave their background unpainted; the
  // text-out words are the count 4, "HHHH" two characters per word, then y and x.
  wmf.Placeable(0, 0, 200, 60, 72)
      .Record(wmfCreateFontIndirect, font)
      .Record(wmfSelectObject, {0})
      .Record(wmfSetBkMode, {1})
      .Record(wmfSetTextColor, ColorWords(0, 0, 255))
      .Record(wmfTextOut, {4, 'H' | ('H' << 8), 'H' | ('H' << 8), 10, 10});
  Loaded loaded = Load(wmf.Bytes(), {-1, -1, true, 0xFFFFFF});
  ASSERT_FALSE(loaded.aborting) << loaded.message;
  int blue = 0, transparent = 0;
  for (int y = 0; y < loaded.image->Height(); ++y) {
    for (int x = 0; x < loaded.image->Width(); ++x) {
      blue += PixelAt(*loaded.image, x, y) == kBlue;
      transparent += AlphaAt(*loaded.image, x, y) == 0;
    }
  }
  EXPECT_GT(blue, 100);
  // More than half of the 12000 pixels must stay transparent, so text cannot have filled its
  // boxes.
  EXPECT_GT(transparent, 200 * 60 / 2);
}

struct EmfCase {
  const char* name;
  std::vector<std::pair<std::uint32_t, std::vector<std::int32_t>>> records;
  int x, y;  // a pixel of the 100 x 100 rendering
  platform::ColorValue expected;
};

std::ostream& operator<<(std::ostream& os, const EmfCase& c) { return os << c.name; }

// Creates object 1 as a solid brush; 0x0000FF is red in the low byte, the order the records use.
const std::pair<std::uint32_t, std::vector<std::int32_t>> kRedBrush = {emfCreateBrushIndirect, {1, 0, 0x0000FF, 0}};
const std::pair<std::uint32_t, std::vector<std::int32_t>> kSelectRed = {emfSelectObject, {1}};
// A set high bit selects a stock object instead of a created one.
const std::pair<std::uint32_t, std::vector<std::int32_t>> kNoPen = {emfSelectObject,
                                                                    {std::int32_t(0x80000000u | stockNullPen)}};

// 0x40000000 is the float 2.0, doubling the 50 x 50 rectangle to cover (75, 75); the 16-bit
// polygon packs x low and y high, giving (0, 100), (100, 100), (50, 0); a 10 x 10 window on a 100
// x 100 viewport scales by 10, so 5..10 maps to 50..100; the path triangle covers the upper-right
// half, where (90, 20) lies.
const EmfCase kEmfCases[] = {
    {"rectangle", {kRedBrush, kSelectRed, kNoPen, {emfRectangle, {0, 0, 50, 50}}}, 25, 25, kRed},
    {"outside the rectangle", {kRedBrush, kSelectRed, kNoPen, {emfRectangle, {0, 0, 50, 50}}}, 75, 75, 0xFFFFFF},
    {"world transform scales",
     {kRedBrush, kSelectRed, kNoPen, {emfSetWorldTransform, {0x40000000, 0, 0, 0x40000000, 0, 0}},
      {emfRectangle, {0, 0, 50, 50}}},
     75, 75, kRed},
    {"16-bit polygon",
     {kRedBrush, kSelectRed, kNoPen, {emfPolygon16, {0, 0, 100, 100, 3, 0 | (100 << 16), 100 | (100 << 16), 50}}},
     50, 90, kRed},
    {"stock black brush ellipse",
     {kNoPen, {emfSelectObject, {std::int32_t(0x80000000u | stockBlackBrush)}}, {emfEllipse, {0, 0, 100, 100}}},
     50, 50, 0},
    {"clip rectangle",
     {kRedBrush, kSelectRed, kNoPen, {emfIntersectClipRect, {0, 0, 30, 100}}, {emfRectangle, {0, 0, 100, 100}}},
     60, 50, 0xFFFFFF},
    {"anisotropic window",
     {kRedBrush, kSelectRed, kNoPen, {emfSetMapMode, {mmAnisotropic}}, {emfSetWindowExtEx, {10, 10}},
      {emfSetViewportExtEx, {100, 100}}, {emfRectangle, {5, 5, 10, 10}}},
     75, 75, kRed},
    {"filled path",
     {kRedBrush, kSelectRed, {emfBeginPath, {}}, {emfMoveToEx, {0, 0}}, {emfLineTo, {100, 0}},
      {emfLineTo, {100, 100}}, {emfCloseFigure, {}}, {emfEndPath, {}}, {emfFillPath, {0, 0, 100, 100}}},
     90, 20, kRed},
};

class EmfDrawing : public ::testing::TestWithParam<EmfCase> {};

TEST_P(EmfDrawing, PixelHasTheColour) {
  const EmfCase& c = GetParam();
  // Inclusive bounds 0..99 give the 100-pixel width asserted below.
  EmfBuilder emf(0, 0, 99, 99);
  for (const auto& [type, values] : c.records) emf.Record(type, values);
  Loaded loaded = Load(emf.Bytes(), {-1, -1, false, 0xFFFFFF});
  ASSERT_FALSE(loaded.aborting) << loaded.message;
  ASSERT_EQ(loaded.image->Width(), 100);
  EXPECT_EQ(loaded.params.FileType, image::ioEMF);
  EXPECT_EQ(PixelAt(*loaded.image, c.x, c.y), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Records, EmfDrawing, ::testing::ValuesIn(kEmfCases));

TEST(MetafileSniff, RecognisesBothKinds) {
  const auto wmf = LeftHalfRed(10, 10);
  const auto emf = EmfBuilder(0, 0, 9, 9).Bytes();
  EXPECT_TRUE(IsWmf(wmf, std::int64_t(wmf.size())));
  EXPECT_FALSE(IsEmf(wmf, std::int64_t(wmf.size())));
  EXPECT_TRUE(IsEmf(emf, std::int64_t(emf.size())));
  EXPECT_FALSE(IsWmf(emf, std::int64_t(emf.size())));
  // A WMF without a placeable header is still recognised, though it states no size.
  WmfBuilder plain;  // no placeable header
  const auto bare = plain.Bytes();
  EXPECT_TRUE(IsWmf(bare, std::int64_t(bare.size())));
}

}  // namespace
}  // namespace lumastamp::formats::metafile::testing
