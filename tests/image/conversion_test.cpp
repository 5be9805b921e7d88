// Pixel-format conversion: one or two pixels per rule with values worked out
// by hand from the formulas, the two ways to one bit, palettes, and the
// in-place conversion of a buffer in each storage location.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "image/image_buffer.h"
#include "test_pictures.h"

namespace lumastamp::image {
namespace {

using testing::AllRows;
using testing::BitAt;
using testing::FillPattern;
using testing::ForceFileStorage;
using testing::RowBytes;
using testing::SetRowBytes;
using Bytes = std::vector<std::uint8_t>;

Bytes Floats(std::initializer_list<float> values) {
  Bytes bytes(values.size() * 4);
  std::memcpy(bytes.data(), values.begin(), bytes.size());
  return bytes;
}

constexpr std::uint8_t Signed(int v) { return std::uint8_t(std::int8_t(v)); }

// A picture of one row (ImageBuffer cannot be copied or moved, so the
// caller owns it and this fills it).
void MakeRow(ImageBuffer& image, int width, PixelFormatCode format, const Bytes& bytes) {
  ASSERT_TRUE(image.Allocate(width, 1, format));
  SetRowBytes(image, 0, bytes);
}

// ------------------------------------------------------------ one table for the per-pixel rules

struct ConversionCase {
  std::string name;
  int width;
  PixelFormatCode from;
  Bytes in;
  PixelFormatCode to;
  Bytes out;
};

class ConversionTest : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(ConversionTest, GivesTheExpectedPixels) {
  const ConversionCase& c = GetParam();
  ImageBuffer source;
  MakeRow(source, c.width, c.from, c.in);
  ImageBuffer target;
  ASSERT_TRUE(ConvertImage(source, target, c.to));
  EXPECT_EQ(target.PixelFormat(), c.to);
  EXPECT_EQ(target.Width(), c.width);
  EXPECT_EQ(RowBytes(target, 0), c.out);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, ConversionTest,
    ::testing::Values(
        // To blue-green-red.
        ConversionCase{"Bilevel_To24", 2, pf1g, {0x80}, pf24RGB, {255, 255, 255, 0, 0, 0}},
        ConversionCase{"Grey8_To24", 2, pf8g, {7, 200}, pf24RGB, {7, 7, 7, 200, 200, 200}},
        ConversionCase{"Grey16_To24_HighByte", 2, pf16g, {0x34, 0x12, 0xFF, 0x80}, pf24RGB,
                       {0x12, 0x12, 0x12, 0x80, 0x80, 0x80}},
        ConversionCase{"Float_To24", 2, pf32f, Floats({0.5f, 1.0f}), pf24RGB, {127, 127, 127, 255, 255, 255}},
        // Red = 200 x 128 / 255 = 100, green = 100 x 128 / 255 = 50, blue = 50 x 128 / 255 = 25.
        ConversionCase{"Cmyk_To24", 1, pfCMYK, {200, 100, 50, 128}, pf24RGB, {25, 50, 100}},
        // Red 0x1234, green 0xABCD, blue 0xFF00 become blue, green, red high bytes.
        ConversionCase{"Rgb48_To24_SwapsRedAndBlue", 1, pfRGB48, {0x34, 0x12, 0xCD, 0xAB, 0x00, 0xFF}, pf24RGB,
                       {0xFF, 0xAB, 0x12}},
        ConversionCase{"Lab_To24", 2, pfCIELab, {128, 20, Signed(-30), 200, Signed(-60), 70}, pf24RGB,
                       {171, 110, 127, 42, 219, 107}},
        ConversionCase{"Lab_To24_Extremes", 2, pfCIELab, {0, 0, 0, 255, 0, 0}, pf24RGB, {0, 0, 0, 255, 255, 255}},
        ConversionCase{"Rgb32_To24", 1, pf32RGB, {1, 2, 3, 99}, pf24RGB, {1, 2, 3}},
        // To 8-bit grey: (21 red + 71 green + 8 blue) div 100.
        ConversionCase{"Colour_To8g", 2, pf24RGB, {10, 200, 100, 255, 255, 255}, pf8g, {163, 255}},
        ConversionCase{"Grey16_To8g", 1, pf16g, {0x34, 0x12}, pf8g, {0x12}},
        ConversionCase{"Float_To8g_Truncates", 2, pf32f, Floats({0.25f, 0.5f}), pf8g, {63, 127}},
        ConversionCase{"Rgb48_To8g_HighBytes", 1, pfRGB48, {0x00, 0x64, 0x00, 0xC8, 0x00, 0x0A}, pf8g, {163}},
        ConversionCase{"Bilevel_To8g", 2, pf1g, {0x40}, pf8g, {0, 255}},
        // Through blue-green-red: (100, 50, 25) weighs 58; (127, 110, 171) weighs 118.
        ConversionCase{"Cmyk_To8g", 1, pfCMYK, {200, 100, 50, 128}, pf8g, {58}},
        ConversionCase{"Lab_To8g", 1, pfCIELab, {128, 20, Signed(-30)}, pf8g, {118}},
        // To 16-bit grey: (54484 x 100 + 183241 x 200 + 19275 x 10) div 1000 = 42289 = 0xA531.
        ConversionCase{"Colour_To16g", 2, pf24RGB, {10, 200, 100, 255, 255, 255}, pf16g, {0x31, 0xA5, 0xFF, 0xFF}},
        // (212 x 1000 + 713 x 2000 + 75 x 3000) div 1000 = 1863 = 0x0747, on the 16-bit samples.
        ConversionCase{"Rgb48_To16g", 1, pfRGB48, {0xE8, 0x03, 0xD0, 0x07, 0xB8, 0x0B}, pf16g, {0x47, 0x07}},
        ConversionCase{"Grey8_To16g", 1, pf8g, {0x80}, pf16g, {0x80, 0x80}},
        // K = max = 100; C = 100 x 255 / 100, M = 50 x 255 / 100 = 127, Y = 0. Black takes K = 1.
        ConversionCase{"Colour_ToCmyk", 2, pf24RGB, {0, 50, 100, 0, 0, 0}, pfCMYK, {255, 127, 0, 100, 0, 0, 0, 1}},
        ConversionCase{"Grey8_ToCmyk", 1, pf8g, {0x80}, pfCMYK, {255, 255, 255, 0x80}},
        // L* 72.25 -> 184.2, a* -55.98, b* 70.48; L* 44.16 -> 112.6, a* 65.8, b* 10.6: all truncated.
        ConversionCase{"Colour_ToLab", 2, pf24RGB, {10, 200, 100, 90, 30, 200}, pfCIELab,
                       {184, Signed(-55), 70, 112, 65, 10}},
        ConversionCase{"Colour_ToRgb48_SwapsRedAndBlue", 1, pf24RGB, {1, 2, 3}, pfRGB48, {3, 3, 2, 2, 1, 1}},
        ConversionCase{"Colour_To32Rgb", 1, pf24RGB, {1, 2, 3}, pf32RGB, {1, 2, 3, 255}},
        ConversionCase{"Grey8_To32Rgb", 1, pf8g, {9}, pf32RGB, {9, 9, 9, 255}},
        ConversionCase{"SameFormat_Copies", 2, pf16g, {1, 2, 3, 4}, pf16g, {1, 2, 3, 4}}),
    [](const ::testing::TestParamInfo<ConversionCase>& info) { return info.param.name; });

TEST(Conversion, ColourToFloatGrey) {
  ImageBuffer source;
  MakeRow(source, 2, pf24RGB, {10, 200, 100, 255, 255, 255});
  ImageBuffer target;
  ASSERT_TRUE(ConvertImage(source, target, pf32f));
  float values[2];
  std::memcpy(values, target.Scanline(0), sizeof values);
  EXPECT_FLOAT_EQ(values[0], float((0.2126 * 100 + 0.7152 * 200 + 0.0722 * 10) / 255));
  EXPECT_FLOAT_EQ(values[1], 1.0f);
}

TEST(Conversion, OutOfRangeFloatsAreClamped) {
  ImageBuffer source;
  MakeRow(source, 3, pf32f, Floats({-1.0f, 7.0f, std::nanf("")}));
  ImageBuffer target;
  ASSERT_TRUE(ConvertImage(source, target, pf8g));
  EXPECT_EQ(RowBytes(target, 0), (Bytes{0, 255, 0}));
}

TEST(Conversion, BilevelToLabGoesThroughColour) {
  ImageBuffer source;
  MakeRow(source, 2, pf1g, {0x40});
  ImageBuffer target;
  ASSERT_TRUE(ConvertImage(source, target, pfCIELab));
  const Bytes row = RowBytes(target, 0);
  EXPECT_EQ(row[0], 0);
  // White reaches L* 100 (255), or 254 when the computed Y falls just below 1.
  EXPECT_TRUE(row[3] == 255 || row[3] == 254) << int(row[3]);
  // a* and b* of white are a hair off zero and truncate to 0.
  EXPECT_EQ((Bytes{row[1], row[2], row[4], row[5]}), (Bytes{0, 0, 0, 0}));
}

TEST(Conversion, GreysRoundTripThroughLab) {
  // Greys carry a* and b* a hair off zero, which truncation toward zero
  // keeps at 0; only the L step (100 / 255) is left to lose.
  ImageBuffer source(256, 1, pf24RGB);
  for (int v = 0; v < 256; ++v) std::memset(source.Scanline(0) + 3 * v, v, 3);
  ImageBuffer lab, back;
  ASSERT_TRUE(ConvertImage(source, lab, pfCIELab));
  ASSERT_TRUE(ConvertImage(lab, back, pf24RGB));
  for (int v = 0; v < 256; ++v) {
    EXPECT_EQ(lab.Scanline(0)[3 * v + 1], 0) << v;
    EXPECT_EQ(lab.Scanline(0)[3 * v + 2], 0) << v;
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(back.Scanline(0)[3 * v + c], v, 1) << v;
  }
}

// ------------------------------------------------------------ palettes

TEST(Conversion, PaletteLookups) {
  ImageBuffer source;
  MakeRow(source, 2, pf8p, {1, 0});
  source.SetPaletteEntry(0, BgrTriple{30, 20, 10});
  source.SetPaletteEntry(1, BgrTriple{5, 0, 250});

  ImageBuffer colour, grey;
  ASSERT_TRUE(ConvertImage(source, colour, pf24RGB));
  ASSERT_TRUE(ConvertImage(source, grey, pf8g));
  EXPECT_EQ(RowBytes(colour, 0), (Bytes{5, 0, 250, 30, 20, 10}));
  // (21 x 250 + 8 x 5) div 100 = 52; (21 x 10 + 71 x 20 + 8 x 30) div 100 = 18.
  EXPECT_EQ(RowBytes(grey, 0), (Bytes{52, 18}));
}

TEST(Conversion, BilevelToPaletteIsBlackAndWhite) {
  ImageBuffer source;
  MakeRow(source, 3, pf1g, {0x40});
  ImageBuffer target;
  ASSERT_TRUE(ConvertImage(source, target, pf8p));
  EXPECT_EQ(RowBytes(target, 0), (Bytes{0, 1, 0}));
  EXPECT_EQ(target.PaletteEntry(0), (BgrTriple{0, 0, 0}));
  EXPECT_EQ(target.PaletteEntry(1), (BgrTriple{255, 255, 255}));
}

TEST(Conversion, PaletteWithoutQuantizerStaysNearTheColours) {
  ASSERT_EQ(GetPaletteReducer(), nullptr);
  ImageBuffer source;
  MakeRow(source, 4, pf24RGB, {0, 0, 255, 0, 0, 0, 255, 255, 255, 30, 140, 200});
  ImageBuffer target;
  ASSERT_TRUE(ConvertImage(source, target, pf8p));
  const Bytes in = RowBytes(source, 0);
  for (int x = 0; x < 4; ++x) {
    const BgrTriple c = target.PaletteEntry(target.Scanline(0)[x]);
    EXPECT_NEAR(c.b, in[3 * x], 42) << x;
    EXPECT_NEAR(c.g, in[3 * x + 1], 18) << x;
    EXPECT_NEAR(c.r, in[3 * x + 2], 18) << x;
  }
  // Pure red, black and white are palette colours themselves.
  EXPECT_EQ(target.PaletteEntry(target.Scanline(0)[0]), (BgrTriple{0, 0, 255}));
  EXPECT_EQ(target.PaletteEntry(target.Scanline(0)[1]), (BgrTriple{0, 0, 0}));
  EXPECT_EQ(target.PaletteEntry(target.Scanline(0)[2]), (BgrTriple{255, 255, 255}));
}

struct ReducerCall {
  int calls = 0;
  int colors = 0;
  PixelFormatCode sourceFormat = pfNull;
};
ReducerCall gReducerCall;

void RecordingReducer(const ImageBuffer& source, ImageBuffer& target, int colors) {
  ++gReducerCall.calls;
  gReducerCall.colors = colors;
  gReducerCall.sourceFormat = source.PixelFormat();
  target.SetPaletteEntry(0, BgrTriple{1, 2, 3});
  for (int y = 0; y < target.Height(); ++y) std::memset(target.Scanline(y), 0, std::size_t(target.Width()));
}

TEST(Conversion, PaletteGoesThroughTheInstalledQuantizer) {
  gReducerCall = {};
  SetPaletteReducer(&RecordingReducer);
  ImageBuffer source;
  MakeRow(source, 2, pf16g, {0, 0, 0xFF, 0xFF});
  source.SetPaletteUsed(16);
  ImageBuffer target;
  const bool converted = ConvertImage(source, target, pf8p);
  SetPaletteReducer(nullptr);

  ASSERT_TRUE(converted);
  EXPECT_EQ(gReducerCall.calls, 1);
  EXPECT_EQ(gReducerCall.colors, 16);
  EXPECT_EQ(gReducerCall.sourceFormat, pf24RGB);
  EXPECT_EQ(target.PixelFormat(), pf8p);
  EXPECT_EQ(target.PaletteEntry(0), (BgrTriple{1, 2, 3}));
  EXPECT_EQ(target.PaletteUsed(), 16);
}

// ------------------------------------------------------------ to one bit

void MakeUniformGrey(ImageBuffer& image, int width, int height, std::uint8_t grey, int ditherMethod) {
  ASSERT_TRUE(image.Allocate(width, height, pf8g));
  image.Fill(grey);
  image.SetDitherMethod(ditherMethod);
}

TEST(ConversionToBilevel, OrderedDitherIndexesTheMatrixByColumnThenRow) {
  // White is 255 div 4 = 63: every entry but the 63 at [7][0] lies below it.
  ImageBuffer white;
  MakeUniformGrey(white, 8, 8, 255, 0);
  ImageBuffer target;
  ASSERT_TRUE(ConvertImage(white, target, pf1g));
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) EXPECT_EQ(BitAt(target, x, y), !(x == 7 && y == 0)) << x << "," << y;
}

TEST(ConversionToBilevel, OrderedDitherOfMidGreyIsHalfWhiteAndRepeatsEveryEight) {
  ImageBuffer grey;
  MakeUniformGrey(grey, 16, 16, 128, 0);  // 128 div 4 = 32
  ImageBuffer target;
  ASSERT_TRUE(ConvertImage(grey, target, pf1g));
  int white = 0;
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      white += BitAt(target, x, y);
      EXPECT_EQ(BitAt(target, x, y), BitAt(target, x + 8, y + 8));
    }
  EXPECT_EQ(white, 32);
  EXPECT_TRUE(BitAt(target, 0, 0));   // M[0][0] = 0
  EXPECT_FALSE(BitAt(target, 1, 0));  // M[1][0] = 48
  EXPECT_FALSE(BitAt(target, 0, 1));  // M[0][1] = 32, not below 32
  EXPECT_TRUE(BitAt(target, 4, 4));   // M[4][4] = 1
}

