// Lines that reach far beyond the raster are cut to it before stroking: what
// shows on the raster must be what the whole line would have drawn.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "formats/metafile/metafile_layout.h"
#include "formats/metafile/metafile_test_support.h"
#include "platform/metafile_canvas.h"
#include "platform/platform_bitmap.h"

namespace lumastamp::formats::metafile::testing {
namespace {

using namespace detail;
using platform::MetaPoint;

constexpr platform::ColorValue kWhite = 0xFFFFFF;

// A white raster with one line drawn on it by the canvas.
platform::PlatformBitmap DrawLine(int width, int height, const platform::DrawPen& pen,
                                  const std::vector<MetaPoint>& points, bool asOutline) {
  platform::PlatformBitmap bitmap;
  EXPECT_TRUE(bitmap.Create(width, height, platform::BitmapFormat::Bgr24));
  platform::MetafileCanvas canvas(bitmap);
  canvas.FillRect({0, 0, double(width), double(height)}, kWhite);
  canvas.SetPen(pen);
  if (asOutline) {
    canvas.SetBrush({kWhite, 255, platform::BrushStyle::Clear});
    canvas.PolyPolygon({points}, false);
  } else {
    canvas.Polyline(points);
  }
  return bitmap;
}

struct ClipCase {
  const char* name;
  double width;
  bool asOutline;
};

std::ostream& operator<<(std::ostream& os, const ClipCase& c) { return os << c.name; }

// Starts far to the right, bends, and ends on a 120 x 40 raster.
const std::vector<MetaPoint> kFarLine = {{3000.5, 20.5}, {2000.25, 30.5}, {-40.75, 28.5}, {10.5, 5.5}};

// The same line on the narrow raster (where its far start is cut away) and on
// one wide enough to hold all of it agree where they overlap: same ends, same
// caps and joins, up to the rounding of smoothed edges.
class FarLine : public ::testing::TestWithParam<ClipCase> {};

TEST_P(FarLine, DrawsWhatTheWholeLineDraws) {
  const ClipCase& c = GetParam();
  const platform::DrawPen pen{0x000000, 255, c.width, platform::PenStyle::Solid};
  const platform::PlatformBitmap narrow = DrawLine(120, 40, pen, kFarLine, c.asOutline);
  const platform::PlatformBitmap wide = DrawLine(3100, 40, pen, kFarLine, c.asOutline);
  int inked = 0, largestGap = 0;
  for (int y = 0; y < 40; ++y) {
    for (int x = 0; x < 120 * 3; ++x) {
      inked += narrow.ScanLine(y)[x] != 0xFF;
      largestGap = std::max(largestGap, std::abs(int(narrow.ScanLine(y)[x]) - int(wide.ScanLine(y)[x])));
    }
  }
  EXPECT_GT(inked, 100);
  EXPECT_LE(largestGap, 2);
}

INSTANTIATE_TEST_SUITE_P(Pens, FarLine,
                         ::testing::Values(ClipCase{"hairline", 1.0, false}, ClipCase{"wide", 9.0, false},
                                           ClipCase{"polygon outline", 3.0, true}));

// A cut dashed line still draws dashes, not a solid line or nothing.
TEST(FarLine, DashedStaysDashed) {
  const platform::DrawPen pen{0x000000, 255, 1.0, platform::PenStyle::Dash};
  const platform::PlatformBitmap narrow = DrawLine(120, 40, pen, kFarLine, false);
  int changes = 0;
  bool wasInked = false;
  for (int x = 0; x < 120; ++x) {
    bool inked = false;
    for (int y = 26; y <= 31; ++y) inked = inked || narrow.ScanLine(y)[3 * x] < 0x80;
    changes += x > 0 && inked != wasInked;
    wasInked = inked;
  }
  EXPECT_GE(changes, 10);
}

// The kind of file that once took seconds: a pen wider than a pixel and a
// line running millions of pixels off the picture. Its visible part stays.
TEST(FarLineMetafile, DrawsTheVisiblePart) {
  EmfBuilder emf(0, 0, 99, 49);
  emf.Record(emfCreatePen, {1, 0, 3, 0, 0x0000FF})
      .Record(emfSelectObject, {1})
      .Record(emfMoveToEx, {50, 0x3FFFFFFF})
      .Record(emfLineTo, {50, 10})
      .Record(emfMoveToEx, {-0x3FFFFFFF, 40})
      .Record(emfLineTo, {0x3FFFFFFF, 40});
  Loaded loaded = Load(emf.Bytes(), {-1, -1, false, kWhite});
  ASSERT_FALSE(loaded.aborting) << loaded.message;
  ASSERT_EQ(loaded.image->Width(), 100);
  EXPECT_EQ(PixelAt(*loaded.image, 50, 25), 0x0000FF);
  EXPECT_EQ(PixelAt(*loaded.image, 50, 5), kWhite);
  EXPECT_EQ(PixelAt(*loaded.image, 5, 40), 0x0000FF);
  EXPECT_EQ(PixelAt(*loaded.image, 95, 40), 0x0000FF);
}

}  // namespace
}  // namespace lumastamp::formats::metafile::testing
