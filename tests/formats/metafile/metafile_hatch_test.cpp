// Hatched brushes: the metafile players and the marking engine's canvas
// draw the same pattern for each style, with the forward diagonal running
// down to the right ("\") and the backward one rising ("/"), as ImageMagick
// draws fulltest.wmf's fill samples.
#include <gtest/gtest.h>

#include "formats/metafile/metafile_layout.h"
#include "formats/metafile/metafile_test_support.h"
#include "platform/draw_canvas.h"
#include "platform/metafile_canvas.h"
#include "platform/platform_bitmap.h"

namespace lumastamp::formats::metafile::testing {
namespace {

using platform::BrushStyle;
constexpr int kSize = 32;

// Dark pixels whose lower-right neighbour is dark, against those whose
// upper-right neighbour is: which diagonal the pattern runs along.
struct Slant {
  int down = 0;  // "\"
  int up = 0;    // "/"
};

template <typename DarkAt>
Slant SlantOf(DarkAt dark) {
  Slant slant;
  for (int y = 1; y + 1 < kSize; ++y)
    for (int x = 0; x + 1 < kSize; ++x) {
      if (!dark(x, y)) continue;
      slant.down += dark(x + 1, y + 1);
      slant.up += dark(x + 1, y - 1);
    }
  return slant;
}

Slant BitmapSlant(const platform::PlatformBitmap& bitmap) {
  return SlantOf([&](int x, int y) { return bitmap.ScanLine(y)[3 * x + 1] < 128; });
}

Slant DrawCanvasSlant(BrushStyle style) {
  platform::PlatformBitmap bitmap;
  EXPECT_TRUE(bitmap.Create(kSize, kSize, platform::BitmapFormat::Bgr24));
  platform::DrawCanvas canvas(bitmap, false, false);
  canvas.FillRect(0, 0, kSize - 1, kSize - 1, 0xFFFFFF);
  canvas.SetPen({0, 255, 1.0, platform::PenStyle::Clear});
  canvas.SetBrush({0, 255, style});
  canvas.Rectangle(0, 0, kSize, kSize);
  return BitmapSlant(bitmap);
}

Slant MetafileCanvasSlant(BrushStyle style) {
  platform::PlatformBitmap bitmap;
  EXPECT_TRUE(bitmap.Create(kSize, kSize, platform::BitmapFormat::Bgr24));
  platform::MetafileCanvas canvas(bitmap);
  canvas.FillRect({0, 0, kSize, kSize}, 0xFFFFFF);
  canvas.SetPen({0, 255, 1.0, platform::PenStyle::Clear});
  canvas.SetBrush({0, 255, style});
  canvas.PolyPolygon({{{0, 0}, {kSize, 0}, {kSize, kSize}, {0, kSize}}}, false);
  return BitmapSlant(bitmap);
}

// A WMF filling its whole picture with a black hatched brush.
Slant WmfSlant(int hatch) {
  WmfBuilder wmf;
  wmf.Placeable(0, 0, kSize, kSize, 72);
  std::vector<int> brush = {2};  // hatched
  for (int w : ColorWords(0, 0, 0)) brush.push_back(w);
  brush.push_back(hatch);
  wmf.Record(detail::wmfCreateBrushIndirect, brush)
      .Record(detail::wmfCreatePenIndirect, {5, 0, 0, 0, 0})
      .Record(detail::wmfSelectObject, {0})
      .Record(detail::wmfSelectObject, {1})
      .Record(detail::wmfRectangle, {kSize, kSize, 0, 0});
  Loaded loaded = Load(wmf.Bytes(), {-1, -1, false, 0xFFFFFF});
  EXPECT_FALSE(loaded.aborting) << loaded.message;
  return SlantOf([&](int x, int y) { return platform::GreenOf(PixelAt(*loaded.image, x, y)) < 128; });
}

TEST(Hatch, ForwardRunsDownBackwardRisesOnEveryCanvas) {
  struct Case {
    BrushStyle style;
    int wmfHatch;
    bool down;
  } cases[] = {{BrushStyle::FDiagonal, 2, true}, {BrushStyle::BDiagonal, 3, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.down ? "forward" : "backward");
    for (const Slant s : {DrawCanvasSlant(c.style), MetafileCanvasSlant(c.style), WmfSlant(c.wmfHatch)}) {
      EXPECT_GT(c.down ? s.down : s.up, kSize);
      EXPECT_EQ(c.down ? s.up : s.down, 0);
    }
  }
}

}  // namespace
}  // namespace lumastamp::formats::metafile::testing