TEST(ConversionToBilevel, ThresholdUsesTruncatedRowMeans) {
  // Row means 5 div 3 = 1 and 6 div 3 = 2, mean of means 3 div 2 = 1: the
  // pixel of value 1 is white. The exact mean 11 / 6 would make it black.
  ImageBuffer source(3, 2, pf8g);
  SetRowBytes(source, 0, {0, 2, 3});
  SetRowBytes(source, 1, {1, 2, 3});
  source.SetDitherMethod(1);
  ImageBuffer target;
  ASSERT_TRUE(ConvertImage(source, target, pf1g));
  EXPECT_EQ(RowBytes(target, 0), (Bytes{0x60}));
  EXPECT_EQ(RowBytes(target, 1), (Bytes{0xE0}));
}

TEST(ConversionToBilevel, ThresholdWeighsTheChannelMeans) {
  // Means red 100, blue 100: threshold (2100 + 800) div 100 = 29. Strong red
  // weighs 42 and turns white; strong blue weighs 16 and stays black.
  ImageBuffer source;
  MakeRow(source, 2, pf24RGB, {0, 0, 200, 200, 0, 0});
  ImageBuffer target;
  ASSERT_TRUE(ConvertImage(source, target, pf1g));
  EXPECT_EQ(RowBytes(target, 0), (Bytes{0x80}));
}

