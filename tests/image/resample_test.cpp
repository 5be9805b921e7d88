// Resizing by nearest neighbour and by the bilinear filter.
#include <gtest/gtest.h>

#include "image/resample.h"
#include "test_pictures.h"

namespace lumastamp::image {
namespace {

using testing::AllRows;
using testing::FillPattern;
using testing::ForceFileStorage;
using testing::RowBytes;
using testing::SetRowBytes;
using Bytes = std::vector<std::uint8_t>;

// Each source pixel becomes a 2 x 2 block.
TEST(ResizeNearest, DoublingRepeatsEveryPixel) {
  ImageBuffer source(2, 2, pf8g);
  SetRowBytes(source, 0, {1, 2});
  SetRowBytes(source, 1, {3, 4});
  ImageBuffer target;
  ASSERT_TRUE(ResizeNearest(source, target, 4, 4));
  EXPECT_EQ(AllRows(target), (std::vector<Bytes>{{1, 1, 2, 2}, {1, 1, 2, 2}, {3, 3, 4, 4}, {3, 3, 4, 4}}));
}

// Target centres map to source x 1 and 3 and to row 1. Those coordinates land on the pixel whose
// range starts there, giving 5 and 7.
TEST(ResizeNearest, HalvingTakesThePixelNearestEachCentre) {
  ImageBuffer source(4, 2, pf24RGB);
  SetRowBytes(source, 0, {0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3});
  SetRowBytes(source, 1, {4, 4, 4, 5, 5, 5, 6, 6, 6, 7, 7, 7});
  ImageBuffer target;
  ASSERT_TRUE(ResizeNearest(source, target, 2, 1));
  EXPECT_EQ(AllRows(target), (std::vector<Bytes>{{5, 5, 5, 7, 7, 7}}));
}

// 0xB0 packs the five 1-bit pixels most significant bit first. Doubling fills 10 bits across two
// bytes and clears the 6 padding bits.
TEST(ResizeNearest, OneBitPixelsAndPalettesKeepTheirFormat) {
  ImageBuffer bits(5, 1, pf1g);
  SetRowBytes(bits, 0, {0xB0});  // 1 0 1 1 0
  ImageBuffer wider;
  ASSERT_TRUE(ResizeNearest(bits, wider, 10, 2));
  EXPECT_EQ(wider.PixelFormat(), pf1g);
  // 11 00 11 11 00, padding bits clear.
  EXPECT_EQ(AllRows(wider), (std::vector<Bytes>{{0xCF, 0x00}, {0xCF, 0x00}}));

  ImageBuffer paletted(3, 1, pf8p);
  paletted.SetPaletteEntry(2, {7, 8, 9});
  SetRowBytes(paletted, 0, {2, 0, 2});
  ImageBuffer resized;
  ASSERT_TRUE(ResizeNearest(paletted, resized, 6, 1));
  EXPECT_EQ(RowBytes(resized, 0), (Bytes{2, 2, 0, 0, 2, 2}));
  EXPECT_EQ(resized.PaletteEntry(2), (BgrTriple{7, 8, 9}));
}

TEST(ResizeLinear, InterpolatesBetweenPixelCentres) {
  // Target centres fall on 0 (clamped), 0.25, 0.75 and 1 (clamped): 0, 63.75,
  // 191.25, 255, rounded.
  ImageBuffer source(2, 1, pf24RGB);
  SetRowBytes(source, 0, {0, 0, 0, 255, 255, 255});
  ImageBuffer target;
  ASSERT_TRUE(ResizeLinear(source, target, 4, 3));
  // With one source row, every target row gets the same interpolated values.
  const Bytes expected{0, 0, 0, 64, 64, 64, 191, 191, 191, 255, 255, 255};
  EXPECT_EQ(AllRows(target), (std::vector<Bytes>{expected, expected, expected}));
}

// Target row centres map to -0.25 (clamped to 0), 0.25, 0.75 and 1.25 (clamped to 1). Red is 0 +
// 200 x 0.25 = 50, then 150.
TEST(ResizeLinear, InterpolatesVerticallyToo) {
  ImageBuffer source(1, 2, pf24RGB);
  SetRowBytes(source, 0, {0, 100, 200});
  SetRowBytes(source, 1, {200, 100, 0});
  ImageBuffer target;
  ASSERT_TRUE(ResizeLinear(source, target, 1, 4));
  EXPECT_EQ(AllRows(target), (std::vector<Bytes>{{0, 100, 200}, {50, 100, 150}, {150, 100, 50}, {200, 100, 0}}));
}

TEST(ResizeLinear, UniformPicturesStayUniform) {
  ImageBuffer source(37, 23, pf24RGB);
  // MakeColor's arguments come out reversed in the buffer: blue, green, red bytes 255, 180, 12.
  source.Fill(platform::MakeColor(12, 180, 255));
  ImageBuffer target;
  ASSERT_TRUE(ResizeLinear(source, target, 101, 7));
  for (const Bytes& row : AllRows(target))
    for (std::size_t i = 0; i < row.size(); i += 3) ASSERT_EQ((Bytes{row[i], row[i + 1], row[i + 2]}), (Bytes{255, 180, 12}));
}

TEST(Resize, FileStorageGivesTheSameResult) {
  ImageBuffer memory(53, 41, pf24RGB);
  FillPattern(memory);
  ImageBuffer nearest, linear;
  ASSERT_TRUE(ResizeNearest(memory, nearest, 20, 90));
  ASSERT_TRUE(ResizeLinear(memory, linear, 20, 90));

  // While force is alive, the copy made by Assign is stored in a file. The resizers must read it
  // row by row and give results byte for byte equal to the in-memory source.
  ForceFileStorage force;
  ImageBuffer filed;
  filed.Assign(memory);
  ASSERT_EQ(filed.Location(), locFile);
  ImageBuffer nearestFromFile, linearFromFile;
  ASSERT_TRUE(ResizeNearest(filed, nearestFromFile, 20, 90));
  ASSERT_TRUE(ResizeLinear(filed, linearFromFile, 20, 90));
  EXPECT_EQ(AllRows(nearestFromFile), AllRows(nearest));
  EXPECT_EQ(AllRows(linearFromFile), AllRows(linear));
}

// Refused requests include a zero or negative size, a linear resize of a pf8g source, an empty
// source, and a target that is the source itself.
TEST(Resize, RefusesBadRequests) {
  ImageBuffer source(4, 4, pf8g);
  ImageBuffer target;
  EXPECT_FALSE(ResizeNearest(source, target, 0, 4));
  EXPECT_FALSE(ResizeNearest(source, target, 4, -1));
  EXPECT_FALSE(ResizeLinear(source, target, 8, 8));  // not blue-green-red
  ImageBuffer empty;
  EXPECT_FALSE(ResizeNearest(empty, target, 4, 4));
  EXPECT_FALSE(ResizeNearest(source, source, 8, 8));
}

}  // namespace
}  // namespace lumastamp::image
