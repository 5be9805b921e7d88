/*
 * Checks which method the quantizer picks and what palette and indices it gives, using small
 * pictures built in code. A Quantizer is built from a picture and a palette span the caller owns.
 * It fills the span, reports its method through UsedMethod and its entry count through
 * ColorsWritten, and then maps any colour to an entry through ColorIndex. The process-wide
 * algorithm and quality settings steer the choice, so a test that changes them holds a
 * SettingsGuard. The last tests reach the same code through the installed palette reducer and
 * through image conversion, including pictures kept in a temporary file.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <set>
#include <vector>

#include "quant/quantizer.h"
#include "quant_pictures.h"

namespace lumastamp::quant {
namespace {

using image::BgrTriple;
using image::ImageBuffer;
using testing::MakeBgr;
using testing::PixelAt;
using testing::SettingsGuard;

// Blue, green and red are equal, so the quantizer's grey test treats the colour as grey.
BgrTriple Grey(int v) { return BgrTriple{std::uint8_t(v), std::uint8_t(v), std::uint8_t(v)}; }

// Every pixel's index must be valid and name the entry holding its colour.
void ExpectPixelsMapToOwnColor(const Quantizer& quantizer, const ImageBuffer& picture,
                               std::span<const BgrTriple> palette) {
  // This check only makes sense when every pixel colour is in the palette, as with the exact list.
  // The index is checked against the range before it is used to read the palette.
  for (int y = 0; y < picture.Height(); ++y) {
    for (int x = 0; x < picture.Width(); ++x) {
      const BgrTriple c = PixelAt(picture, x, y);
      const int index = quantizer.ColorIndex(c);
      ASSERT_GE(index, 0);
      ASSERT_LT(index, int(palette.size()));
      ASSERT_EQ(palette[std::size_t(index)], c) << "pixel " << x << "," << y;
    }
  }
}

// -1 is the automatic setting. Other tests change the settings only inside a SettingsGuard, which
// puts them back, so this holds whatever order the tests run in.
TEST(QuantizerTest, StartsWithAutomaticSettings) {
  EXPECT_EQ(QuantizerAlgorithm(), -1);
  EXPECT_EQ(QuantizerQuality(), -1);
}

TEST(QuantizerTest, FewColoursKeepFirstOccurrenceOrder) {
  const std::array<BgrTriple, 10> colors = {{{10, 20, 30}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {1, 2, 3},
                                             {200, 200, 201}, {9, 9, 9}, {128, 64, 32}, {7, 70, 170}, {250, 5, 99}}};
  // A scrambled order with repeats: the first occurrences run 3, 7, 0, ...
  const std::array<int, 10> firstSeen = {3, 7, 0, 9, 1, 5, 2, 8, 6, 4};
  // The picture has 35 pixels. The first ten show each colour once, in firstSeen order. From pixel
  // 10 on, pixel i repeats firstSeen[(3i) mod 10]: pixel 11 gives firstSeen[3] = 9, a colour
  // already seen.
  auto picture = MakeBgr(7, 5, [&](int x, int y) {
    const int i = y * 7 + x;
    return colors[std::size_t(firstSeen[std::size_t(i < 10 ? i : (i * 3) % 10)])];
  });
  std::array<BgrTriple, 16> palette;
  // The palette starts with a non-zero fill so the test can see that the quantizer clears entries
  // past the tenth to zero.
  palette.fill(BgrTriple{1, 1, 1});
  Quantizer quantizer(*picture, palette);

  EXPECT_EQ(quantizer.UsedMethod(), Quantizer::Method::ExactList);
  ASSERT_EQ(quantizer.ColorsWritten(), 10);
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(palette[i], colors[std::size_t(firstSeen[i])]) << i;
  for (std::size_t i = 10; i < 16; ++i) EXPECT_EQ(palette[i], BgrTriple{}) << i;
  ExpectPixelsMapToOwnColor(quantizer, *picture, std::span(palette).first(10));
}

TEST(QuantizerTest, ExactListGivesUpAtColourNPlusOne) {
  struct Case {
    int distinct;
    int colors;
    Quantizer::Method expected;
  };
  const Case cases[] = {
      {16, 16, Quantizer::Method::ExactList},
      {17, 16, Quantizer::Method::BoxSplitting},
      {2, 1, Quantizer::Method::BoxSplitting},
      {1, 1, Quantizer::Method::ExactList},
      {256, 256, Quantizer::Method::ExactList},
      {257, 256, Quantizer::Method::NeuralNet},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.distinct << " colours into " << c.colors);
    // The last new colour appears only in the final pixel.
    const int width = 300;
    auto picture = MakeBgr(width, 2, [&](int x, int y) {
      // For 17 colours into 16, the pixels cycle through indices 0 to 15 and only pixel (299, 1)
      // holds index 16, so the exact list must reach the last pixel before it gives up. With one
      // colour the modulus is 1, so every pixel, the last included, is index 0.
      const int i = y == 1 && x == width - 1 ? c.distinct - 1 : (x % (c.distinct > 1 ? c.distinct - 1 : 1));
      // Above index 255, green changes from 30 to 200, so index 256 does not repeat index 0's
      // colour. Below that, blue alone already differs.
      return BgrTriple{std::uint8_t(i & 255), std::uint8_t(i > 255 ? 200 : 30), std::uint8_t((i * 7) & 255)};
    });
    std::vector<BgrTriple> palette(static_cast<std::size_t>(c.colors));
    Quantizer quantizer(*picture, palette);
    EXPECT_EQ(quantizer.UsedMethod(), c.expected);
    // Only an exact list promises that every pixel colour is an entry.
    if (c.expected == Quantizer::Method::ExactList) {
      EXPECT_EQ(quantizer.ColorsWritten(), c.distinct);
      ExpectPixelsMapToOwnColor(quantizer, *picture, palette);
    }
  }
}

TEST(QuantizerTest, GreyPictureTo256GetsIdentityRamp) {
  // x*4 gives every multiple of 4, and y*37 adds each remainder mod 4 in rows 0 to 3, so all 256
  // greys appear. An exact list would also fit, yet the ramp is chosen, and its 0..255 order
  // differs from the first-occurrence order 0, 4, 8, ...
  auto picture = MakeBgr(64, 8, [](int x, int y) { return Grey((x * 4 + y * 37) % 256); });
  std::array<BgrTriple, 256> palette;
  Quantizer quantizer(*picture, palette);
  EXPECT_EQ(quantizer.UsedMethod(), Quantizer::Method::GreyRamp);
  EXPECT_EQ(quantizer.ColorsWritten(), 256);
  for (int i = 0; i < 256; ++i) {
    EXPECT_EQ(palette[std::size_t(i)], Grey(i));
    EXPECT_EQ(quantizer.ColorIndex(Grey(i)), i);
  }
}

TEST(QuantizerTest, GreyRampSpansBlackToWhiteForEverySize) {
  struct Case {
    int colors;
    std::vector<int> entries;
    std::vector<std::pair<int, int>> greyToIndex;
  };
  // Entry k is k*255/(n-1), rounded: 85 and 170 for four entries. A grey halfway between two
  // entries goes to the upper one. With three entries, grey 64 is 64 away from both 0 and 128 and
  // gets index 1.
  const Case cases[] = {
      {1, {0}, {{0, 0}, {200, 0}, {255, 0}}},
      {2, {0, 255}, {{127, 0}, {128, 1}, {255, 1}}},
      // 127.5 rounds to the even 128.
      {3, {0, 128, 255}, {{63, 0}, {64, 1}, {191, 1}, {192, 2}}},
      {4, {0, 85, 170, 255}, {{42, 0}, {43, 1}, {127, 1}, {128, 2}, {212, 2}, {213, 3}, {255, 3}}},
      {16,
       {0, 17, 34, 51, 68, 85, 102, 119, 136, 153, 170, 187, 204, 221, 238, 255},
       {{8, 0}, {9, 1}, {25, 1}, {26, 2}, {136, 8}, {246, 14}, {247, 15}, {255, 15}}},
  };
  // Many grey levels, so that the ramp (not an exact list) is what a grey
  // picture gets whatever the palette size.
  auto picture = MakeBgr(256, 1, [](int x, int) { return Grey(x); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.colors);
    std::vector<BgrTriple> palette(static_cast<std::size_t>(c.colors));
    Quantizer quantizer(*picture, palette);
    ASSERT_EQ(quantizer.UsedMethod(), Quantizer::Method::GreyRamp);
    for (std::size_t i = 0; i < c.entries.size(); ++i) EXPECT_EQ(palette[i], Grey(c.entries[i])) << i;
    for (const auto& [grey, index] : c.greyToIndex) EXPECT_EQ(quantizer.ColorIndex(Grey(grey)), index) << grey;
    // Every grey lands on its nearest ramp entry.
    for (int grey = 0; grey < 256; ++grey) {
      const int index = quantizer.ColorIndex(Grey(grey));
      ASSERT_GE(index, 0);
      ASSERT_LT(index, c.colors);
      for (const BgrTriple& entry : palette) {
        // Grey colours have equal channels, so red alone gives the distance. LE accepts either
        // side of a tie.
        ASSERT_LE(std::abs(palette[std::size_t(index)].r - grey), std::abs(entry.r - grey)) << grey;
      }
    }
  }
}

TEST(QuantizerTest, ColoursMissingFromTheListGetTheNearestEntry) {
  // Three colours in first-occurrence order: black, white, dark red.
  auto picture = MakeBgr(3, 2, [](int x, int) {
    // The colour depends on x only, so both rows repeat the same three colours.
    const BgrTriple colors[] = {{0, 0, 0}, {255, 255, 255}, {0, 0, 200}};
    return colors[x];
  });
  std::array<BgrTriple, 8> palette;
  Quantizer quantizer(*picture, palette);
  ASSERT_EQ(quantizer.UsedMethod(), Quantizer::Method::ExactList);
  struct Case {
    BgrTriple color;
    int index;
  };
  // {30,30,255} is 30, 30 and 55 away from dark red but 225, 225 and 0 away from white, so it
  // takes entry 2.
  const Case cases[] = {
      {{10, 10, 10}, 0},
      {{200, 210, 190}, 1},
      {{0, 0, 150}, 2},
      {{0, 0, 100}, 0},     // tie between black and dark red: the first wins
      {{30, 30, 255}, 2},
  };
  for (const Case& c : cases) EXPECT_EQ(quantizer.ColorIndex(c.color), c.index);
}

TEST(QuantizerTest, PalettePictureKeepsItsPalette) {
  ImageBuffer picture(4, 2, image::pf8p);
  ASSERT_FALSE(picture.IsEmpty());
  for (int i = 0; i < 256; ++i) picture.SetPaletteEntry(i, Grey(255 - i));
  // Entries 0 to 3 overwrite the start of a falling grey ramp. With a palette of four, only these
  // entries reach the result.
  picture.SetPaletteEntry(0, BgrTriple{0, 0, 255});
  picture.SetPaletteEntry(1, BgrTriple{0, 255, 0});
  picture.SetPaletteEntry(2, BgrTriple{0, 0, 255});  // a duplicate of entry 0
  picture.SetPaletteEntry(3, BgrTriple{90, 90, 90});
  std::array<BgrTriple, 4> palette;
  Quantizer quantizer(picture, palette);
  EXPECT_EQ(quantizer.UsedMethod(), Quantizer::Method::SourcePalette);
  EXPECT_EQ(quantizer.ColorsWritten(), 4);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(palette[std::size_t(i)], picture.PaletteEntry(i)) << i;
  // Entry 2 equals entry 0, and the lookup for that colour gives the lower index, 0.
  EXPECT_EQ(quantizer.ColorIndex(BgrTriple{0, 0, 255}), 0);
  EXPECT_EQ(quantizer.ColorIndex(BgrTriple{0, 255, 0}), 1);
  EXPECT_EQ(quantizer.ColorIndex(BgrTriple{90, 90, 90}), 3);
  // Not in the palette: the nearest entry, never the count of entries.
  EXPECT_EQ(quantizer.ColorIndex(BgrTriple{10, 10, 240}), 0);
  EXPECT_EQ(quantizer.ColorIndex(BgrTriple{80, 100, 80}), 3);
  EXPECT_EQ(quantizer.ColorIndex(BgrTriple{0, 200, 30}), 1);
}

TEST(QuantizerTest, GreyPalettePictureAnswersFromItsOwnPalette) {
  // A grey palette in falling order: a ramp formula would give wrong indices.
  ImageBuffer picture(2, 2, image::pf8p);
  ASSERT_FALSE(picture.IsEmpty());
  for (int i = 0; i < 256; ++i) picture.SetPaletteEntry(i, Grey(255 - i));
  std::array<BgrTriple, 256> palette;
  Quantizer quantizer(picture, palette);
  for (int v = 0; v < 256; ++v) {
    EXPECT_EQ(palette[std::size_t(v)], Grey(255 - v));
    // Grey v sits at entry 255 - v (white at 0), so the index must come from a search of the
    // copied entries.
    EXPECT_EQ(quantizer.ColorIndex(Grey(v)), 255 - v);
  }
}

// Red cells 2 and 3 (50 pixels each), 10 and 28 (100 each); green and blue
// stay in cell 0 but vary, so there are far more colours than entries.
std::unique_ptr<ImageBuffer> RedClusters() {
  // Histogram cells are 8 wide on each axis, so cell c spans the values 8c to 8c+7. Adding i mod 8
  // keeps red inside its cell, and blue and green stay within 0..7, which is cell 0.
  return MakeBgr(30, 10, [](int x, int y) {
    const int i = y * 30 + x;
    const int cell = i < 50 ? 2 : i < 100 ? 3 : i < 200 ? 10 : 28;
    return BgrTriple{std::uint8_t((i / 3) % 8), std::uint8_t((i / 8) % 8), std::uint8_t(cell * 8 + i % 8)};
  });
}

TEST(QuantizerTest, BoxSplittingPaletteIsRoundedBoxMeans) {
  auto picture = RedClusters();
  std::array<BgrTriple, 3> palette;
  Quantizer quantizer(*picture, palette);
  ASSERT_EQ(quantizer.UsedMethod(), Quantizer::Method::BoxSplitting);
  ASSERT_EQ(quantizer.ColorsWritten(), 3);
  // The first cut leaves cells 2..10 in box 0 and puts cell 28 in a new box;
  // the second separates cell 10. Box 0's red mean 2.5 rounds to the even 2.
  EXPECT_EQ(palette[0], (BgrTriple{0, 0, 16}));
  // Each entry is 8 times its box's rounded mean cell index, whatever the spread inside the cells.
  // Cell 28 gives 8*28 = 224, and cell 10 gives 80.
  EXPECT_EQ(palette[1], (BgrTriple{0, 0, 224}));
  EXPECT_EQ(palette[2], (BgrTriple{0, 0, 80}));
  for (int y = 0; y < picture->Height(); ++y) {
    for (int x = 0; x < picture->Width(); ++x) {
      const int i = y * 30 + x;
      // Pixels 0 to 99 lie in cells 2 and 3, pixels 100 to 199 in cell 10, and the rest in cell
      // 28.
      const int expected = i < 100 ? 0 : i < 200 ? 2 : 1;
      ASSERT_EQ(quantizer.ColorIndex(PixelAt(*picture, x, y)), expected) << i;
    }
  }
}

TEST(QuantizerTest, BoxOfOneCellIsNeverSplit) {
  auto picture = RedClusters();
  std::array<BgrTriple, 8> palette;
  Quantizer quantizer(*picture, palette);
  ASSERT_EQ(quantizer.UsedMethod(), Quantizer::Method::BoxSplitting);
  // Once every box holds a single cell, splitting stops short of 8.
  ASSERT_EQ(quantizer.ColorsWritten(), 4);
  EXPECT_EQ(palette[0], (BgrTriple{0, 0, 16}));
  EXPECT_EQ(palette[1], (BgrTriple{0, 0, 224}));
  EXPECT_EQ(palette[2], (BgrTriple{0, 0, 80}));
  // Cell 3 splits off box 0. Box 0 keeps cell 2's entry of 16, and the new box gets 8*3 = 24.
  EXPECT_EQ(palette[3], (BgrTriple{0, 0, 24}));
  for (std::size_t i = 4; i < 8; ++i) EXPECT_EQ(palette[i], BgrTriple{});
  // (7,7,23) is the top corner of cell (0,0,2). By plain distance, entry 3 (0,0,24) would be
  // nearer (99 against 147 in squared units), so the lookup follows the cell's box.
  EXPECT_EQ(quantizer.ColorIndex(BgrTriple{7, 7, 23}), 0);
  EXPECT_EQ(quantizer.ColorIndex(BgrTriple{0, 0, 24}), 3);
}

TEST(QuantizerTest, BoxSplittingSeparatesClustersOnAllAxes) {
  // Four clusters, each within one histogram cell, all axes different.
  const std::array<BgrTriple, 4> cells = {{{2, 5, 30}, {20, 28, 3}, {31, 0, 12}, {9, 14, 22}}};
  auto picture = MakeBgr(40, 20, [&](int x, int y) {
    // The column band x/10 plus the row picks the cluster. Blue and green jitter run opposite each
    // other and red follows x mod 8, all within 0..7, so every pixel stays in its cluster's cell.
    const BgrTriple& cell = cells[std::size_t((x / 10 + y) % 4)];
    const int jitter = (x * 3 + y) % 8;
    return BgrTriple{std::uint8_t(cell.b * 8 + jitter), std::uint8_t(cell.g * 8 + (7 - jitter)),
                     std::uint8_t(cell.r * 8 + (x % 8))};
  });
  // 127 is the largest automatic box-splitting size. Every size writes four entries because a box
  // of one cell is never split.
  for (int colors : {4, 16, 127}) {
    SCOPED_TRACE(colors);
    std::vector<BgrTriple> palette(static_cast<std::size_t>(colors));
    Quantizer quantizer(*picture, palette);
    ASSERT_EQ(quantizer.UsedMethod(), Quantizer::Method::BoxSplitting);
    ASSERT_EQ(quantizer.ColorsWritten(), 4);
    // The test compares sets of packed colours, so it does not depend on the order of the boxes.
    std::set<std::uint32_t> expected;
    std::set<std::uint32_t> written;
    for (const BgrTriple& c : cells) expected.insert(c.b * 8 | c.g * 8 << 8 | c.r * 8 << 16);
    for (int i = 0; i < 4; ++i) {
      const BgrTriple& c = palette[std::size_t(i)];
      written.insert(c.b | c.g << 8 | c.r << 16);
    }
    EXPECT_EQ(written, expected);
    for (int y = 0; y < picture->Height(); ++y) {
      for (int x = 0; x < picture->Width(); ++x) {
        const BgrTriple& cell = cells[std::size_t((x / 10 + y) % 4)];
        const BgrTriple& entry = palette[std::size_t(quantizer.ColorIndex(PixelAt(*picture, x, y)))];
        ASSERT_EQ(entry, (BgrTriple{std::uint8_t(cell.b * 8), std::uint8_t(cell.g * 8), std::uint8_t(cell.r * 8)}));
      }
    }
  }
}

TEST(QuantizerTest, AlgorithmFollowsPaletteSizeAndSetting) {
  // 1000 distinct colours.
  auto picture = MakeBgr(40, 25, [](int x, int y) {
    const int i = y * 40 + x;
    // Blue, green and red each take ten steps of 25, from three different digits of i, so all 1000
    // pixels differ.
    return BgrTriple{std::uint8_t(i % 10 * 25), std::uint8_t(i / 10 % 10 * 25), std::uint8_t(i / 100 * 25)};
  });
  struct Case {
    int algorithm;
    int colors;
    Quantizer::Method expected;
  };
  // With algorithm -1, box splitting is used below 128 entries and the network from 128 up.
  // Algorithm 0 forces the network and 1 forces box splitting, even for a single entry.
  const Case cases[] = {
      {-1, 16, Quantizer::Method::BoxSplitting}, {0, 16, Quantizer::Method::NeuralNet},
      {-1, 127, Quantizer::Method::BoxSplitting}, {-1, 128, Quantizer::Method::NeuralNet},
      {-1, 256, Quantizer::Method::NeuralNet},   {1, 256, Quantizer::Method::BoxSplitting},
      {0, 1, Quantizer::Method::NeuralNet},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "algorithm " << c.algorithm << ", " << c.colors << " colours");
    SettingsGuard settings(c.algorithm, -1);
    std::vector<BgrTriple> palette(static_cast<std::size_t>(c.colors));
    Quantizer quantizer(*picture, palette);
    EXPECT_EQ(quantizer.UsedMethod(), c.expected);
    const int written = quantizer.ColorsWritten();
    // The network fills every entry, while box splitting may stop early, so indices are checked
    // against the count actually written.
    if (c.expected == Quantizer::Method::NeuralNet) {
      EXPECT_EQ(written, c.colors);
    }
    EXPECT_GE(written, 1);
    EXPECT_LE(written, c.colors);
    for (int y = 0; y < picture->Height(); ++y) {
      for (int x = 0; x < picture->Width(); ++x) {
        const int index = quantizer.ColorIndex(PixelAt(*picture, x, y));
        ASSERT_GE(index, 0);
        ASSERT_LT(index, written);
      }
    }
  }
}

// Other pixel formats: the grey test looks at 32-bit and 48-bit colour pixel
// by pixel, everything else counts as grey.
TEST(QuantizerTest, OtherFormatsAreGreyOrReducedFromTheir24BitForm) {
  struct Case {
    image::PixelFormatCode format;
    bool colorful;
    Quantizer::Method expected;
  };
  const Case cases[] = {
      {image::pf8g, false, Quantizer::Method::GreyRamp},
      {image::pf32RGB, false, Quantizer::Method::GreyRamp},
      {image::pf32RGB, true, Quantizer::Method::ExactList},
      {image::pfRGB48, false, Quantizer::Method::GreyRamp},
      {image::pfRGB48, true, Quantizer::Method::ExactList},
  };
  const std::array<BgrTriple, 3> colors = {{{10, 20, 30}, {40, 50, 60}, {70, 80, 90}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << image::PixelFormatName(c.format) << (c.colorful ? " colour" : " grey"));
    ImageBuffer picture(3, 2, c.format);
    ASSERT_FALSE(picture.IsEmpty());
    for (int y = 0; y < 2; ++y) {
      std::uint8_t* p = picture.Scanline(y);
      for (int x = 0; x < 3; ++x) {
        // The colour pixels differ in every channel. The grey pixels are 0, 100 and 200.
        const BgrTriple color = c.colorful ? colors[std::size_t(x)] : Grey(x * 100);
        if (c.format == image::pf8g) {
          // One byte per pixel. In the grey case, red equals the grey level.
          p[x] = color.r;
        } else if (c.format == image::pf32RGB) {
          // Blue comes first, as in the 24-bit buffers, and the fourth byte is opaque.
          const std::uint8_t bytes[] = {color.b, color.g, color.r, 255};
          std::memcpy(p + 4 * x, bytes, 4);
        } else {
          // The 16-bit samples are written red first. v*257 puts v in both bytes, so 255 becomes
          // 65535.
          const std::uint16_t samples[] = {std::uint16_t(color.r * 257), std::uint16_t(color.g * 257),
                                           std::uint16_t(color.b * 257)};
          std::memcpy(p + 6 * x, samples, 6);
        }
      }
    }
    std::array<BgrTriple, 16> palette;
    Quantizer quantizer(picture, palette);
    ASSERT_EQ(quantizer.UsedMethod(), c.expected);
    // Three greys would fit an exact list of 16 entries, yet the grey test comes first. The ramp's
    // last entry is white.
    if (c.expected == Quantizer::Method::ExactList) {
      ASSERT_EQ(quantizer.ColorsWritten(), 3);
      for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(palette[i], colors[i]);
    } else {
      EXPECT_EQ(palette[15], Grey(255));
    }
  }
}

TEST(QuantizerTest, ReducerFillsPaletteAndIndices) {
  InstallPaletteReducer();
  const image::PaletteReducer reducer = image::GetPaletteReducer();
  ASSERT_NE(reducer, nullptr);

  // Few colours: the exact list, every other entry zero.
  auto few = MakeBgr(5, 3, [](int x, int y) { return BgrTriple{std::uint8_t(x * 50), 0, std::uint8_t(y * 100)}; });
  ImageBuffer target(5, 3, image::pf8p);
  for (int i = 0; i < 256; ++i) target.SetPaletteEntry(i, Grey(7));
  // Fifteen distinct colours (blue from x, red from y) fit in 16 entries, so pixel (x, y) gets its
  // first-occurrence index y*5+x. The Grey(7) fill shows that entries 15 to 255 are overwritten
  // with zero.
  reducer(*few, target, 16);
  for (int i = 15; i < 256; ++i) ASSERT_EQ(target.PaletteEntry(i), BgrTriple{}) << i;
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 5; ++x) {
      const int index = target.Scanline(y)[x];
      EXPECT_EQ(index, y * 5 + x);
      EXPECT_EQ(target.PaletteEntry(index), PixelAt(*few, x, y));
    }
  }

  // Many colours through the network: each pixel gets an index below the
  // palette size whose entry is what ColorIndex answers.
  auto many = MakeBgr(60, 40, [](int x, int y) {
    return BgrTriple{std::uint8_t(x * 4), std::uint8_t(y * 6), std::uint8_t((x * y) % 256)};
  });
  ImageBuffer reduced(60, 40, image::pf8p);
  // The test expects the network to give the same entries here as in the separate Quantizer below,
  // run on the same picture and count.
  reducer(*many, reduced, 200);
  std::array<BgrTriple, 200> palette;
  Quantizer quantizer(*many, palette);
  ASSERT_EQ(quantizer.UsedMethod(), Quantizer::Method::NeuralNet);
  // Entries past the requested 200 are zero in the target.
  for (int i = 0; i < 256; ++i) EXPECT_EQ(reduced.PaletteEntry(i), i < 200 ? palette[std::size_t(i)] : BgrTriple{});
  for (int y = 0; y < 40; ++y) {
    for (int x = 0; x < 60; ++x) {
      ASSERT_EQ(reduced.Scanline(y)[x], quantizer.ColorIndex(PixelAt(*many, x, y)));
    }
  }
}

// Pictures kept in a temporary file have one row mapped at a time; every
// method must read them row by row and get what it gets from memory.
TEST(QuantizerTest, FileStoredPicturesReduceLikeMemoryOnes) {
  InstallPaletteReducer();
  const image::PaletteReducer reducer = image::GetPaletteReducer();
  auto inMemory = MakeBgr(70, 30, [](int x, int y) {
    return BgrTriple{std::uint8_t(x * 3), std::uint8_t(y * 8), std::uint8_t((x + y) % 4 * 60)};
  });
  ASSERT_EQ(inMemory->Location(), image::locMemory);
  std::unique_ptr<ImageBuffer> inFile;
  std::unique_ptr<ImageBuffer> targetInFile;
  {
    testing::ForceFileStorage fileStorage;
    // Both buffers are allocated while the override is alive. The override ends before the loop,
    // so targetInMemory stays in memory.
    inFile = MakeBgr(70, 30, [&](int x, int y) { return PixelAt(*inMemory, x, y); });
    targetInFile = std::make_unique<ImageBuffer>(70, 30, image::pf8p);
  }
  ASSERT_EQ(inFile->Location(), image::locFile);
  ASSERT_EQ(targetInFile->Location(), image::locFile);
  struct Case {
    int algorithm;
    int colors;
    Quantizer::Method expected;
  };
  // Each case sends one method through the file-backed path that reads rows one at a time.
  const Case cases[] = {{-1, 16, Quantizer::Method::BoxSplitting},
                        {-1, 256, Quantizer::Method::NeuralNet},
                        {-1, 2, Quantizer::Method::BoxSplitting}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.colors);
    SettingsGuard settings(c.algorithm, -1);
    std::vector<BgrTriple> palette(static_cast<std::size_t>(c.colors));
    // Only the method is checked here. The reducer runs on both copies below and its outputs are
    // compared.
    Quantizer quantizer(*inFile, palette);
    ASSERT_EQ(quantizer.UsedMethod(), c.expected);
    ImageBuffer targetInMemory(70, 30, image::pf8p);
    // targetInFile is reused across the cases, so each run must overwrite its whole palette and
    // every row.
    reducer(*inMemory, targetInMemory, c.colors);
    reducer(*inFile, *targetInFile, c.colors);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(targetInFile->PaletteEntry(i), targetInMemory.PaletteEntry(i)) << i;
    for (int y = 0; y < 30; ++y) {
      const std::vector<std::uint8_t> fromMemory(targetInMemory.Scanline(y), targetInMemory.Scanline(y) + 70);
      // The file target's row is asked for last, so it is the row still mapped while the loop
      // reads it.
      const std::uint8_t* fromFile = targetInFile->Scanline(y);
      for (int x = 0; x < 70; ++x) ASSERT_EQ(fromFile[x], fromMemory[std::size_t(x)]) << x << "," << y;
    }
  }
}

TEST(QuantizerTest, ConversionToPaletteUsesTheReducer) {
  InstallPaletteReducer();
  auto picture = MakeBgr(64, 4, [](int x, int y) { return BgrTriple{std::uint8_t(x * 4), std::uint8_t(y * 60), 9}; });
  // The picture holds 256 colours. The conversion is expected to reduce to this count of 16, since
  // its result is compared with a 16-entry Quantizer.
  picture->SetPaletteUsed(16);
  std::array<BgrTriple, 16> palette;
  // Algorithm 1 forces box splitting. The guard stays alive across both the Quantizer and the
  // conversion, so both use the same method.
  SettingsGuard settings(1, -1);
  Quantizer quantizer(*picture, palette);
  ImageBuffer converted;
  ASSERT_TRUE(image::ConvertImage(*picture, converted, image::pf8p));
  for (int i = 0; i < 16; ++i) EXPECT_EQ(converted.PaletteEntry(i), palette[std::size_t(i)]);
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 64; ++x) ASSERT_EQ(converted.Scanline(y)[x], quantizer.ColorIndex(PixelAt(*picture, x, y)));
  }
}

}  // namespace
}  // namespace lumastamp::quant