TEST(ConversionToBilevel, WideRowsSurviveARoundTrip) {
  // Wider than the runs the converter works in, and not a multiple of 8.
  constexpr int kWidth = 4133;
  ImageBuffer bits(kWidth, 3, pf1g);
  for (int y = 0; y < 3; ++y)
    for (std::int64_t i = 0; i < bits.RowSize(); ++i) bits.Scanline(y)[i] = std::uint8_t(i * 37 + y * 11);
  for (int y = 0; y < 3; ++y) bits.Scanline(y)[kWidth / 8] &= 0xF8;  // pixels 4128..4132 only
  ImageBuffer colour, back;
  ASSERT_TRUE(ConvertImage(bits, colour, pf24RGB));
  ASSERT_TRUE(ConvertImage(colour, back, pf1g));
  EXPECT_EQ(AllRows(back), AllRows(bits));
  // The bytes past the last pixel are cleared.
  for (std::int64_t i = testing::UsedBytes(back); i < back.RowSize(); ++i) EXPECT_EQ(back.Scanline(2)[i], 0) << i;
}

// ------------------------------------------------------------ in place, and where the pixels live

TEST(SetPixelFormat, KeepsTheAlphaChannelAndSettings) {
  ImageBuffer image(3, 2, pf24RGB);
  FillPattern(image);
  image.AlphaChannel().SetPixel8(2, 1, 17);
  image.SetPaletteUsed(64);

  ImageBuffer copy;
  ASSERT_TRUE(ConvertImage(image, copy, pf8g));
  EXPECT_FALSE(copy.HasAlphaChannel());
  EXPECT_EQ(copy.PaletteUsed(), 64);

  image.SetPixelFormat(pf8g);
  EXPECT_EQ(image.PixelFormat(), pf8g);
  EXPECT_EQ(AllRows(image), AllRows(copy));
  ASSERT_TRUE(image.HasAlphaChannel());
  EXPECT_EQ(image.AlphaChannel().Pixel8(2, 1), 17);
  EXPECT_EQ(image.PaletteUsed(), 64);
}

