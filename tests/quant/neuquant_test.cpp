#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "quant/neuquant.h"
#include "quant/quantizer.h"
#include "quant_pictures.h"

namespace lumastamp::quant {
namespace {

using image::BgrTriple;
using testing::MakeBgr;
using testing::PixelAt;

BgrTriple Grey(int v) { return BgrTriple{std::uint8_t(v), std::uint8_t(v), std::uint8_t(v)}; }

int Manhattan(BgrTriple a, BgrTriple b) { return std::abs(a.b - b.b) + std::abs(a.g - b.g) + std::abs(a.r - b.r); }

TEST(NeuQuantTest, SamplingFactor) {
  struct Case {
    int quality;
    std::int64_t pixels;
    int factor;
  };
  const Case cases[] = {
      {-1, 1, 1},
      {-1, 1999, 1},
      {-1, 2000, 2},
      {-1, 76000, 8},  // 8.5 rounds to the even 8
      {-1, 150000, 15},
      {-1, 400000, 30},
      {-1, 24000000, 30},
      {100, 24000000, 1},
      {0, 100, 30},
      {50, 100, 15},  // 14.5 rounds to the even 14
      {90, 100, 4},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SamplingFactor(c.quality, c.pixels), c.factor) << "quality " << c.quality << ", " << c.pixels;
  }
}

// One pixel means one training sample at full learning rate: the winner
// lands on the colour, neighbours within the radius move 3/4 of the way, the
// rest keep their starting grey i x 256 / n.
TEST(NeuQuantTest, SingleSampleMovesWinnerAndNeighbours) {
  struct Case {
    BgrTriple color;
    int colors;
    std::vector<std::pair<int, BgrTriple>> moved;
  };
  const Case cases[] = {
      // Below 16 neurons the radius is too small for neighbours.
      {Grey(255), 8, {{7, Grey(255)}}},
      {Grey(255), 16, {{15, Grey(255)}, {14, Grey(247)}}},
      {BgrTriple{10, 200, 90}, 16, {{6, {10, 200, 90}}, {5, {28, 170, 88}}, {7, {36, 178, 96}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.colors);
    auto picture = MakeBgr(1, 1, [&](int, int) { return c.color; });
    const NeuQuant net(*picture, c.colors, -1);
    const auto palette = net.Palette();
    ASSERT_EQ(int(palette.size()), c.colors);
    for (int i = 0; i < c.colors; ++i) {
      BgrTriple expected = Grey(i * 256 / c.colors);
      for (const auto& [index, color] : c.moved) {
        if (index == i) expected = color;
      }
      EXPECT_EQ(palette[std::size_t(i)], expected) << i;
    }
    EXPECT_EQ(net.Search(c.color.b, c.color.g, c.color.r), c.moved.front().first);
  }
}

TEST(NeuQuantTest, QualityChoosesSampling) {
  auto picture = MakeBgr(40, 40, [](int x, int y) { return BgrTriple{std::uint8_t(x * 6), std::uint8_t(y * 6), 0}; });
  EXPECT_EQ(NeuQuant(*picture, 16, 100).SamplingFactorUsed(), 1);
  EXPECT_EQ(NeuQuant(*picture, 16, 0).SamplingFactorUsed(), 30);
  EXPECT_EQ(NeuQuant(*picture, 16, -1).SamplingFactorUsed(), 1);
}

// The green-sorted search must find an entry at the smallest Manhattan
// distance for every colour, whatever the network size; the block search
// used for whole pictures must give the very same index, ties included.
TEST(NeuQuantTest, SearchFindsNearestEntry) {
  auto picture = MakeBgr(120, 90, [](int x, int y) {
    return BgrTriple{std::uint8_t(x * 2), std::uint8_t((x * y) % 251), std::uint8_t(y * 255 / 89)};
  });
  // One pixel in every 8 x 8 x 8 block, so that the block search prepares all.
  auto everyBlock = MakeBgr(1024, 32, [](int x, int y) {
    return BgrTriple{std::uint8_t((x % 32) * 8 + 3), std::uint8_t((x / 32) * 8 + 5), std::uint8_t(y * 8 + 1)};
  });
  // Few colours leave untrained neurons and equal distances behind.
  auto twoColours = MakeBgr(30, 30, [](int x, int) { return x < 15 ? Grey(40) : BgrTriple{200, 10, 90}; });
  struct Case {
    const image::ImageBuffer* training;
    int colors;
  };
  const Case cases[] = {{picture.get(), 1},   {picture.get(), 2},   {picture.get(), 7},   {picture.get(), 16},
                        {picture.get(), 100}, {picture.get(), 255}, {picture.get(), 256}, {twoColours.get(), 16},
                        {twoColours.get(), 64}};
  for (const Case& c : cases) {
    const int colors = c.colors;
    SCOPED_TRACE(colors);
    const NeuQuant net(*c.training, colors, -1);
    const NeuQuantSearch fast(net, *everyBlock);
    const auto palette = net.Palette();
    ASSERT_EQ(int(palette.size()), colors);
    for (int b = 0; b < 256; b += 15) {
      for (int g = 0; g < 256; g += 3) {
        for (int r = 1; r < 256; r += 13) {
          const BgrTriple color{std::uint8_t(b), std::uint8_t(g), std::uint8_t(r)};
          int nearest = 1000;
          for (const BgrTriple& entry : palette) nearest = std::min(nearest, Manhattan(entry, color));
          const int index = net.Search(b, g, r);
          ASSERT_GE(index, 0);
          ASSERT_LT(index, colors);
          ASSERT_EQ(Manhattan(palette[std::size_t(index)], color), nearest) << b << " " << g << " " << r;
          ASSERT_EQ(fast.Search(b, g, r), index) << b << " " << g << " " << r;
        }
      }
    }
  }
}

// 400 pixels are fewer than the sampling step: positions must wrap inside
// the picture (the sanitizer build catches any read outside).
TEST(NeuQuantTest, PictureSmallerThanStepStaysInside) {
  auto picture = MakeBgr(20, 20, [](int x, int y) {
    return BgrTriple{std::uint8_t(x * 12), std::uint8_t(y * 12), std::uint8_t(255 - x * 6 - y * 6)};
  });
  std::array<BgrTriple, 256> palette;
  Quantizer quantizer(*picture, palette);
  ASSERT_EQ(quantizer.UsedMethod(), Quantizer::Method::NeuralNet);
  ASSERT_EQ(quantizer.ColorsWritten(), 256);
  // The network learned the picture: its entries sit far closer to the
  // pixels than the grey ramp it started from.
  int trained = 0;
  int untrained = 0;
  for (int y = 0; y < 20; ++y) {
    for (int x = 0; x < 20; ++x) {
      const BgrTriple c = PixelAt(*picture, x, y);
      trained += Manhattan(palette[std::size_t(quantizer.ColorIndex(c))], c);
      int nearestGrey = 1000;
      for (int i = 0; i < 256; ++i) nearestGrey = std::min(nearestGrey, Manhattan(Grey(i), c));
      untrained += nearestGrey;
    }
  }
  EXPECT_LT(trained * 3, untrained) << trained << " vs " << untrained;
}

// A tall picture whose green runs from 0 at the top to 255 at the bottom,
// large enough that one training cycle holds thousands of samples: the
// palette must still cover the top rows, not only the last band visited.
TEST(NeuQuantTest, LargePictureKeepsEveryRegionInItsPalette) {
  constexpr int kWidth = 1000, kHeight = 8000;
  auto picture = MakeBgr(kWidth, kHeight, [](int x, int y) {
    return BgrTriple{128, std::uint8_t(y * 255 / (kHeight - 1)), std::uint8_t(x * 255 / (kWidth - 1))};
  });
  const NeuQuant net(*picture, 256, -1);
  int darkestGreen = 255;
  for (const BgrTriple& entry : net.Palette()) darkestGreen = std::min<int>(darkestGreen, entry.g);
  EXPECT_LT(darkestGreen, 16);
  // Mean error over a sample of the picture, per component.
  long long error = 0, count = 0;
  for (int y = 0; y < kHeight; y += 37) {
    for (int x = 0; x < kWidth; x += 13, ++count) {
      const BgrTriple c = PixelAt(*picture, x, y);
      error += Manhattan(net.Palette()[std::size_t(net.Search(c.b, c.g, c.r))], c);
    }
  }
  EXPECT_LT(double(error) / double(count) / 3.0, 6.0);
}

// A photo-like picture (red and green ramps, a blue wave, noise) too large
// for one training cycle to stay within the frequency bias's memory, cut into
// four regions along its green ramp: no region may be served much worse than
// the others, whether the regions lie from top to bottom or side by side.
// Walking the picture a band at a time lost the first regions visited.
TEST(NeuQuantTest, LargePictureServesEveryRegionAlike) {
  constexpr int kRegions = 4;
  struct Layout {
    const char* name;
    int width, height;
    bool stacked;  // green and the regions run from top to bottom, else from left to right
  };
  const Layout layouts[] = {{"stacked", 1000, 4000, true}, {"side by side", 4000, 1000, false}};
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    const int length = layout.stacked ? layout.height : layout.width;
    const int across = layout.stacked ? layout.width : layout.height;
    auto colorAt = [&](int x, int y) {
      const int along = layout.stacked ? y : x;
      const int side = layout.stacked ? x : y;
      const double u = double(side) / across, v = double(along) / length;
      std::uint32_t hash = std::uint32_t(x) * 2654435761u ^ std::uint32_t(y) * 40503u;
      hash = (hash ^ (hash >> 15)) * 2246822519u;
      const int noise = int((hash ^ (hash >> 13)) % 13) - 6;
      auto clamp = [](double value) { return std::uint8_t(std::clamp(value, 0.0, 255.0)); };
      return BgrTriple{clamp(127.5 + 127.5 * std::sin(6.2832 * (3 * u + 2 * v)) + noise), clamp(255 * v + noise),
                       clamp(255 * u + noise)};
    };
    auto picture = MakeBgr(layout.width, layout.height, colorAt);
    const NeuQuant net(*picture, 256, -1);
    std::array<double, kRegions> error{}, count{};
    for (int y = 0; y < layout.height; y += 7) {
      for (int x = 0; x < layout.width; x += 11) {
        const BgrTriple c = colorAt(x, y);
        const auto region = std::size_t((layout.stacked ? y : x) * kRegions / length);
        error[region] += Manhattan(net.Palette()[std::size_t(net.Search(c.b, c.g, c.r))], c);
        count[region] += 1;
      }
    }
    for (std::size_t region = 0; region < kRegions; ++region) error[region] /= count[region];
    const double best = *std::min_element(error.begin(), error.end());
    for (std::size_t region = 0; region < kRegions; ++region) {
      EXPECT_LE(error[region], 1.4 * best) << "region " << region << " of " << kRegions;
    }
  }
}

}  // namespace
}  // namespace lumastamp::quant
