#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "marking/soft_shadow.h"

namespace lumastamp::marking {
namespace {

TEST(GaussianKernel, TrimsToTheTapsThatAreNotZero) {
  const struct {
    double sigma;
    int halfWidth;
  } cases[] = {{1, 4}, {3, 13}, {6, 25}};
  for (const auto& c : cases) {
    const GaussianKernel k = MakeGaussianKernel(c.sigma);
    EXPECT_EQ(k.halfWidth, c.halfWidth) << "sigma " << c.sigma;
    int sum = 0;
    for (int w : k.weights) sum += w;
    EXPECT_NEAR(sum, 65536, 101) << "weights must keep the mask's level";
  }
}

TEST(SoftShadow, MarginFollowsOffsetAndRadius) {
  EXPECT_EQ(SoftShadowMargin(0, 0, 3), 15);
  EXPECT_EQ(SoftShadowMargin(4, -6, 0), 22);  // the 3 x 3 filter counts as radius 2
  EXPECT_EQ(SoftShadowMargin(0, 0, 0.1), 1);
}

// A 10 x 10 opaque square in the middle of a 60 x 60 plane of colour red.
WorkPlanes SquarePlanes() {
  WorkPlanes p;
  EXPECT_TRUE(p.Create(60, 60));
  for (int y = 0; y < 60; ++y) {
    for (int x = 0; x < 60; ++x) {
      std::uint8_t* c = p.color.ScanLine(y) + 3 * x;
      c[0] = 0, c[1] = 0, c[2] = 255;
      p.alpha.ScanLine(y)[x] = (x >= 25 && x < 35 && y >= 25 && y < 35) ? 255 : 0;
    }
  }
  return p;
}

TEST(SoftShadow, ShadowLiesAroundTheObjectAndFollowsTheOffset) {
  WorkPlanes p = SquarePlanes();
  const int e = AddSoftShadow(p, 6, 4, 25, 25, 34, 34, platform::MakeColor(0, 0, 40), 100, 2);
  EXPECT_EQ(e, 2 * 6 + 10);
  // The object stays opaque and keeps its colour.
  EXPECT_EQ(p.alpha.ScanLine(30)[30], 255);
  EXPECT_EQ(p.color.ScanLine(30)[30 * 3 + 2], 255);
  // Beside the object: shadow colour, partly opaque; more below-right than above-left.
  const int right = p.alpha.ScanLine(30)[37], left = p.alpha.ScanLine(30)[22];
  EXPECT_GT(right, 0);
  EXPECT_GT(right, left);
  EXPECT_GT(p.alpha.ScanLine(37)[30], p.alpha.ScanLine(22)[30]);
  const std::uint8_t* shadow = p.color.ScanLine(30) + 37 * 3;
  EXPECT_EQ(shadow[0], 40);
  EXPECT_EQ(shadow[2], 0);
  // Nothing far outside the margin.
  EXPECT_EQ(p.alpha.ScanLine(2)[2], 0);
}

TEST(SoftShadow, IntensityDividesThePureShadow) {
  int full = 0;
  for (const int intensity : {100, 50, 0}) {
    WorkPlanes p = SquarePlanes();
    AddSoftShadow(p, 0, 0, 25, 25, 34, 34, 0, intensity, 3);
    const int value = p.alpha.ScanLine(30)[37];
    if (intensity == 100) {
      full = value;
      EXPECT_GT(full, 10);
    } else {
      EXPECT_EQ(value, full / (intensity == 50 ? 2 : 3)) << "intensity " << intensity;
    }
  }
}

TEST(SoftShadow, FixedFilterSpreadsOnePixel) {
  WorkPlanes p = SquarePlanes();
  AddSoftShadow(p, 0, 0, 25, 25, 34, 34, 0, 100, 0);
  EXPECT_EQ(p.alpha.ScanLine(30)[24], 255 * 3 / 9);  // a column of three opaque neighbours
  EXPECT_EQ(p.alpha.ScanLine(30)[23], 0);
}

// The blur as a plain direct convolution: every row over the region's
// columns, then every column over its rows, with the run's end values
// repeated past its ends.
void ReferenceBlur(platform::PlatformBitmap& alpha, int x1, int y1, int x2, int y2, double sigma) {
  const GaussianKernel k = MakeGaussianKernel(sigma);
  auto pass = [&](std::vector<std::uint8_t>& run) {
    const int n = int(run.size());
    std::vector<std::uint8_t> out(run.size());
    for (int j = 0; j < n; ++j) {
      std::int64_t acc = 32768;
      for (int t = -k.halfWidth; t <= k.halfWidth; ++t)
        acc += std::int64_t(k.weights[std::size_t(100 + t)]) * run[std::size_t(std::clamp(j + t, 0, n - 1))];
      out[std::size_t(j)] = std::uint8_t(std::clamp<std::int64_t>(acc >> 16, 0, 255));
    }
    run = out;
  };
  std::vector<std::uint8_t> run;
  for (int y = y1; y <= y2; ++y) {
    run.assign(alpha.ScanLine(y) + x1, alpha.ScanLine(y) + x2 + 1);
    pass(run);
    std::copy(run.begin(), run.end(), alpha.ScanLine(y) + x1);
  }
  for (int x = x1; x <= x2; ++x) {
    run.clear();
    for (int y = y1; y <= y2; ++y) run.push_back(alpha.ScanLine(y)[x]);
    pass(run);
    for (int y = y1; y <= y2; ++y) alpha.ScanLine(y)[x] = run[std::size_t(y - y1)];
  }
}

// Sparse glyph-like masks (runs of opaque and edge values far apart, so the
// blur's skipping of empty windows is exercised), dense noise, and values
// on the plane's border, in regions that often touch the plane's edges.
TEST(GaussianBlur, MatchesTheDirectConvolutionExactly) {
  std::mt19937 rng(20261212);
  const double sigmas[] = {0.3, 0.5, 1, 2, 3, 4.5, 6, 12};
  for (int round = 0; round < 400; ++round) {
    const int w = 1 + int(rng() % 120), h = 1 + int(rng() % 60);
    platform::PlatformBitmap a, b;
    ASSERT_TRUE(a.Create(w, h, platform::BitmapFormat::Gray8));
    ASSERT_TRUE(b.Create(w, h, platform::BitmapFormat::Gray8));
    const int kind = round % 3;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        std::uint8_t v = 0;
        if (kind == 0 && rng() % 40 == 0) v = rng() % 2 ? 255 : std::uint8_t(rng());
        if (kind == 1) v = std::uint8_t(rng());
        if (kind == 2 && (x == 0 || y == 0 || x == w - 1 || y == h - 1)) v = std::uint8_t(rng());
        a.ScanLine(y)[x] = b.ScanLine(y)[x] = v;
      }
    }
    // Half of the regions reach an edge of the plane.
    const bool edge = rng() % 2 == 0;
    const int x1 = edge ? 0 : int(rng() % unsigned(w)), y1 = edge ? int(rng() % unsigned(h)) : 0;
    const int x2 = edge ? w - 1 - int(rng() % unsigned(w - x1)) : x1 + int(rng() % unsigned(w - x1));
    const int y2 = edge ? h - 1 : y1 + int(rng() % unsigned(h - y1));
    const double sigma = sigmas[rng() % std::size(sigmas)];
    GaussianBlur(a, x1, y1, x2, y2, sigma);
    ReferenceBlur(b, x1, y1, x2, y2, sigma);
    for (int y = 0; y < h; ++y)
      ASSERT_EQ(std::memcmp(a.ScanLine(y), b.ScanLine(y), std::size_t(w)), 0)
          << "row " << y << " of " << w << " x " << h << ", region (" << x1 << ", " << y1 << ") - (" << x2 << ", "
          << y2 << "), sigma " << sigma << ", mask kind " << kind;
  }
}