TEST(SetPixelFormat, UsesTheBuffersDitherMethod) {
  ImageBuffer image;
  MakeUniformGrey(image, 8, 1, 255, 0);
  image.SetPixelFormat(pf1g);
  EXPECT_EQ(RowBytes(image, 0), (Bytes{0xFE}));
  image.SetPixelFormat(pf8g);
  image.SetDitherMethod(1);
  image.SetPixelFormat(pf1g);
  EXPECT_EQ(RowBytes(image, 0), (Bytes{0xFE}));  // threshold: 223, white stays, black stays
}

TEST(SetPixelFormat, PaletteToPaletteChangesNothing) {
  ImageBuffer image(4, 2, pf8p);
  image.SetPaletteEntry(5, {9, 8, 7});
  image.Fill(5);
  const std::uint8_t* rowBefore = image.Scanline(0);
  image.SetPixelFormat(pf8p);
  EXPECT_EQ(image.Scanline(0), rowBefore);
  EXPECT_EQ(image.PaletteEntry(5), (BgrTriple{9, 8, 7}));
  EXPECT_EQ(RowBytes(image, 1), (Bytes(4, 5)));
}

TEST(SetPixelFormat, EmptyBufferStaysEmpty) {
  ImageBuffer image;
  image.SetPixelFormat(pf24RGB);
  EXPECT_TRUE(image.IsEmpty());
  EXPECT_EQ(image.PixelFormat(), pfNull);
}

