#include <gtest/gtest.h>

#include <cstring>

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

}  // namespace
}  // namespace lumastamp::marking