// Two single values whose windows just touch, just miss or overlap, in a
// row and in a column: where the blur splits the work into separate runs.
TEST(GaussianBlur, MarksAroundOneWindowApartMatchTheDirectConvolution) {
  const int r = MakeGaussianKernel(2).halfWidth;
  for (int gap = 2 * r - 1; gap <= 2 * r + 3; ++gap) {
    for (const bool vertical : {false, true}) {
      const int w = vertical ? 9 : 3 * gap, h = vertical ? 3 * gap : 9;
      platform::PlatformBitmap a, b;
      ASSERT_TRUE(a.Create(w, h, platform::BitmapFormat::Gray8));
      ASSERT_TRUE(b.Create(w, h, platform::BitmapFormat::Gray8));
      for (int y = 0; y < h; ++y) std::memset(a.ScanLine(y), 0, std::size_t(w));
      const int first = gap / 2, second = first + gap;
      if (vertical)
        a.ScanLine(first)[4] = 255, a.ScanLine(second)[4] = 200;
      else
        a.ScanLine(4)[first] = 255, a.ScanLine(4)[second] = 200;
      for (int y = 0; y < h; ++y) std::memcpy(b.ScanLine(y), a.ScanLine(y), std::size_t(w));
      GaussianBlur(a, 0, 0, w - 1, h - 1, 2);
      ReferenceBlur(b, 0, 0, w - 1, h - 1, 2);
      for (int y = 0; y < h; ++y)
        ASSERT_EQ(std::memcmp(a.ScanLine(y), b.ScanLine(y), std::size_t(w)), 0)
            << "row " << y << ", gap " << gap << (vertical ? ", in a column" : ", in a row");
    }
  }
}

}  // namespace
}  // namespace lumastamp::marking