TEST(SetPixelFormat, FileStorageConvertsLikeMemory) {
  ImageBuffer memory(29, 7, pf24RGB);
  FillPattern(memory);
  ImageBuffer expected;
  ASSERT_TRUE(ConvertImage(memory, expected, pfCMYK));

  ForceFileStorage force;
  ImageBuffer filed;
  filed.Assign(memory);
  ASSERT_EQ(filed.Location(), locFile);
  filed.SetPixelFormat(pfCMYK);
  EXPECT_EQ(filed.PixelFormat(), pfCMYK);
  EXPECT_EQ(filed.Location(), locFile);
  EXPECT_EQ(AllRows(filed), AllRows(expected));
}

TEST(SetPixelFormat, PlatformBitmapConvertsItsOwnFormatsInPlace) {
  ImageBuffer memory(13, 5, pf24RGB);
  FillPattern(memory);
  ImageBuffer expectedGrey, expectedCmyk;
  ASSERT_TRUE(ConvertImage(memory, expectedGrey, pf8g));
  ASSERT_TRUE(ConvertImage(memory, expectedCmyk, pfCMYK));

  ImageBuffer grey;
  grey.Assign(memory);
  ASSERT_NE(grey.PlatformBitmap(), nullptr);
  grey.SetPixelFormat(pf8g);
  EXPECT_EQ(grey.Location(), locPlatformBitmap);
  EXPECT_EQ(grey.PixelFormat(), pf8g);
  EXPECT_EQ(AllRows(grey), AllRows(expectedGrey));

  // The platform bitmap cannot hold CMYK: the picture moves to memory.
  ImageBuffer cmyk;
  cmyk.Assign(memory);
  ASSERT_NE(cmyk.PlatformBitmap(), nullptr);
  cmyk.SetPixelFormat(pfCMYK);
  EXPECT_EQ(cmyk.Location(), locMemory);
  EXPECT_EQ(cmyk.PixelFormat(), pfCMYK);
  EXPECT_EQ(AllRows(cmyk), AllRows(expectedCmyk));
}

TEST(SetPixelFormat, PlatformBitmapBilevelRoundTrip) {
  ImageBuffer image(21, 3, pf1g);
  for (int y = 0; y < 3; ++y) SetRowBytes(image, y, {std::uint8_t(0xA5 + y), 0x3C, 0xF8});
  const auto bits = AllRows(image);
  ASSERT_NE(image.PlatformBitmap(), nullptr);
  image.SetPixelFormat(pf24RGB);
  EXPECT_EQ(image.Location(), locPlatformBitmap);
  EXPECT_EQ(RowBytes(image, 0)[0], 255);  // pixel 0 is white
  EXPECT_EQ(RowBytes(image, 0)[3], 0);    // pixel 1 is black
  image.SetPixelFormat(pf1g);
  EXPECT_EQ(image.Location(), locPlatformBitmap);
  EXPECT_EQ(AllRows(image), bits);
}

TEST(ConvertImage, FailsWithoutAPictureOrRoomForTheTarget) {
  ImageBuffer empty, target;
  EXPECT_FALSE(ConvertImage(empty, target, pf24RGB));

  ImageBuffer source(2, 2, pf24RGB);
  EXPECT_FALSE(ConvertImage(source, target, pfNull));
  ImageBuffer bitmapTarget;
  ASSERT_TRUE(bitmapTarget.SetLocation(locPlatformBitmap));
  EXPECT_FALSE(ConvertImage(source, bitmapTarget, pfCMYK));
}

}  // namespace
}  // namespace lumastamp::image
